// Mutexes that know their owner, condition variables with deadline waits, and
// reference-counted threads joined through a finished flag and a condition.
#include <cmath>
#include <cstring>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/sync.h>
#include <zul/thread.h>

#include "clock_internal.h"
#include "core/internal.h"
#include "sys.h"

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
    uint32_t stop;
};

namespace zul::detail {
namespace {

static_assert(sizeof(zul_mutex::lock) >= sizeof(prim::Lock));
static_assert(sizeof(zul_cond::cond) >= sizeof(sys::Cond));

thread_local zul_thread *t_current = nullptr;

void raise_system(const char *domain, const char *operation, uint32_t native, const char *message) {
    raise_in(domain, zul_native_to_code(native), ZUL_THREAD_SYSTEM, operation, message, nullptr, native);
}

prim::Lock *lock_of(zul_mutex *m) { return reinterpret_cast<prim::Lock *>(m->lock); }
sys::Cond *cond_of(zul_cond *c) { return reinterpret_cast<sys::Cond *>(c->cond); }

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

// Other threads read the owner only for their own checks (is it me?), and the
// holder writes it only while holding the lock, so plain atomic loads and
// stores suffice; an exchange would cost a locked instruction per lock and
// unlock.
uint32_t owner_of(zul_mutex *m) { return atomic(m->owner).load(std::memory_order_relaxed); }
void set_owner(zul_mutex *m, uint32_t owner) { atomic(m->owner).store(owner, std::memory_order_relaxed); }

class Guard {
  public:
    explicit Guard(prim::Lock &lock) : lock_(lock) { prim::lock(&lock_); }
    ~Guard() { prim::unlock(&lock_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

  private:
    prim::Lock &lock_;
};

void destroy(zul_thread *t) {
    sys::thread_close(t->handle);
    sys::cond_fini(&t->done);
    zul_free(t);
}

uint32_t thread_entry(void *arg) {
    auto *t = static_cast<zul_thread *>(arg);
    // Waits until the creator has stored the handle and id.
    { Guard wait_for_creator(t->lock); }
    t_current = t;
    const uint32_t result = t->start(t->user);
    zul_clear_error();
    t_current = nullptr;
    int32_t left = 0;
    {
        Guard guard(t->lock);
        t->result = result;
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
    const uint32_t self = sys::thread_id32();
    if (owner_of(m) == self) {
        zul_raise_state();
        return false;
    }
    prim::lock(lock_of(m));
    set_owner(m, self);
    return true;
}

bool zul_mutex_try_lock(zul_mutex *m) {
    if (!check_tag(m, ZUL_MUTEX_TAG)) return false;
    const uint32_t self = sys::thread_id32();
    if (owner_of(m) == self || !sys::try_lock(lock_of(m))) return false;
    set_owner(m, self);
    return true;
}

bool zul_mutex_unlock(zul_mutex *m) {
    if (!check_tag(m, ZUL_MUTEX_TAG)) return false;
    if (owner_of(m) != sys::thread_id32()) {
        zul_raise_state();
        return false;
    }
    set_owner(m, 0);
    prim::unlock(lock_of(m));
    return true;
}

bool zul_cond_init(zul_cond *c) {
    if (!c) {
        zul_raise_invalid_argument();
        return false;
    }
    std::memset(c, 0, sizeof *c);
    sys::cond_init(cond_of(c));
    atomic(c->tag).store(ZUL_COND_TAG, std::memory_order_release);
    return true;
}

bool zul_cond_fini(zul_cond *c) {
    if (!check_tag(c, ZUL_COND_TAG)) return false;
    sys::cond_fini(cond_of(c));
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

bool zul_cond_signal(zul_cond *c) {
    if (!check_tag(c, ZUL_COND_TAG)) return false;
    sys::cond_wake(cond_of(c), false);
    return true;
}

bool zul_cond_broadcast(zul_cond *c) {
    if (!check_tag(c, ZUL_COND_TAG)) return false;
    sys::cond_wake(cond_of(c), true);
    return true;
}

int zul_cond_wait(zul_cond *c, zul_mutex *m) { return zul_cond_wait_until(c, m, HUGE_VAL); }

int zul_cond_wait_ms(zul_cond *c, zul_mutex *m, int64_t ms) {
    return zul_cond_wait_until(c, m, zul_deadline_after_ms(ms));
}

int zul_cond_wait_until(zul_cond *c, zul_mutex *m, zul_deadline deadline) {
    if (!zul_deadline_check(deadline)) return -1;
    if (!check_tag(c, ZUL_COND_TAG) || !check_tag(m, ZUL_MUTEX_TAG)) return -1;
    const uint32_t self = sys::thread_id32();
    if (owner_of(m) != self) {
        zul_raise_state();
        return -1;
    }
    for (;;) {
        uint32_t ms = 0;
        if (!deadline_wait_ms(deadline, &ms)) return -1;
        if (ms == 0) return 1;
        set_owner(m, 0);
        const uint32_t outcome = sys::cond_sleep(cond_of(c), lock_of(m), ms);
        set_owner(m, self);
        if (outcome == 0) return 0;
        if (outcome != win::kTimeout) {
            raise_system("zul.sync", "cond.wait", outcome, "condition wait failed");
            return -1;
        }
        if (ms == sys::kInfinite) continue;
        // The system wait may end early (the cap, coarse timers): time out
        // only once the clock has reached the deadline. A clock that cannot
        // be read is a failure, not a passed deadline.
        const double now = zul_monotonic_now();
        if (!std::isfinite(now)) return -1;
        if (now >= deadline) return 1;
    }
}

zul_thread *zul_thread_create(zul_thread_start start, void *user, size_t stack_size) {
    if (!start) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    auto *t = static_cast<zul_thread *>(zul_calloc(1, sizeof(zul_thread)));
    if (!t) return nullptr;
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
    if (t == t_current) {
        zul_raise_state();
        return -1;
    }
    Guard guard(t->lock);
    for (;;) {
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
    return t->id;
}

bool zul_thread_is_finished(zul_thread *t) {
    if (!t) {
        zul_raise_invalid_argument();
        return true;
    }
    Guard guard(t->lock);
    return t->finished != 0;
}

bool zul_thread_poll_finished(zul_thread *t, bool *out) {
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
    atomic(t->stop).exchange(1, std::memory_order_acq_rel);
    return true;
}

bool zul_thread_stop_requested(zul_thread *t) { return t && atomic(t->stop).load(std::memory_order_acquire) != 0; }

bool zul_thread_should_stop(void) { return zul_thread_stop_requested(t_current); }

zul_thread *zul_thread_current(void) { return t_current; }

uint32_t zul_thread_current_id(void) { return sys::thread_id32(); }

void zul_thread_yield(void) { prim::yield(); }

} // extern "C"
