/* Environment variables of the running process, in UTF-8. An absent variable
   and a variable set to the empty text are told apart; neither is an error. */
#ifndef ZUL_ENV_H
#define ZUL_ENV_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

/* Reasons of the "zul.environment" errors. */
enum {
    ZUL_ENV_NAME = 1,  /* null, not UTF-8, empty, or "A=B" */
    ZUL_ENV_VALUE = 2, /* null or not UTF-8 (set), or a value that is not UTF-16 (lookup) */
    ZUL_ENV_SYSTEM = 3 /* the system call failed */
};

/* True when the lookup worked: *out is the owned value (zul_free), or null
   when the variable is absent. False on failure, *out null. */
bool zul_env_lookup(const char *name, char **out);

/* The owned value, or null when absent or when the lookup failed. */
char *zul_env_get(const char *name);

/* True when the variable now has the value (which may be empty). */
bool zul_env_set(const char *name, const char *value);

/* True when the variable is now absent, also when it was absent before. */
bool zul_env_remove(const char *name);

ZUL_END_DECLS

#endif
