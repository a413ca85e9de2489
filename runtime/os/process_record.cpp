// Supervision of a started child: the record with its two reference counts,
// the wait thread that records the end (or, for a caller that waits itself,
// the waits that record it), waits with deadlines, the status, and the spawn
// that hands a launched child to a new record.
#include <cmath>
#include <cstring>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/process.h>
#include <zul/sync.h>
#include <zul/thread.h>

#include "clock_internal.h"
#include "core/internal.h"
#include "process_record.h"
#include "sys.h"

namespace zul::detail {
namespace {

constexpr uint32_t kAllBits = 0xffffffffu;

// Closes the record's own handles and frees it; the counts are not looked at.
void destroy(zul_process *p) {
    for (void *&pipe : p->pipes) close_handle(pipe);
    close_handle(p->process);
    if (p->job) process_calls().close(p->job);
    p->job = nullptr;
    zul_cond_fini(&p->changed);
    zul_mutex_fini(&p->lock);
    // Taken out before the free, released after it.
    zul_thread *waiter = p->waiter;
    zul_error *wait_error = p->wait_error;
    zul_free(p);
    zul_thread_release(waiter);
    zul_error_release(wait_error);
}

// Records the child's end once a wait has seen it (waited: the wait worked):
// its exit code, or the failure, in the record, the child's input closed,
// and the waiters woken. Only the first to see the end records it. The
// calling thread's last error is left as it was.
zul_exit_outcome record_end(zul_process *p, bool waited) {
    KeepError keep;
    const ProcessCalls &os = process_calls();
    zul_exit_outcome outcome = ZUL_EXITED;
    uint32_t code = kAllBits;
    zul_error *wait_error = nullptr;
    if (!waited) {
        process_raise_native(ZUL_PROCESS_R_WAIT, "wait", sys::last_native(), "process wait failed");
    } else if (!os.exit_code(p->process, &code)) {
        process_raise_native(ZUL_PROCESS_R_WAIT, "wait.status", sys::last_native(),
                             "process exit code could not be read");
        code = kAllBits;
    }
    if (zul_last_error()) {
        wait_error = zul_error_take();
        outcome = ZUL_WAIT_FAILED;
        code = kAllBits;
    }
    Gate gate;
    close_stream(p, 0);
    zul_clear_error();
    Locked locked(p);
    if (p->state == 1) {
        zul_error_release(wait_error);
        return p->status.outcome;
    }
    p->wait_error = wait_error;
    p->status = zul_exit_status{outcome, code, 0, p->stop_level, 0};
    p->state = 1;
    zul_cond_broadcast(&p->changed);
    return outcome;
}

uint32_t wait_routine(void *user) {
    auto *p = static_cast<zul_process *>(user);
    const zul_exit_outcome outcome = record_end(p, process_calls().wait(p->process));
    internal_release(p);
    return outcome == ZUL_EXITED ? 0 : kAllBits;
}

// The wait of a record without a wait thread, on the child itself: 0 once
// its end is recorded, 1 when the deadline passed first, -1 when the clock
// failed (raised). A system wait cut short before the deadline waits again.
int wait_on_child(zul_process *p, zul_deadline deadline) {
    for (;;) {
        {
            Locked locked(p);
            if (p->state == 1) return 0;
        }
        uint32_t ms = 0;
        if (!deadline_wait_ms(deadline, &ms)) return -1;
        const int r = process_calls().wait_for(p->process, ms);
        if (r != 1) {
            record_end(p, r == 0);
        } else if (ms != sys::kInfinite) {
            uint32_t left = 0;
            if (!deadline_wait_ms(deadline, &left)) return -1;
            if (left == 0) return 1;
        }
    }
}

// Ends a child that no record will supervise and waits for its end.
void end_child(void *process, void *job) {
    const ProcessCalls &os = process_calls();
    if (job) os.terminate_job(job, 1);
    os.terminate(process, 1);
    uint32_t ignored = 0;
    if (os.wait(process)) os.exit_code(process, &ignored);
}

// Ends the child of a record that cannot be completed, keeping the first error.
void unwind(zul_process *p) {
    KeepError keep;
    end_child(p->process, p->job);
    destroy(p);
}

zul_process *new_record(bool group) {
    auto *p = static_cast<zul_process *>(zul_calloc(1, sizeof(zul_process)));
    if (!p) return nullptr;
    p->internal_refs = 1;
    p->handle_refs = 1;
    p->status.exit_code = kAllBits;
    p->group = group ? 1 : 0;
    p->process = kInvalidHandle;
    for (void *&pipe : p->pipes) pipe = kInvalidHandle;
    zul_mutex_init(&p->lock);
    zul_cond_init(&p->changed);
    return p;
}

} // namespace

void close_handle(void *&h) {
    if (handle_valid(h)) process_calls().close(h);
    h = kInvalidHandle;
}

void notice_end(zul_process *p) {
    if (!p->caller_waits) return;
    {
        Locked locked(p);
        if (p->state == 1) return;
    }
    const int r = process_calls().wait_for(p->process, 0);
    if (r != 1) record_end(p, r == 0);
}

void internal_release(zul_process *p) {
    int32_t left = 0;
    {
        Gate gate;
        left = zul_ref_decrement(&p->internal_refs);
    }
    if (left == 0) destroy(p);
}

namespace {

// The record of a launched child, without a wait thread yet; null when there
// is no memory for it, with the child ended and its handles closed.
zul_process *adopt_record(const Launched &launched, bool group) {
    zul_process *p = new_record(group);
    if (!p) {
        KeepError keep;
        end_child(launched.process, launched.job);
        Launched left = launched;
        close_handle(left.process);
        if (left.job) process_calls().close(left.job);
        for (void *&pipe : left.pipes) close_handle(pipe);
        return nullptr;
    }
    p->process = launched.process;
    p->job = launched.job;
    p->pid = launched.pid;
    for (int i = 0; i < 3; ++i) p->pipes[i] = launched.pipes[i];
    return p;
}

} // namespace

zul_process *process_adopt(const Launched &launched, bool group, bool caller_waits) {
    zul_process *p = adopt_record(launched, group);
    if (!p) return nullptr;
    if (caller_waits) {
        p->caller_waits = 1;
        return p;
    }

    if (zul_ref_increment(&p->internal_refs) < 0) {
        process_raise(ZUL_INVARIANT, ZUL_PROCESS_R_WAITER, "spawn.waiter", "process internal reference failed");
        unwind(p);
        return nullptr;
    }
    // Aside, so that a failed creation can tell whether it raised anything,
    // and a successful spawn leaves the last error as it found it.
    zul_error *pending = zul_error_take();
    zul_thread *waiter = zul_thread_create(wait_routine, p, 0);
    if (!waiter) {
        zul_error_release(pending);
        zul_ref_decrement(&p->internal_refs);
        if (!zul_last_error()) {
            process_raise(ZUL_INVARIANT, ZUL_PROCESS_R_WAITER, "spawn.waiter", "process wait thread could not start");
        }
        unwind(p);
        return nullptr;
    }
    zul_error_release(zul_error_swap(pending));
    {
        Locked locked(p);
        p->waiter = waiter;
    }
    return p;
}

} // namespace zul::detail

