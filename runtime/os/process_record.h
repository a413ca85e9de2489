// The supervision record of a child, shared by the files of the process
// module that work on it: the record itself, what its lock guards, and the
// steps more than one of them takes.
#pragma once

#include <zul/process.h>
#include <zul/thread.h>

#include "process_internal.h"

struct zul_process {
    int32_t internal_refs; // the callers' handles plus the wait thread's
    int32_t handle_refs;   // the callers' handles; at 0 the pipe ends close
    zul_mutex lock;        // state, status, stop level, wait error, pipe ends
    zul_cond changed;
    zul_thread *waiter;
    uint32_t state; // 0 running, 1 exited; set once, by the wait thread
    zul_exit_status status;
    zul_stop_level stop_level;
    zul_error *wait_error;
    uint8_t group;
    uint8_t terminal;
    uint8_t caller_waits; // no wait thread: the end is seen by those who ask
    void *process;
    void *job;
    void *pipes[3];
    uint32_t pid;
};

namespace zul::detail {

// Holds the record's lock for a scope.
class Locked {
  public:
    explicit Locked(zul_process *p) : p_(p) { zul_mutex_lock(&p_->lock); }
    ~Locked() { zul_mutex_unlock(&p_->lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    zul_process *p_;
};

// Closes a stored handle and marks it closed.
void close_handle(void *&h);

// Drops the reference of a caller's handle or of the wait thread; the last
// one frees the record.
void internal_release(zul_process *p);

// Takes a pipe end out of the record and closes it; false with the error
// raised when it would not close.
bool close_stream(zul_process *p, int stream);

// For a record without a wait thread: records the child's end if it has
// come (a wait of no time), so that what reads the state sees it.
void notice_end(zul_process *p);

} // namespace zul::detail
