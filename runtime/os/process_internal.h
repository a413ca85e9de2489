// Shared inside the process module: its raise functions and the checks that
// come before a spawn makes anything.
#pragma once

#include <zul/process.h>

namespace zul::detail {

void process_raise(zul_code code, uint32_t reason, const char *operation, const char *message, uint32_t native = 0);
void process_raise_native(uint32_t reason, const char *operation, uint32_t native, const char *message);

// The configuration checks in their order; the first that fails raises.
bool process_config_check(const zul_process_config *config);

} // namespace zul::detail
