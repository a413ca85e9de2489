// The windowed forwarder's start: built for the Windows GUI subsystem, so
// that Windows opens no console for it and a shell does not wait for it,
// with the same start as the console forwarder's.
#include "kiv.h"
#include "start.h"

extern "C" int kiv_main(const wchar_t *command_line) { return kiv_forward_run_windowed(0, nullptr, command_line); }