using namespace zul::detail;

extern "C" {

zul_process *zul_process_spawn(const zul_process_config *config) {
    Gate gate;
    if (!gate.entered()) return nullptr;
    if (!process_config_check(config)) return nullptr;
    Launched launched;
    if (!process_launch(config, &launched)) return nullptr;
    return process_adopt(launched, config->new_group != 0, config->caller_waits != 0);
}

zul_process *zul_process_spawn_plain(const zul_process_config *config) {
    Gate gate;
    if (!gate.entered()) return nullptr;
    if (!process_plain_config_check(config)) return nullptr;
    Launched launched;
    if (!process_launch_plain(config, &launched)) return nullptr;
    zul_process *p = adopt_record(launched, false);
    if (p) p->caller_waits = 1;
    return p;
}

int zul_process_wait_until(zul_process *process, zul_deadline deadline) {
    if (!zul_deadline_check(deadline)) return -1;
    if (!process) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "wait", "process is null");
        return -1;
    }
    if (process->caller_waits) {
        const int r = wait_on_child(process, deadline);
        if (r != 0) return r;
    }
    zul_error *failure = nullptr;
    {
        Locked locked(process);
        // Every outcome of the wait is tested against the state: a wake may
        // be spurious, and the end may be recorded just as the deadline
        // passes, in which case the child has ended in time.
        while (process->state == 0) {
            const int r = zul_cond_wait_until(&process->changed, &process->lock, deadline);
            if (r < 0 || (r == 1 && process->state == 0)) return r;
        }
        if (process->status.outcome != ZUL_WAIT_FAILED) return 0;
        failure = zul_error_retain(process->wait_error);
    }
    if (failure) zul_set_error(failure); // hands over the new reference
    return -1;
}

int zul_process_wait(zul_process *process, int64_t ms) {
    return zul_process_wait_until(process, zul_deadline_after_ms(ms));
}

int zul_process_wait_forever(zul_process *process) { return zul_process_wait_until(process, HUGE_VAL); }

bool zul_process_status(zul_process *process, zul_exit_status *out) {
    if (!process || !out) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "status", "process status argument is null");
        return false;
    }
    notice_end(process);
    Locked locked(process);
    if (process->state != 1) {
        process_raise(ZUL_INVALID_STATE, ZUL_PROCESS_R_WAIT, "status", "process is still running");
        return false;
    }
    *out = process->status;
    return true;
}

uint32_t zul_process_state(zul_process *process) {
    if (!process) return 1;
    notice_end(process);
    Locked locked(process);
    return process->state;
}

uint32_t zul_process_id(zul_process *process) { return process ? process->pid : 0; }

void *zul_process_handle(zul_process *process) { return process ? process->process : kInvalidHandle; }

zul_error *zul_process_error(zul_process *process) {
    if (!process) return nullptr;
    Gate gate;
    Locked locked(process);
    return process->wait_error ? zul_error_retain(process->wait_error) : nullptr;
}

zul_process *zul_process_retain(zul_process *process) {
    if (!process) return nullptr;
    KeepError keep; // refusal raises nothing
    Gate gate;
    if (zul_ref_increment(&process->internal_refs) < 0) return nullptr;
    if (zul_ref_increment(&process->handle_refs) < 0) {
        zul_ref_decrement(&process->internal_refs);
        return nullptr;
    }
    return process;
}

void zul_process_release(zul_process *process) {
    if (!process) return;
    int32_t left = 0;
    {
        Gate gate;
        left = zul_ref_decrement(&process->handle_refs);
    }
    if (left < 0) return;
    if (left == 0) {
        KeepError keep;
        for (int stream = 0; stream < 3; ++stream) close_stream(process, stream);
    }
    internal_release(process);
}

} // extern "C"
