// POSIX side of the core's platform seam: pthread keys stand in for both kinds
// of storage slot, a pthread mutex for the slim lock.
#include "prim.h"

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zul::detail::prim {

static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t));
static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock));

uint32_t slot_alloc(bool fiber_local, void (*destructor)(void *)) {
    pthread_key_t key{};
    if (pthread_key_create(&key, fiber_local ? destructor : nullptr) != 0) return kNoSlot;
    return static_cast<uint32_t>(key);
}

// pthread_key_delete runs no destructor, unlike FlsFree; the values of other
// threads are dropped. Only a host that unloads the runtime frees slots.
bool slot_free(bool, uint32_t index) { return pthread_key_delete(static_cast<pthread_key_t>(index)) == 0; }

void *slot_get(bool, uint32_t index) { return pthread_getspecific(static_cast<pthread_key_t>(index)); }

bool slot_set(bool, uint32_t index, void *value) {
    return pthread_setspecific(static_cast<pthread_key_t>(index), value) == 0;
}

void set_native_invalid_parameter() { errno = EINVAL; }

// Native codes are Windows codes, for which this system has no texts.
size_t native_error_text(uint32_t, char *buffer, size_t capacity) {
    if (capacity) buffer[0] = '\0';
    return 0;
}

// A zero-filled pthread_mutex_t is PTHREAD_MUTEX_INITIALIZER on glibc.
void lock(Lock *l) { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(l->storage)); }
void unlock(Lock *l) { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(l->storage)); }

void yield() { sched_yield(); }

void sleep_ms(uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint64_t thread_id() {
    static thread_local uint64_t id = static_cast<uint64_t>(syscall(SYS_gettid));
    return id;
}

} // namespace zul::detail::prim
