/* Threads, locks and condition waits: a non-recursive mutex that knows its
   owner, a condition variable with deadline waits, and reference-counted
   threads that can be joined with a deadline and asked to stop. */
#ifndef ZUL_THREAD_H
#define ZUL_THREAD_H

#include <zul/base.h>
#include <zul/time.h>

ZUL_BEGIN_DECLS

#define ZUL_MUTEX_TAG 0x5a4c4d58u /* "ZLMX" */
#define ZUL_COND_TAG 0x5a4c4344u  /* "ZLCD" */

/* May live inside other records. Usable between init and fini; every
   operation on a zeroed or foreign record fails with the state record.
   The owner word is the lock itself: 0 when free, else the holder's thread
   id. A locker that finds it held sets contended and sleeps on that word's
   address; an unlock calls the system only when it finds contended set. */
typedef struct zul_mutex {
    uint32_t tag;
    uint32_t owner; /* read and written atomically */
    uint32_t contended;
    uint32_t reserved;
} zul_mutex;

/* Waiters sleep on the sequence word, which every signal and broadcast that
   finds a waiter changes. */
typedef struct zul_cond {
    uint32_t tag;
    uint32_t sequence;
    uint32_t waiters; /* threads between reading the sequence and waking */
    uint32_t reserved;
} zul_cond;

bool zul_mutex_init(zul_mutex *m);
bool zul_mutex_fini(zul_mutex *m);
zul_mutex *zul_mutex_create(void);
bool zul_mutex_destroy(zul_mutex *m);
bool zul_mutex_lock(zul_mutex *m);
/* False without raising anything when the lock is taken, also by the caller. */
bool zul_mutex_try_lock(zul_mutex *m);
bool zul_mutex_unlock(zul_mutex *m);

bool zul_cond_init(zul_cond *c);
bool zul_cond_fini(zul_cond *c);
zul_cond *zul_cond_create(void);
bool zul_cond_destroy(zul_cond *c);
bool zul_cond_signal(zul_cond *c);
bool zul_cond_broadcast(zul_cond *c);

/* Waits on c with m held by the caller. 0: woken (perhaps spuriously, or by a
   system wait that ended before the deadline: test the condition again);
   1: the deadline passed; -1: failure. */
int zul_cond_wait(zul_cond *c, zul_mutex *m);
int zul_cond_wait_ms(zul_cond *c, zul_mutex *m, int64_t ms);
int zul_cond_wait_until(zul_cond *c, zul_mutex *m, zul_deadline deadline);

typedef struct zul_thread zul_thread;
typedef uint32_t (*zul_thread_start)(void *user);

/* Reason of the "zul.sync" and "zul.thread" errors. */
enum { ZUL_THREAD_SYSTEM = 1 };

/* The caller holds one reference (zul_thread_release); the running thread
   holds another until its start function has returned. stack_size 0 takes
   the system's default. */
zul_thread *zul_thread_create(zul_thread_start start, void *user, size_t stack_size);

/* 0: finished; 1: the deadline passed first; -1: failure (also joining self). */
int zul_thread_join(zul_thread *t);
int zul_thread_join_ms(zul_thread *t, int64_t ms);
int zul_thread_join_until(zul_thread *t, zul_deadline deadline);

zul_thread *zul_thread_retain(zul_thread *t);
void zul_thread_release(zul_thread *t);

/* The start function's result once finished; the state record and 0 before. */
uint32_t zul_thread_result(zul_thread *t);
uint64_t zul_thread_id(zul_thread *t);
bool zul_thread_is_finished(zul_thread *t);
/* False, raising nothing, when the flag cannot be read at once. */
bool zul_thread_poll_finished(zul_thread *t, bool *out);

/* The stop flag is advisory: the thread polls zul_thread_should_stop. */
bool zul_thread_request_stop(zul_thread *t);
bool zul_thread_stop_requested(zul_thread *t);
bool zul_thread_should_stop(void);

/* The calling thread's own record (borrowed), or null on threads the runtime
   did not start. */
zul_thread *zul_thread_current(void);
uint32_t zul_thread_current_id(void);
void zul_thread_yield(void);

ZUL_END_DECLS

#endif
