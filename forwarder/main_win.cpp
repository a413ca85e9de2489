// The console start-up hands the wide argument vector, and the command line
// it was split from, to the entry procedure.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "kiv.h"

int wmain(int argc, wchar_t **argv) { return kiv_forward_run(argc, argv, GetCommandLineW()); }
