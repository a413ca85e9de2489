// The windowed forwarder's start-up: built for the Windows GUI subsystem, so
// that Windows opens no console for it and a shell does not wait for it,
// with the console start-up's argument vector all the same.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "kiv.h"

int wmain(int argc, wchar_t **argv) { return kiv_forward_run_windowed(argc, argv, GetCommandLineW()); }
