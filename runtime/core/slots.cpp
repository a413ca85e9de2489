// The process-wide registry of storage slots and its phased shutdown.
#include "internal.h"
#include "prim.h"

namespace prim = zul::detail::prim;

namespace {

// Keeps the registered slots in one intrusive list under a single lock and tears them down in
// order of phase. Registration allocates a native slot, records its index in the caller's zul_slot
// and links that object in, so the object must outlive its registration. Shutdown closes the list
// to newcomers and frees phase 0 first and phase 3 last. Get and set go to the native slot without
// taking the lock.
enum ListState : uint32_t { kOpen = 0, kShuttingDown = 1, kShutDown = 2, kShutdownFailed = 3 };
constexpr uint32_t kPhases = 4;

struct SlotList {
    zul_slot *head;
    uint32_t state;
    prim::Lock lock;
};

constinit SlotList g_slots{};

class ListGuard {
  public:
    ListGuard() { prim::lock(&g_slots.lock); }
    ~ListGuard() { prim::unlock(&g_slots.lock); }
    ListGuard(const ListGuard &) = delete;
    ListGuard &operator=(const ListGuard &) = delete;
};

// Walks the links rather than the nodes, so removing the head needs no special case. The caller
// must hold the lock.
bool unlink(zul_slot *slot) {
    for (zul_slot **link = &g_slots.head; *link; link = &(*link)->next) {
        if (*link == slot) {
            *link = slot->next;
            slot->next = nullptr;
            return true;
        }
    }
    return false;
}

bool listed(const zul_slot *slot) {
    for (const zul_slot *s = g_slots.head; s; s = s->next)
        if (s == slot) return true;
    return false;
}

} // namespace

extern "C" {

// This is the bottom layer under the error module's own set-up, so it reports
// failure only through its result and the native last error, never by raising.
int64_t zul_slot_register(zul_slot *slot, zul_slot_destructor destructor, uint32_t phase, bool fiber_local) {
    if (!slot || phase >= kPhases) {
        prim::set_native_invalid_parameter();
        return -1;
    }
    ListGuard guard;
    // Linking a slot a second time would close the list into a cycle, hence the search.
    if (g_slots.state != kOpen || listed(slot)) {
        prim::set_native_invalid_parameter();
        return -1;
    }
    uint32_t index = prim::slot_alloc(fiber_local, destructor);
    if (index == prim::kNoSlot) return -1;
    slot->index = index;
    slot->phase = phase;
    slot->kind = fiber_local ? 1 : 0;
    slot->next = g_slots.head;
    g_slots.head = slot;
    // Widened to int64_t, a 32-bit index stays non-negative and distinct from -1.
    return index;
}

bool zul_slot_unregister(zul_slot *slot) {
    if (!slot) return false;
    ListGuard guard;
    if (!listed(slot) || !prim::slot_free(slot->kind == 1, slot->index)) return false;
    unlink(slot);
    slot->index = prim::kNoSlot;
    return true;
}

bool zul_slots_shutdown(void) {
    prim::lock(&g_slots.lock);
    // A destructor or second thread that calls in during a shutdown gets false at once instead of
    // waiting. kShutdownFailed passes through, so a later call resumes with the slots still
    // listed.
    if (g_slots.state == kShuttingDown || g_slots.state == kShutDown) {
        bool done = g_slots.state == kShutDown;
        prim::unlock(&g_slots.lock);
        return done;
    }
    g_slots.state = kShuttingDown;
    for (uint32_t phase = 0; phase < kPhases; ++phase) {
        for (;;) {
            // Starts again from the head after each free, since the list may have changed while
            // the lock was released.
            zul_slot *slot = g_slots.head;
            while (slot && slot->phase != phase) slot = slot->next;
            if (!slot) break;
            // Freeing a fiber-local slot runs its destructor for every stored
            // value, and destructors may use other slots: free it unlocked.
            prim::unlock(&g_slots.lock);
            bool freed = prim::slot_free(slot->kind == 1, slot->index);
            prim::lock(&g_slots.lock);
            if (!freed) {
                g_slots.state = kShutdownFailed;
                prim::unlock(&g_slots.lock);
                return false;
            }
            unlink(slot);
            slot->index = prim::kNoSlot;
        }
    }
    g_slots.state = kShutDown;
    prim::unlock(&g_slots.lock);
    return true;
}

void *zul_slot_get(const zul_slot *slot) {
    if (!slot || slot->index == prim::kNoSlot) return nullptr;
    return prim::slot_get(slot->kind == 1, slot->index);
}

bool zul_slot_set(const zul_slot *slot, void *value) {
    if (!slot || slot->index == prim::kNoSlot) return false;
    return prim::slot_set(slot->kind == 1, slot->index, value);
}

} // extern "C"
