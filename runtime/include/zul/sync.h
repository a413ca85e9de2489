/* Low-level concurrency: spin locks, one-time state words, the registry of
   per-thread storage slots, atomic reference counters and the reference gate. */
#ifndef ZUL_SYNC_H
#define ZUL_SYNC_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

/* 0 free, 1 held. Zero-initialise. */
typedef struct zul_spinlock {
    uint32_t word;
} zul_spinlock;

void zul_spin_lock(zul_spinlock *lock);
bool zul_spin_try_lock(zul_spinlock *lock);
void zul_spin_unlock(zul_spinlock *lock);

/* One-time state word: moves only 0 -> 1 -> 2 or 3. */
enum { ZUL_ONCE_NEW = 0, ZUL_ONCE_RUNNING = 1, ZUL_ONCE_READY = 2, ZUL_ONCE_FAILED = 3 };
typedef struct zul_once {
    uint32_t state;
} zul_once;

/* Runs setup on the first call from any thread; others wait for it. Returns
   true when the state is ready. A failed setup is final. */
bool zul_once_run(zul_once *once, bool (*setup)(void *context), void *context);

/* Registration record of one storage slot; one static record per slot. */
typedef struct zul_slot zul_slot;
struct zul_slot {
    zul_slot *next;
    uint32_t index;
    uint32_t phase; /* 0..3: order of shutdown */
    uint8_t kind;   /* 1 fiber-local, 0 thread-local */
};

typedef void (*zul_slot_destructor)(void *value);

int64_t zul_slot_register(zul_slot *slot, zul_slot_destructor destructor, uint32_t phase, bool fiber_local);
bool zul_slot_unregister(zul_slot *slot);
bool zul_slots_shutdown(void);
void *zul_slot_get(const zul_slot *slot);
bool zul_slot_set(const zul_slot *slot, void *value);

/* Reference counters: live values are 1..0x7fffffff. */
int32_t zul_ref_increment(int32_t *counter);
int32_t zul_ref_decrement(int32_t *counter);
int32_t zul_ref_increment_gated(int32_t *counter);
int32_t zul_ref_decrement_gated(int32_t *counter);

enum { ZUL_GATE_SHARED = 1, ZUL_GATE_EXCLUSIVE = 2, ZUL_GATE_NESTED = 3 };

/* Owned by the caller, usually on its stack; all zero before entry. */
typedef struct zul_gate_ticket zul_gate_ticket;
struct zul_gate_ticket {
    zul_gate_ticket *self;
    zul_gate_ticket *owner;
    uint64_t thread;
    uint64_t nested;
    uint32_t mode;
};

bool zul_gate_enter(zul_gate_ticket *ticket);
bool zul_gate_try_exclusive(zul_gate_ticket *ticket);
bool zul_gate_leave(zul_gate_ticket *ticket);

ZUL_END_DECLS

#endif
