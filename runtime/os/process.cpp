// Supervision of a started child: the record with its two reference counts,
// the wait thread that records the end, waits with deadlines, status and the
// stop requests.
#include <cmath>
#include <cstring>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/process.h>
#include <zul/sync.h>
#include <zul/thread.h>

#include "core/internal.h"
#include "core/win_codes.h"
#include "process_internal.h"
#include "sys.h"

// Keeps one record per child and lets several threads wait for it, stop it and use its pipes.
// process_adopt fills the record and starts a thread in wait_routine, which blocks on the child,
// stores the status under the lock, sets state to 1 and broadcasts; zul_process_wait_until sleeps
// until then. Transfers work on private duplicates of the pipe ends, so they run without the lock.
// Releasing the last handle closes the pipes but does not end the child: the wait thread's own
// reference keeps the record until the wait is over.
struct zul_process {
    int32_t internal_refs; // the callers' handles plus the wait thread's
    int32_t handle_refs;   // the callers' handles; at 0 the pipe ends close
    void *claim;
    uint8_t starting;
    uint8_t sealed;
    zul_mutex lock; // state, status, stop level, wait error, pipe ends
    zul_cond changed;
    zul_thread *waiter;
    uint32_t state; // 0 running, 1 exited; set once, by the wait thread
    zul_exit_status status;
    zul_stop_level stop_level;
    // Owned by the record and set when the outcome is ZUL_WAIT_FAILED; a waiter gets a further
    // reference.
    zul_error *wait_error;
    uint8_t group;
    uint8_t terminal;
    void *process;
    // Null without a Job, unlike process and pipes, which use kInvalidHandle when there is nothing
    // to close.
    void *job;
    // 0 is the child's input, which the caller writes; 1 and 2 are the outputs it reads.
    void *pipes[3];
    uint32_t pid;
};

