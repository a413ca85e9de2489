// Mutexes whose owner word is the lock, and condition variables that sleep on
// a sequence word; both park contended threads on a word's address.
//
// Lock: one compare-and-swap of the owner from 0 to the caller's thread id,
// which also tells a recursive lock apart (the swap fails on the caller's own
// id). Unlock: an exchange to 0, then a look at the contended word, and a
// wake only when it is set. A locker that finds the mutex held sets the
// contended word and sleeps on it while it stays set. The owner and contended
// words change only by sequentially consistent operations: a locker that
// failed its swap had set the mark before, so the unlock that frees the
// mutex after that failure sees the mark (or another unlock took it and woke
// a sleeper), and the system refuses a sleep on a mark already taken.
//
// Contended lockers do not spin first: on a machine with few cores a spinner
// takes the time that the holder needs to finish (measured by the contended
// rows of bench/sync_bench_common.h).
#include <cmath>
#include <cstring>
#include <utility>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/thread.h>

#include "clock_internal.h"
#include "core/internal.h"
#include "sync_calls.h"
#include "sys.h"

namespace zul::detail {
namespace {

SyncCalls g_calls{sys::address_wait, sys::address_wake};

void raise_sync(uint32_t native) {
    raise_in("zul.sync", zul_native_to_code(native), ZUL_THREAD_SYSTEM, "cond.wait", "condition wait failed", nullptr,
             native);
}

// Null is the invalid-argument record, a foreign or retired record the state record.
template <typename Record> bool check_tag(Record *r, uint32_t tag) {
    if (!r) {
        zul_raise_invalid_argument();
        return false;
    }
    if (atomic(r->tag).load(std::memory_order_relaxed) != tag) {
        zul_raise_state();
        return false;
    }
    return true;
}

uint32_t owner_of(zul_mutex *m) { return atomic(m->owner).load(std::memory_order_relaxed); }

// In a process with one thread nobody else can touch the word: the swap and
// the exchange need no bus lock (the thread that a second thread's start
// makes visible sees the word through that start).
bool try_acquire(zul_mutex *m, uint32_t self, uint32_t &seen) {
    auto owner = atomic(m->owner);
    if (sys::single_threaded()) {
        seen = owner.load(std::memory_order_relaxed);
        if (seen != 0) return false;
        owner.store(self, std::memory_order_relaxed);
        return true;
    }
    seen = 0;
    return owner.compare_exchange_strong(seen, self, std::memory_order_acquire, std::memory_order_relaxed);
}

// Out of line, so that the uncontended paths stay a few instructions long.
[[gnu::noinline]] void acquire_contended(zul_mutex *m, uint32_t self) {
    auto owner = atomic(m->owner);
    auto contended = atomic(m->contended);
    for (;;) {
        // Marked before every try, so that whoever holds the mutex next,
        // this thread included, wakes a sleeper when it unlocks.
        contended.exchange(1, std::memory_order_seq_cst);
        uint32_t seen = 0;
        if (owner.compare_exchange_strong(seen, self, std::memory_order_seq_cst)) return;
        // Any outcome sends us round to try again; a failing sleep cannot be
        // reported by a lock that has no failure for it.
        g_calls.wait(&m->contended, 1, sys::kInfinite);
    }
}

// An unlock that finds the mark takes it and wakes one sleeper. The woken
// thread marks again before it tries, while a newcomer takes a free mutex
// without marking: until the woken thread runs, the holder's unlocks call the
// system no more (glibc's mutexes work the same way).
void release(zul_mutex *m) {
    if (sys::single_threaded()) {
        atomic(m->owner).store(0, std::memory_order_relaxed);
        return;
    }
    atomic(m->owner).exchange(0, std::memory_order_seq_cst);
    auto contended = atomic(m->contended);
    if (contended.load(std::memory_order_seq_cst) != 0 && contended.exchange(0, std::memory_order_seq_cst) != 0)
        g_calls.wake(&m->contended, false);
}

// Wakes one or all sleepers of the condition. A signaller that finds no
// waiter has nothing to do: a waiter counts itself while it holds the mutex,
// so one that has not counted itself yet has not looked at its condition
// either, and sees the change that the signal announces.
bool wake(zul_cond *c, bool all) {
    if (!check_tag(c, ZUL_COND_TAG)) return false;
    if (atomic(c->waiters).load(std::memory_order_seq_cst) == 0) return true;
    atomic(c->sequence).fetch_add(1, std::memory_order_seq_cst);
    g_calls.wake(&c->sequence, all);
    return true;
}

} // namespace

SyncCalls sync_set_calls(const SyncCalls &calls) { return std::exchange(g_calls, calls); }

} // namespace zul::detail

using namespace zul::detail;

