// The file object as the interface layer and the native backends see it.
#pragma once

#include <zul/errors.h>
#include <zul/file.h>

struct zul_file {
    const zul_file_backend *backend;
    void *context;
    uint32_t flags;
    uint64_t capabilities;
    void *hook_data;
    void (*hook)(void *data);
};

namespace zul::detail {

// Every failure of the file module goes through these two; they fix the
// domain.
void file_raise(zul_code code, uint32_t reason, const char *operation, const char *message);
void file_raise_native(uint32_t reason, const char *operation, uint32_t native, const char *message);

// The rules every open request must meet, whatever the platform.
bool file_options_valid(const zul_file_options &options);

// The byte size of a native file by the platform's cheapest query; false
// (nothing raised) when the file is not native or the query failed, and the
// caller then asks the stat slot, which reports any error. Under wine the
// full stat query costs hundreds of microseconds; the size alone does not.
bool file_native_size(zul_file *file, uint64_t *size);

// Reads an open file to its real end under an inclusive limit and closes it
// (on every path). The core of zul_file_read_all, open to tests with their
// own backends.
void *file_read_all_from(zul_file *file, uint64_t limit, size_t *size);

} // namespace zul::detail