namespace zul::detail {
namespace {

constexpr uint32_t kAllBits = 0xffffffffu;

// The mutex is not recursive (a second lock by its owner fails), so nothing inside this scope may
// call close_stream, acquire or another function that builds a Locked on the same record.
class Locked {
  public:
    explicit Locked(zul_process *p) : p_(p) { zul_mutex_lock(&p_->lock); }
    ~Locked() { zul_mutex_unlock(&p_->lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    zul_process *p_;
};

void close_handle(void *&h) {
    if (handle_valid(h)) process_calls().close(h);
    h = kInvalidHandle;
}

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
    // The wait thread may drop the last reference itself, in which case this runs on the very
    // thread being released.
    zul_thread_release(waiter);
    zul_error_release(wait_error);
}

void internal_release(zul_process *p) {
    int32_t left = 0;
    {
        Gate gate;
        left = zul_ref_decrement(&p->internal_refs);
    }
    if (left == 0) destroy(p);
}

// Takes the handle out under the lock and closes it outside: of two closers one gets the handle,
// and the other finds the stream closed, which counts as success. The slot stays empty even if the
// close fails.
bool close_stream(zul_process *p, int stream) {
    void *h = nullptr;
    {
        Locked locked(p);
        h = p->pipes[stream];
        p->pipes[stream] = kInvalidHandle;
    }
    if (handle_valid(h) && !process_calls().close(h)) {
        process_raise_native(ZUL_PROCESS_R_CLOSE, "close", sys::last_native(), "process pipe could not be closed");
        return false;
    }
    return true;
}

uint32_t wait_routine(void *user) {
    auto *p = static_cast<zul_process *>(user);
    const ProcessCalls &os = process_calls();
    zul_exit_outcome outcome = ZUL_EXITED;
    uint32_t code = kAllBits;
    zul_error *wait_error = nullptr;
    if (!os.wait(p->process)) {
        process_raise_native(ZUL_PROCESS_R_WAIT, "wait", sys::last_native(), "process wait failed");
    } else if (!os.exit_code(p->process, &code)) {
        process_raise_native(ZUL_PROCESS_R_WAIT, "wait.status", sys::last_native(),
                             "process exit code could not be read");
        code = kAllBits;
    }
    // The raises above are the failure signal. The error belongs to this thread, so it is moved
    // into the record, where waiters on other threads can get at it.
    if (zul_last_error()) {
        wait_error = zul_error_take();
        outcome = ZUL_WAIT_FAILED;
        code = kAllBits;
    }
    {
        Gate gate;
        // A child that ended reads no more input. This comes before Locked because close_stream
        // takes the same lock; the error of a failed close is dropped next, the wait's own error
        // having been taken already.
        close_stream(p, 0);
        zul_clear_error();
        Locked locked(p);
        // Error and status go in before the state, all under one lock, so whoever sees state 1
        // there finds both complete.
        p->wait_error = wait_error;
        p->status = zul_exit_status{outcome, code, 0, p->stop_level, 0};
        p->state = 1;
        zul_cond_broadcast(&p->changed);
    }
    // The record may be gone after this, so the return value comes from the local outcome.
    internal_release(p);
    return outcome == ZUL_EXITED ? 0 : kAllBits;
}

// Ends a child that no record will supervise and waits for its end.
void end_child(void *process, void *job) {
    const ProcessCalls &os = process_calls();
    // The Job first, to take along what the child itself has started; without one only the child
    // is ended.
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
    // Both counts start with the caller's handle; process_adopt adds the wait thread's reference.
    p->internal_refs = 1;
    p->handle_refs = 1;
    p->starting = 1;
    p->status.exit_code = kAllBits;
    p->group = group ? 1 : 0;
    p->process = kInvalidHandle;
    for (void *&pipe : p->pipes) pipe = kInvalidHandle;
    zul_mutex_init(&p->lock);
    zul_cond_init(&p->changed);
    return p;
}

// A private copy of a stream's stored end, made under the lock, so that a
// close on another thread (or by the wait thread) cannot pull the handle from
// under a transfer. Null with the error raised when the stream is closed or
// the copy fails.
void *acquire(zul_process *p, int stream, bool reading) {
    const uint32_t reason = reading ? ZUL_PROCESS_R_READ : ZUL_PROCESS_R_WRITE;
    void *copy = nullptr;
    bool closed = false;
    uint32_t native = 0;
    {
        Locked locked(p);
        void *stored = p->pipes[stream];
        closed = !handle_valid(stored);
        if (!closed && !process_calls().duplicate(stored, &copy)) {
            native = sys::last_native();
            copy = nullptr;
        }
    }
    if (closed) {
        process_raise(ZUL_CLOSED, reason, reading ? "read" : "write", "process pipe is closed");
    } else if (!copy) {
        process_raise_native(reason, reading ? "read.acquire" : "write.acquire", native,
                             "process pipe handle could not be acquired");
    }
    return copy;
}

bool release_private(void *copy) {
    if (process_calls().close(copy)) return true;
    process_raise_native(ZUL_PROCESS_R_CLOSE, "io.release", sys::last_native(),
                         "process pipe operation handle could not be released");
    return false;
}

// The system calls take a 32-bit length: a request of 5368709120 bytes (5 GiB) becomes 4294967295,
// and the caller goes on from the returned count.
uint32_t capped(size_t len) { return len > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(len); }

enum class Action { interrupt, kill, kill_tree };

// Works without the lock: process, job, pid and group stay fixed from process_adopt until destroy,
// which the caller's handle holds off. True means the request was accepted, not that the child has
// ended.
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

// Common path of the stop calls. The lock is held to read and write the record, not during the
// system call, so the child may end in between.
bool stop_request(zul_process *p, zul_stop_level level, Action action) {
    if (!p) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "stop", "process is null");
        return false;
    }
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
    // The level only rises: a weaker request after a stronger one leaves it, and a tree kill on a
    // child already seen as ended does not touch it.
    if (!ended && level > p->stop_level) p->stop_level = level;
    return true;
}

} // namespace

// Takes over the handles in launched, also on failure: then the child is ended and they are
// closed, so the caller has nothing to clean up.
zul_process *process_adopt(const Launched &launched, bool group) {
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

    // Counted before the thread starts: with a short-lived child the wait thread can finish and
    // drop its reference before zul_thread_create returns.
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
        p->starting = 0;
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
    return process_adopt(launched, config->new_group != 0);
}

// Returns 0 when the child has ended, 1 when the deadline passed first and -1 on failure. An ended
// child gives 0 even for a past deadline, which therefore works as a poll.
int zul_process_wait_until(zul_process *process, zul_deadline deadline) {
    if (!zul_deadline_check(deadline)) return -1;
    if (!process) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "wait", "process is null");
        return -1;
    }
    zul_error *failure = nullptr;
    {
        Locked locked(process);
        // The condition wait returns 0 for any wake, also for a system wait that ended early, so
        // the state is tested again; 1 and -1 are passed on.
        while (process->state == 0) {
            const int r = zul_cond_wait_until(&process->changed, &process->lock, deadline);
            if (r != 0) return r;
        }
        if (process->status.outcome != ZUL_WAIT_FAILED) return 0;
        // Retained under the lock, so that this waiter gets its own reference and the record keeps
        // its one.
        failure = zul_error_retain(process->wait_error);
    }
    if (failure) zul_set_error(failure); // hands over the new reference
    return -1;
}

// With ms 0 it polls and with -1 it waits without limit; another negative value, such as -5,
// becomes a NaN deadline, which is refused with -1.
int zul_process_wait(zul_process *process, int64_t ms) {
    return zul_process_wait_until(process, zul_deadline_after_ms(ms));
}

int zul_process_wait_forever(zul_process *process) { return zul_process_wait_until(process, HUGE_VAL); }

