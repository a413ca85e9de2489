// A program whose manifest asks for administrator rights (admin_target.manifest),
// for the test that starts one for real: it writes to the file its first
// argument names whether it runs elevated, and exits with the code its
// second argument gives.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "elevated_win.h"

int wmain(int argc, wchar_t **argv) {
    if (argc < 3) return 2;
    FILE *out = _wfopen(argv[1], L"wb");
    if (!out) return 3;
    std::fprintf(out, "elevated %d\n", zul_test::running_elevated() ? 1 : 0);
    std::fclose(out);
    return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
}
