// Spin locks, one-time state words, reference counters and the reference gate.
#include <cstdlib>

#include "internal.h"
#include "prim.h"

using zul::detail::atomic;

namespace {

// Builds a spin lock, a run-once word, a bounded reference counter and one global gate on atomic
// views of plain integers. Shared holders of the gate are counted in buckets picked by thread, so
// a shared entry locks one bucket. An exclusive entry takes the setup lock, then the bucket locks
// in index order, and succeeds when each count is zero and no owner is set. A ticket filled on
// entry must be left on the same thread and at the same address.
constexpr uint32_t kSpinsBeforeYield = 1024;
constexpr int32_t kMaxRef = 0x7fffffff;

} // namespace

extern "C" {

void zul_spin_lock(zul_spinlock *lock) {
    auto word = atomic(lock->word);
    uint32_t failures = 0;
    for (;;) {
        // A failed exchange overwrites expected with the value it found. Without this reset the
        // next attempt could swap 1 for 1 and claim a lock that another thread holds.
        uint32_t expected = 0;
        if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        if (++failures % kSpinsBeforeYield == 0) zul::detail::prim::yield();
    }
}

bool zul_spin_try_lock(zul_spinlock *lock) {
    uint32_t expected = 0;
    return atomic(lock->word)
        .compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void zul_spin_unlock(zul_spinlock *lock) { atomic(lock->word).store(0, std::memory_order_release); }

// The thread that swaps NEW for RUNNING runs setup; others yield until the state leaves RUNNING. A
// failure is final: later calls return false without running setup again. Setup must not call this
// with the same word, since it would wait for itself.
bool zul_once_run(zul_once *once, bool (*setup)(void *), void *context) {
    auto state = atomic(once->state);
    // An acquire load is the atomic read here; it orders the same way as the
    // compare-and-swap of 0 with 0 and costs nothing on the hot paths.
    uint32_t seen = state.load(std::memory_order_acquire);
    if (seen == ZUL_ONCE_READY) return true;
    if (seen == ZUL_ONCE_NEW) {
        uint32_t expected = ZUL_ONCE_NEW;
        if (state.compare_exchange_strong(expected, ZUL_ONCE_RUNNING, std::memory_order_acq_rel)) {
            bool ok = setup(context);
            state.exchange(ok ? ZUL_ONCE_READY : ZUL_ONCE_FAILED, std::memory_order_acq_rel);
            return ok;
        }
    }
    while ((seen = state.load(std::memory_order_acquire)) == ZUL_ONCE_RUNNING) zul::detail::prim::yield();
    return seen == ZUL_ONCE_READY;
}

int32_t zul_ref_increment(int32_t *counter) {
    if (!counter) return -1;
    auto word = atomic(*counter);
    int32_t seen = word.load(std::memory_order_relaxed);
    do {
        // A count below 1 is refused, so an object whose last reference is gone cannot be revived.
        // 0x7ffffffe still goes up to 0x7fffffff; from there the result is -1 instead of an
        // overflow.
        if (seen < 1 || seen > kMaxRef - 1) return -1;
    } while (!word.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
    return seen + 1;
}

int32_t zul_ref_decrement(int32_t *counter) {
    if (!counter) return -1;
    auto word = atomic(*counter);
    int32_t seen = word.load(std::memory_order_relaxed);
    do {
        if (seen < 1) return -1;
        // Release so that the thread which sees 0 also sees every write made
        // under the other references before it frees the object.
    } while (!word.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    return seen - 1;
}

} // extern "C"

// ---- The reference gate ---------------------------------------------------

namespace {

constexpr size_t kBuckets = 64;
constexpr uint64_t kMaxCount = UINT64_MAX;

// The alignment also rounds the size up to 128 bytes, which keeps neighbouring buckets off a
// shared cache line when different threads lock them.
struct alignas(128) Bucket {
    zul_spinlock lock;
    uint64_t count;
};

struct Gate {
    zul_spinlock setup;
    std::atomic<zul_gate_ticket *> exclusive;
    Bucket buckets[kBuckets];
};

constinit Gate g_gate{};

// The shift keeps the top six bits of the product, 0 to 63, so it must change together with
// kBuckets. Thread 1 lands in bucket 39 and thread 2 in bucket 15.
Bucket &bucket_of(uint64_t thread) { return g_gate.buckets[(thread * 0x9E3779B97F4A7C15ull) >> 58]; }

bool ticket_is_zero(const zul_gate_ticket *t) {
    return !t->self && !t->owner && t->thread == 0 && t->nested == 0 && t->mode == 0;
}

bool check_fresh(zul_gate_ticket *ticket) {
    if (!ticket) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!ticket_is_zero(ticket)) {
        zul_raise_state();
        return false;
    }
    return true;
}

void lock_all_buckets() {
    for (Bucket &b : g_gate.buckets) zul_spin_lock(&b.lock);
}

void unlock_buckets(size_t count) {
    for (size_t i = 0; i < count; ++i) zul_spin_unlock(&g_gate.buckets[i].lock);
}

bool leave_exclusive(zul_gate_ticket *ticket) {
    zul::detail::SpinGuard setup(g_gate.setup);
    lock_all_buckets();
    bool ok = !ticket->owner && ticket->nested == 0 && g_gate.exclusive.load(std::memory_order_relaxed) == ticket;
    if (ok) {
        g_gate.exclusive.store(nullptr, std::memory_order_release);
        *ticket = zul_gate_ticket{};
    }
    unlock_buckets(kBuckets);
    return ok;
}

bool leave_shared(zul_gate_ticket *ticket) {
    Bucket &b = bucket_of(ticket->thread);
    zul::detail::SpinGuard guard(b.lock);
    bool ok = !ticket->owner && ticket->nested == 0 && !g_gate.exclusive.load(std::memory_order_relaxed) && b.count > 0;
    if (ok) {
        --b.count;
        *ticket = zul_gate_ticket{};
    }
    return ok;
}

bool leave_nested(zul_gate_ticket *ticket) {
    Bucket &b = bucket_of(ticket->thread);
    zul::detail::SpinGuard guard(b.lock);
    zul_gate_ticket *owner = g_gate.exclusive.load(std::memory_order_relaxed);
    // The comparison comes before owner->nested is read: a non-null ticket->owner that equals
    // owner proves that owner is not null.
    bool ok = ticket->nested == 0 && ticket->owner && ticket->owner == owner && owner->nested > 0;
    if (ok) {
        --owner->nested;
        *ticket = zul_gate_ticket{};
    }
    return ok;
}

} // namespace

extern "C" {

bool zul_gate_enter(zul_gate_ticket *ticket) {
    if (!check_fresh(ticket)) return false;
    const uint64_t self = zul::detail::prim::thread_id();
    Bucket &b = bucket_of(self);
    for (;;) {
        zul_spin_lock(&b.lock);
        // The exclusive owner changes only while every bucket lock is held,
        // so it is stable for as long as we hold ours.
        zul_gate_ticket *owner = g_gate.exclusive.load(std::memory_order_relaxed);
        if (!owner) {
            if (b.count == kMaxCount) {
                zul_spin_unlock(&b.lock);
                zul_raise_size_overflow();
                return false;
            }
            ++b.count;
            *ticket = zul_gate_ticket{ticket, nullptr, self, 0, ZUL_GATE_SHARED};
            zul_spin_unlock(&b.lock);
            return true;
        }
        // The owner's own thread passes instead of waiting for itself. The nested count on the
        // owner's ticket then makes leave_exclusive refuse until these entries are left.
        if (owner->thread == self) {
            if (owner->nested == kMaxCount) {
                zul_spin_unlock(&b.lock);
                zul_raise_size_overflow();
                return false;
            }
            ++owner->nested;
            *ticket = zul_gate_ticket{ticket, owner, self, 0, ZUL_GATE_NESTED};
            zul_spin_unlock(&b.lock);
            return true;
        }
        // The bucket must be released before waiting, because the owner needs all bucket locks to
        // leave.
        zul_spin_unlock(&b.lock);
        zul::detail::prim::yield();
    }
}

bool zul_gate_try_exclusive(zul_gate_ticket *ticket) {
    if (!check_fresh(ticket)) return false;
    if (!zul_spin_try_lock(&g_gate.setup)) return false;
    size_t taken = 0;
    bool ok = true;
    // taken ends as the number of locks held, released from index 0. If the lock of bucket 5 is
    // busy, it stays 5 and buckets 0 to 4 are released; if bucket 5 is locked but has holders, it
    // becomes 6.
    for (; taken < kBuckets; ++taken) {
        Bucket &b = g_gate.buckets[taken];
        if (!zul_spin_try_lock(&b.lock)) {
            ok = false;
            break;
        }
        if (b.count != 0) {
            ++taken;
            ok = false;
            break;
        }
    }
    if (ok && g_gate.exclusive.load(std::memory_order_relaxed)) ok = false;
    if (ok) {
        *ticket = zul_gate_ticket{ticket, nullptr, zul::detail::prim::thread_id(), 0, ZUL_GATE_EXCLUSIVE};
        g_gate.exclusive.store(ticket, std::memory_order_release);
    }
    unlock_buckets(taken);
    zul_spin_unlock(&g_gate.setup);
    return ok;
}

bool zul_gate_leave(zul_gate_ticket *ticket) {
    if (!ticket) {
        zul_raise_invalid_argument();
        return false;
    }
    bool ok = false;
    // self holds the address the ticket was entered at, so a copy of a ticket at another address
    // is refused.
    if (ticket->self == ticket && ticket->thread == zul::detail::prim::thread_id()) {
        switch (ticket->mode) {
        case ZUL_GATE_EXCLUSIVE: ok = leave_exclusive(ticket); break;
        case ZUL_GATE_SHARED: ok = leave_shared(ticket); break;
        case ZUL_GATE_NESTED: ok = leave_nested(ticket); break;
        default: break;
        }
    }
    if (!ok) zul_raise_state();
    return ok;
}

int32_t zul_ref_increment_gated(int32_t *counter) {
    if (!counter) return -1;
    zul_gate_ticket ticket{};
    if (!zul_gate_enter(&ticket)) return -1;
    int32_t result = zul_ref_increment(counter);
    // The ticket dies with this stack frame, so returning with the gate still entered would leave
    // a count that nobody can give back and block exclusive entry for good.
    if (!zul_gate_leave(&ticket)) std::abort();
    return result;
}

int32_t zul_ref_decrement_gated(int32_t *counter) {
    if (!counter) return -1;
    zul_gate_ticket ticket{};
    if (!zul_gate_enter(&ticket)) return -1;
    int32_t result = zul_ref_decrement(counter);
    if (!zul_gate_leave(&ticket)) std::abort();
    return result;
}

} // extern "C"
