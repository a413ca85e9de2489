// Allocator round trips of arbitrary sizes and contents.
#include <cstring>
#include <zul/memory.h>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *copy = zul_strndup(reinterpret_cast<const char *>(data), size);
    if (copy && std::memcmp(copy, data, size) != 0) __builtin_trap();
    zul_free(copy);
    return 0;
}
