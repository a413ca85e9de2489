// The entry point of the programs that start without the C runtime's
// start-up. The system's msvcrt.dll sets itself up when the loader loads it
// (its heap, its locale), so the functions these programs import from it
// work without the start-up, which would add an argument vector, an
// environment copy, exit handlers and its own error paths (8 KiB, and
// variadic calls that some C runtimes cannot make).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "start.h"

#include <cstdint>

using Constructor = void (*)();

// The linker's list of static constructors (both GNU ld and lld make it for
// MinGW targets): a first word that is -1 or the count, the constructors,
// then a null. They run last to first, as the C runtime's start-up runs
// them.
extern "C" Constructor __CTOR_LIST__[];

namespace {

void run_constructors() {
    auto count = reinterpret_cast<uintptr_t>(__CTOR_LIST__[0]);
    if (count == UINTPTR_MAX)
        for (count = 0; __CTOR_LIST__[count + 1]; ++count) {
        }
    for (uintptr_t i = count; i >= 1; --i) __CTOR_LIST__[i]();
}

} // namespace

// The process ends here rather than by a return to the system, which would
// end only this thread and leave the process running while another thread
// (a window's, a wait's) still does.
extern "C" [[noreturn]] void kiv_start() {
    run_constructors();
    ExitProcess(static_cast<UINT>(kiv_main(GetCommandLineW())));
}
