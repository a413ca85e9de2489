// The stop requests: an interrupt to the child's process group, a graceful
// stop (input closed, then an interrupt), a kill, and a kill of the whole tree
// in the child's Job. Each records the highest stop that succeeded.
#include <zul/errors.h>
#include <zul/process.h>

#include "core/internal.h"
#include "core/win_codes.h"
#include "process_record.h"
#include "sys.h"

namespace zul::detail {
namespace {

enum class Action { interrupt, kill, kill_tree };

bool run_action(zul_process *p, Action action) {
    const ProcessCalls &os = process_calls();
    switch (action) {
    case Action::interrupt:
        if (!p->group) {
            process_raise(ZUL_UNSUPPORTED, ZUL_PROCESS_R_STOP, "interrupt",
                          "Windows interrupt requires a process group", win::kNotSupported);
            return false;
        }
        if (!os.interrupt(p->pid)) {
            process_raise_native(ZUL_PROCESS_R_STOP, "interrupt", sys::last_native(), "process interrupt failed");
            return false;
        }
        return true;
    case Action::kill:
        if (!os.terminate(p->process, 1)) {
            const uint32_t native = sys::last_native();
            // Denied once the child is already on its way out.
            if (native == win::kAccessDenied) return true;
            process_raise_native(ZUL_PROCESS_R_STOP, "kill", native, "process kill failed");
            return false;
        }
        return true;
    case Action::kill_tree:
        if (!p->job) {
            process_raise(ZUL_UNSUPPORTED, ZUL_PROCESS_R_STOP, "kill.tree",
                          "process was not created with a Windows Job", win::kNotSupported);
            return false;
        }
        if (!os.terminate_job(p->job, 1)) {
            process_raise_native(ZUL_PROCESS_R_STOP, "kill.tree", sys::last_native(), "process tree kill failed");
            return false;
        }
        return true;
    }
    return false;
}

bool stop_request(zul_process *p, zul_stop_level level, Action action) {
    if (!p) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "stop", "process is null");
        return false;
    }
    notice_end(p);
    bool ended = false;
    {
        Locked locked(p);
        ended = p->state == 1;
    }
    // The usual reason to kill a tree is a child that ended and left
    // processes behind in its Job: that request still acts.
    if (ended && !(action == Action::kill_tree && p->job)) return true;
    if (!run_action(p, action)) return false;
    Locked locked(p);
    if (!ended && level > p->stop_level) p->stop_level = level;
    return true;
}

} // namespace
} // namespace zul::detail

using namespace zul::detail;

extern "C" {

bool zul_process_interrupt(zul_process *process) {
    return stop_request(process, ZUL_STOP_INTERRUPT, Action::interrupt);
}

bool zul_process_stop(zul_process *process) {
    if (process) close_stream(process, 0);
    return stop_request(process, ZUL_STOP_GRACEFUL, Action::interrupt);
}

bool zul_process_kill(zul_process *process) { return stop_request(process, ZUL_STOP_KILL, Action::kill); }

bool zul_process_kill_tree(zul_process *process) {
    return stop_request(process, ZUL_STOP_KILL_TREE, Action::kill_tree);
}

} // extern "C"
