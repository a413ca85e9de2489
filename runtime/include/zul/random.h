/* Secure random bytes from the system's cryptographic provider. */
#ifndef ZUL_RANDOM_H
#define ZUL_RANDOM_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

/* Fills the buffer; on failure it holds zeros. A length of 0 does nothing. */
bool zul_random_bytes(void *buffer, size_t length);

ZUL_END_DECLS

#endif
