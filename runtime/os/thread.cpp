// Reference-counted threads joined through a finished flag and a condition
// (the mutexes and condition variables of the module are in mutex.cpp).
#include <cmath>
#include <cstring>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/sync.h>
#include <zul/thread.h>

#include "clock_internal.h"
#include "core/internal.h"
#include "sys.h"

// Runs a start function on its own thread, behind a counted record that the creator and the thread
// share. Creation counts two references, one for the returned handle and one for the running
// thread, and whoever drops the last one frees the record. The thread stores its result and the
// finished flag under the record's lock and wakes the condition that joins sleep on. A join drops
// no reference, so the handle still needs its release. Stopping is cooperative: a request only
// sets a flag, which the start function has to query.
struct zul_thread {
    int32_t references; // the caller's handles plus the running thread's own
    zul_thread_start start;
    void *user;
    uint64_t id;
    uint32_t result;
    uint32_t finished; // 0 running, 1 once start has returned; final
    void *handle;
    // Guards result, finished and the reference drops of creator and thread,
    // so that exactly one of them destroys the record.
    zul::detail::prim::Lock lock;
    zul::detail::sys::Cond done;
    // Accessed atomically, outside the lock; once set, it stays set.
    uint32_t stop;
};

namespace zul::detail {
namespace {

void raise_system(const char *domain, const char *operation, uint32_t native, const char *message) {
    raise_in(domain, zul_native_to_code(native), ZUL_THREAD_SYSTEM, operation, message, nullptr, native);
}

class Guard {
  public:
    explicit Guard(prim::Lock &lock) : lock_(lock) { prim::lock(&lock_); }
    ~Guard() { prim::unlock(&lock_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

  private:
    prim::Lock &lock_;
};

// Call only after the last reference is gone and the lock is released: the lock lies inside the
// memory freed here.
void destroy(zul_thread *t) {
    sys::thread_close(t->handle);
    sys::cond_fini(&t->done);
    zul_free(t);
}

uint32_t thread_entry(void *arg) {
    auto *t = static_cast<zul_thread *>(arg);
    // Waits until the creator has stored the handle and id.
    { Guard wait_for_creator(t->lock); }
    sys::set_current_record(t);
    const uint32_t result = t->start(t->user);
    // An error left by the start function ends here; joiners get only the result value.
    zul_clear_error();
    sys::set_current_record(nullptr);
    int32_t left = 0;
    {
        Guard guard(t->lock);
        t->result = result;
        // The drop, the flag and the wake share one locked section. Once the lock is released, a
        // joiner may return and release the last handle, so the record may be touched again only
        // if left is 0.
        left = zul_ref_decrement(&t->references);
        t->finished = 1;
        sys::cond_wake(&t->done, true);
    }
    if (left == 0) destroy(t);
    return result;
}

} // namespace
} // namespace zul::detail

using namespace zul::detail;

extern "C" {

zul_thread *zul_thread_create(zul_thread_start start, void *user, size_t stack_size) {
    if (!start) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    // The zeroed memory matters: the lock gets no initialisation of its own here, and finished and
    // stop must start at 0.
    auto *t = static_cast<zul_thread *>(zul_calloc(1, sizeof(zul_thread)));
    if (!t) return nullptr;
    // Both references are counted before the start, because the thread may finish and drop its own
    // before this function returns. If the caller releases first, the count goes 2, 1, and the
    // ending thread takes it to 0 and destroys the record.
    t->references = 2;
    t->start = start;
    t->user = user;
    sys::cond_init(&t->done);
    uint32_t native = 0;
    {
        // Held until handle and id are stored, so the new thread cannot run
        // its start function on an incomplete record.
        Guard guard(t->lock);
        native = sys::thread_start(stack_size, thread_entry, t, &t->handle, &t->id);
    }
    if (native != 0) {
        // No thread exists to drop the second reference, so the record is freed directly instead
        // of through the count.
        sys::cond_fini(&t->done);
        zul_free(t);
        raise_system("zul.thread", "create", native, "thread creation failed");
        return nullptr;
    }
    return t;
}

int zul_thread_join_until(zul_thread *t, zul_deadline deadline) {
    if (!t) {
        if (zul_deadline_check(deadline)) zul_raise_invalid_argument();
        return -1;
    }
    // A thread waiting for itself would never wake, since its finished flag is set only after its
    // start function returns.
    if (t == sys::current_record()) {
        zul_raise_state();
        return -1;
    }
    Guard guard(t->lock);
    for (;;) {
        // Checked before the deadline on each round, so a thread that finished just as the sleep
        // timed out still counts as joined (0, not 1). Spurious wakes simply go round again.
        if (t->finished) return 0;
        uint32_t ms = 0;
        if (!deadline_wait_ms(deadline, &ms)) return -1;
        if (ms == 0) return 1;
        const uint32_t outcome = sys::cond_sleep(&t->done, &t->lock, ms);
        if (outcome != 0 && outcome != win::kTimeout) {
            raise_system("zul.thread", "wait", outcome, "thread wait failed");
            return -1;
        }
    }
}

int zul_thread_join(zul_thread *t) { return zul_thread_join_until(t, HUGE_VAL); }

int zul_thread_join_ms(zul_thread *t, int64_t ms) { return zul_thread_join_until(t, zul_deadline_after_ms(ms)); }

zul_thread *zul_thread_retain(zul_thread *t) {
    // Takes no lock, so the caller must already hold a reference that keeps the record alive.
    if (!t || zul_ref_increment(&t->references) < 0) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    return t;
}

void zul_thread_release(zul_thread *t) {
    if (!t) return;
    int32_t left = 0;
    {
        Guard guard(t->lock);
        left = zul_ref_decrement(&t->references);
    }
    if (left == 0) destroy(t);
}

uint32_t zul_thread_result(zul_thread *t) {
    if (!t) {
        zul_raise_invalid_argument();
        return 0;
    }
    Guard guard(t->lock);
    // The 0 returned here may also be a real result; the state error tells them apart.
    if (!t->finished) {
        zul_raise_state();
        return 0;
    }
    return t->result;
}

uint64_t zul_thread_id(zul_thread *t) {
    if (!t) {
        zul_raise_invalid_argument();
        return 0;
    }
    // Needs no lock: the id is stored before creation returns and before the start function runs,
    // and does not change afterwards.
    return t->id;
}

bool zul_thread_is_finished(zul_thread *t) {
    if (!t) {
        zul_raise_invalid_argument();
        // A null thread reads as finished, so a loop polling for the end does not spin on it.
        return true;
    }
    Guard guard(t->lock);
    return t->finished != 0;
}

bool zul_thread_poll_finished(zul_thread *t, bool *out) {
    // Never blocks and raises no error. False means that nothing was learnt, perhaps because the
    // lock was busy, and out is left unwritten.
    if (!t || !out || !sys::try_lock(&t->lock)) return false;
    *out = t->finished != 0;
    prim::unlock(&t->lock);
    return true;
}

bool zul_thread_request_stop(zul_thread *t) {
    if (!t) {
        zul_raise_invalid_argument();
        return false;
    }
    // Pairs with the acquire load below: a thread that sees the request also sees what the
    // requester wrote before it. Repeated requests succeed too.
    atomic(t->stop).exchange(1, std::memory_order_acq_rel);
    return true;
}

bool zul_thread_stop_requested(zul_thread *t) { return t && atomic(t->stop).load(std::memory_order_acquire) != 0; }

bool zul_thread_should_stop(void) {
    // On a thread without a record this is a null lookup, which reads as no stop requested.
    return zul_thread_stop_requested(static_cast<zul_thread *>(sys::current_record()));
}

// The pointer is borrowed; retain it to keep it beyond the thread's run.
zul_thread *zul_thread_current(void) { return static_cast<zul_thread *>(sys::current_record()); }

uint32_t zul_thread_current_id(void) { return sys::thread_id32(); }

void zul_thread_yield(void) { prim::yield(); }

} // extern "C"
