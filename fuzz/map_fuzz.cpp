// Ordered and integer-keyed maps driven by fuzz input against std::map: every
// three bytes are one operation, a key and a value; after each step the
// contents, order, destroy calls and AVL invariants must agree.
#include <cstdint>
#include <cstdio>
#include <string>

#include "../tests/support/map_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zul_model::MapModel model([](const std::string &what) {
        std::fprintf(stderr, "map model: %s\n", what.c_str());
        __builtin_trap();
    });
    for (size_t i = 0; i + 3 <= size; i += 3) {
        // Keys cluster around zero so that they collide; two bytes reach the
        // extremes of the signed range.
        int64_t key = static_cast<int8_t>(data[i + 1]);
        if (data[i + 1] == 0x7f) key = INT64_MAX;
        if (data[i + 1] == 0x80) key = INT64_MIN;
        model.step(data[i], key, data[i + 2]);
    }
    return 0;
}
