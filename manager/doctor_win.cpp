// Whether Windows takes long paths, from its registry.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <utility>

#include "doctor.h"

namespace kiv_tools {

namespace {

// Answers from a function pointer that starts at the registry read and is called afresh for each
// query; a missing value, one that is no DWORD, or a number other than 1 counts as off.
bool system_long_paths() {
    DWORD value = 0, size = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\FileSystem", L"LongPathsEnabled",
                        RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
           value == 1;
}

LongPathsCall g_long_paths = system_long_paths;

} // namespace

LongPathsCall set_long_paths_call(LongPathsCall call) { return std::exchange(g_long_paths, call); }

bool long_paths_enabled() { return g_long_paths(); }

} // namespace kiv_tools