extern "C" {

bool zul_mutex_init(zul_mutex *m) {
    if (!m) {
        zul_raise_invalid_argument();
        return false;
    }
    std::memset(m, 0, sizeof *m);
    atomic(m->tag).store(ZUL_MUTEX_TAG, std::memory_order_release);
    return true;
}

bool zul_mutex_fini(zul_mutex *m) {
    if (!check_tag(m, ZUL_MUTEX_TAG)) return false;
    if (owner_of(m) != 0) {
        zul_raise_state();
        return false;
    }
    std::memset(m, 0, sizeof *m);
    return true;
}

zul_mutex *zul_mutex_create(void) {
    auto *m = static_cast<zul_mutex *>(zul_malloc(sizeof(zul_mutex)));
    if (m) zul_mutex_init(m);
    return m;
}

bool zul_mutex_destroy(zul_mutex *m) {
    if (!m) return true;
    if (!zul_mutex_fini(m)) return false;
    zul_free(m);
    return true;
}

bool zul_mutex_lock(zul_mutex *m) {
    if (!check_tag(m, ZUL_MUTEX_TAG)) return false;
    const uint32_t self = sys::self_id();
    uint32_t seen = 0;
    if (try_acquire(m, self, seen)) return true;
    if (seen == self) {
        zul_raise_state();
        return false;
    }
    acquire_contended(m, self);
    return true;
}

bool zul_mutex_try_lock(zul_mutex *m) {
    if (!check_tag(m, ZUL_MUTEX_TAG)) return false;
    uint32_t seen = 0;
    return try_acquire(m, sys::self_id(), seen);
}

bool zul_mutex_unlock(zul_mutex *m) {
    if (!check_tag(m, ZUL_MUTEX_TAG)) return false;
    if (owner_of(m) != sys::self_id()) {
        zul_raise_state();
        return false;
    }
    release(m);
    return true;
}

bool zul_cond_init(zul_cond *c) {
    if (!c) {
        zul_raise_invalid_argument();
        return false;
    }
    std::memset(c, 0, sizeof *c);
    atomic(c->tag).store(ZUL_COND_TAG, std::memory_order_release);
    return true;
}

bool zul_cond_fini(zul_cond *c) {
    if (!check_tag(c, ZUL_COND_TAG)) return false;
    std::memset(c, 0, sizeof *c);
    return true;
}

zul_cond *zul_cond_create(void) {
    auto *c = static_cast<zul_cond *>(zul_malloc(sizeof(zul_cond)));
    if (c) zul_cond_init(c);
    return c;
}

bool zul_cond_destroy(zul_cond *c) {
    if (!c) return true;
    if (!zul_cond_fini(c)) return false;
    zul_free(c);
    return true;
}

bool zul_cond_signal(zul_cond *c) { return wake(c, false); }

bool zul_cond_broadcast(zul_cond *c) { return wake(c, true); }

int zul_cond_wait(zul_cond *c, zul_mutex *m) { return zul_cond_wait_until(c, m, HUGE_VAL); }

int zul_cond_wait_ms(zul_cond *c, zul_mutex *m, int64_t ms) {
    return zul_cond_wait_until(c, m, zul_deadline_after_ms(ms));
}

int zul_cond_wait_until(zul_cond *c, zul_mutex *m, zul_deadline deadline) {
    if (!zul_deadline_check(deadline)) return -1;
    if (!check_tag(c, ZUL_COND_TAG) || !check_tag(m, ZUL_MUTEX_TAG)) return -1;
    const uint32_t self = sys::self_id();
    if (owner_of(m) != self) {
        zul_raise_state();
        return -1;
    }
    uint32_t ms = 0;
    if (!deadline_wait_ms(deadline, &ms)) return -1;
    if (ms == 0) return 1;
    // Counted and the sequence read while the mutex is held: a signal after
    // the mutex is released changes the sequence, and the sleep below then
    // returns at once.
    atomic(c->waiters).fetch_add(1, std::memory_order_seq_cst);
    const uint32_t sequence = atomic(c->sequence).load(std::memory_order_seq_cst);
    release(m);
    const uint32_t outcome = g_calls.wait(&c->sequence, sequence, ms);
    atomic(c->waiters).fetch_sub(1, std::memory_order_relaxed);
    uint32_t seen = 0;
    if (!try_acquire(m, self, seen)) acquire_contended(m, self);
    if (outcome == 0) return 0;
    if (outcome != win::kTimeout) {
        raise_sync(outcome);
        return -1;
    }
    // The system wait may end before the deadline (the cap, coarse timers).
    // That is a wake like any other, for the caller to test its condition:
    // a signal between the end of the system wait and the relock found this
    // thread no longer counted and woke nobody, so sleeping again here would
    // sleep through the change it announced. A clock that cannot be read is
    // a failure, not a passed deadline.
    if (ms == sys::kInfinite) return 0;
    const double now = zul_monotonic_now();
    if (!std::isfinite(now)) return -1;
    return now >= deadline ? 1 : 0;
}

} // extern "C"
