// The two system calls behind the environment, replaceable so that tests can
// make a variable change between the size query and the read, or fail.
#pragma once

#include <cstdint>

namespace zul::detail {

struct EnvCalls {
    uint32_t (*get)(const uint16_t *name, uint16_t *buffer, uint32_t size);
    bool (*set)(const uint16_t *name, const uint16_t *value);
};

EnvCalls env_set_calls(const EnvCalls &calls);

} // namespace zul::detail
