/* Secure random bytes from the system's cryptographic provider. */
#ifndef ZUL_RANDOM_H
#define ZUL_RANDOM_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

/* Reasons of the "zul.random" errors. */
enum {
    ZUL_RANDOM_SYSTEM = 1 /* bcrypt.dll does not load or its generator fails; outside Windows always */
};

/* Fills the buffer; on failure it holds zeros. A length of 0 does nothing. */
bool zul_random_bytes(void *buffer, size_t length);

ZUL_END_DECLS

#endif
