// The console forwarder's start: at an entry point of its own (startup/),
// with the command line alone. The words are split from it only for a batch
// target, which is the one that takes them one by one.
#include "kiv.h"
#include "start.h"

extern "C" int kiv_main(const wchar_t *command_line) { return kiv_forward_run(0, nullptr, command_line); }
