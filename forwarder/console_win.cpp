// The console forwarder's front end: the console control handler and the
// command it lets close, the diagnostic lines on standard error, and the
// console entry points.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include <zul/errors.h>
#include <zul/process.h>
#include <zul/sync.h>

#include "kiv.h"
#include "run.h"

namespace kiv {
namespace {

// How long the console handler lets the command close after a close, logoff
// or shutdown event. Windows ends a process 5 seconds after a close event
// whatever its handler does, and allows at least as long at a logoff or
// shutdown; waiting longer could not help the command, and returning within
// the time lets the forwarder end by its own exit rather than be ended.
constexpr DWORD kCloseWaitMs = 5000;

// The command the handler waits for. Its reference is taken under the lock,
// so the run cannot let the record go between the handler's look and its
// wait.
zul_spinlock g_command_lock{};
zul_process *g_command = nullptr;

void wait_for_command() {
    zul_spin_lock(&g_command_lock);
    zul_process *command = zul_process_retain(g_command);
    zul_spin_unlock(&g_command_lock);
    if (!command) return;
    if (zul_process_wait(command, kCloseWaitMs) < 0) zul_clear_error();
    zul_process_release(command);
}

} // namespace

void watch_command(zul_process *command) {
    zul_spin_lock(&g_command_lock);
    g_command = command;
    zul_spin_unlock(&g_command_lock);
}

} // namespace kiv

extern "C" int kiv_console_handler(unsigned long event) {
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!interrupt && !ending) return FALSE;
    // The console gives every event to every process attached to it, the
    // command included: nothing is passed on. The mark keeps the Job armed,
    // so what the command leaves running ends with the forwarder.
    std::atomic_ref<uint32_t>(kiv_interrupt_pending).exchange(1);
    if (interrupt) return TRUE; // the forwarder outlives the command and returns its code
    // The command is handling its own close (saving its state, say); ending
    // the forwarder now would end it through the Job in the middle of that.
    kiv::wait_for_command();
    return FALSE;
}

namespace kiv {
namespace {

void report_lines(const char *message, const char *detail, const char *cause) {
    kiv_report(message, detail);
    if (cause[0] != '\0') kiv_report("Cause", cause);
}

bool install_handler(Run &run) {
    auto handler = reinterpret_cast<PHANDLER_ROUTINE>(reinterpret_cast<void *>(kiv_console_handler));
    if (!SetConsoleCtrlHandler(handler, TRUE)) return run.fail("Cannot install command interrupt handler");
    return true;
}

} // namespace

const Frontend kConsole = {report_lines, install_handler, watch_command, true};

} // namespace kiv

extern "C" int kiv_forward_run(int argc, wchar_t **argv, const wchar_t *command_line) {
    return kiv::forward(argc, argv, command_line, kiv::kConsole);
}

extern "C" int kiv_forward_main(int argc, wchar_t **argv) { return kiv::forward(argc, argv, nullptr, kiv::kConsole); }