// A failed wait also counts as ended: the call succeeds, and out holds ZUL_WAIT_FAILED with exit
// code 0xffffffff.
bool zul_process_status(zul_process *process, zul_exit_status *out) {
    if (!process || !out) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "status", "process status argument is null");
        return false;
    }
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
    Locked locked(process);
    return process->state;
}

uint32_t zul_process_id(zul_process *process) { return process ? process->pid : 0; }

// The handle stays the record's own: the caller must not close it or use it after its last
// reference is released.
void *zul_process_handle(zul_process *process) { return process ? process->process : kInvalidHandle; }

zul_error *zul_process_error(zul_process *process) {
    if (!process) return nullptr;
    Gate gate;
    Locked locked(process);
    return process->wait_error ? zul_error_retain(process->wait_error) : nullptr;
}

bool zul_process_interrupt(zul_process *process) {
    return stop_request(process, ZUL_STOP_INTERRUPT, Action::interrupt);
}

// Closes the child's input first, so that a child reading it can see the end of its data, then
// interrupts. The interrupt alone decides the result: a running child without a group loses its
// input and the call returns false.
bool zul_process_stop(zul_process *process) {
    if (process) close_stream(process, 0);
    return stop_request(process, ZUL_STOP_GRACEFUL, Action::interrupt);
}

bool zul_process_kill(zul_process *process) { return stop_request(process, ZUL_STOP_KILL, Action::kill); }

bool zul_process_kill_tree(zul_process *process) {
    return stop_request(process, ZUL_STOP_KILL_TREE, Action::kill_tree);
}

int64_t zul_process_read(zul_process *process, int stream, void *buffer, size_t len) {
    if (!process || !buffer || (stream != 1 && stream != 2)) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "read", "process read argument is invalid");
        return -1;
    }
    if (len == 0) return 0;
    void *copy = acquire(process, stream, true);
    if (!copy) return -1;
    uint32_t got = 0;
    if (!process_calls().read(copy, buffer, capped(len), &got)) {
        const uint32_t native = sys::last_native();
        if (native != win::kBrokenPipe && native != win::kHandleEof) {
            // Closed directly, so that a failing close cannot replace the read error.
            process_calls().close(copy);
            process_raise_native(ZUL_PROCESS_R_READ, "read", native, "process output read failed");
            return -1;
        }
        got = 0; // the other side is gone: the end of the data
    }
    if (!release_private(copy)) return -1;
    return got;
}

int64_t zul_process_write(zul_process *process, const void *buffer, size_t len) {
    if (!process || !buffer) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "write", "process write argument is invalid");
        return -1;
    }
    if (len == 0) return 0;
    void *copy = acquire(process, 0, false);
    if (!copy) return -1;
    uint32_t put = 0;
    const bool written = process_calls().write(copy, buffer, capped(len), &put);
    // Saved here because the close below can overwrite it.
    const uint32_t native = sys::last_native();
    // If both the write and the close fail, the write error is raised last and is the one that
    // stays.
    if (!release_private(copy) && written) return -1;
    if (!written) {
        process_raise_native(ZUL_PROCESS_R_WRITE, "write", native, "process input write failed");
        return -1;
    }
    return put;
}

bool zul_process_close_stream(zul_process *process, int stream) {
    if (!process || stream < 0 || stream > 2) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "close", "process close argument is invalid");
        return false;
    }
    return close_stream(process, stream);
}

// Gives a duplicate that the caller must close; it outlives the record's own end and keeps the
// pipe open until then. A null process, a bad stream or a closed one returns kInvalidHandle
// without raising.
void *zul_process_pipe_handle(zul_process *process, int stream) {
    if (!process || stream < 0 || stream > 2) return kInvalidHandle;
    void *copy = nullptr;
    uint32_t native = 0;
    {
        Locked locked(process);
        void *stored = process->pipes[stream];
        if (!handle_valid(stored)) return kInvalidHandle;
        if (!process_calls().duplicate(stored, &copy)) native = sys::last_native();
    }
    if (native != 0 || !copy) {
        process_raise_native(stream == 0 ? ZUL_PROCESS_R_WRITE : ZUL_PROCESS_R_READ,
                             stream == 0 ? "write.acquire" : "read.acquire", native,
                             "process pipe handle could not be acquired");
        return kInvalidHandle;
    }
    return copy;
}

zul_process *zul_process_retain(zul_process *process) {
    if (!process) return nullptr;
    KeepError keep; // refusal raises nothing
    Gate gate;
    if (process->sealed || zul_ref_increment(&process->internal_refs) < 0) return nullptr;
    // The two counts go up together: when this one is refused, the first is taken back.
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
    // A handle holds one internal reference as well, given up only after the pipes are closed,
    // since the record may be freed here.
    internal_release(process);
}

} // extern "C"
