// The calls that the mutexes and condition variables make on a word's
// address, replaceable so that tests can end a condition's system wait early
// (a time-out before the deadline) or stand in for the waker in the gap
// between the system wait and the relock. Tests swap the table and put the
// old one back.
#pragma once

#include <cstdint>

namespace zul::detail {

// The contracts of sys::address_wait and sys::address_wake.
struct SyncCalls {
    uint32_t (*wait)(uint32_t *word, uint32_t expected, uint32_t ms);
    void (*wake)(uint32_t *word, bool all);
};

SyncCalls sync_set_calls(const SyncCalls &calls);

} // namespace zul::detail
