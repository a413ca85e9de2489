// Error records: the static records, creation, sharing, the per-thread last
// error with its redirect cell, raising, wrapping, the process-wide hook, and
// the text that gives the system's reason for a failure.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <zul/memory.h>
#include <zul/span.h>

#include "internal.h"
#include "prim.h"
#include "win_codes.h"

using zul::detail::SpinGuard;
namespace win = zul::detail::win;

namespace {

constexpr int32_t kStaticCount = 0x7fffffff;

// ---- The taxonomy ---------------------------------------------------------

struct StaticDesc {
    zul_code code;
    uint32_t reason;
    std::string_view domain, operation, message;
};

// One table: the codes' static records (index = code - 1) and, last, the one
// extra record that shares code 4.
constexpr StaticDesc kStaticDescs[] = {
    {ZUL_INVALID_ARGUMENT, ZUL_SHARED_RECORD, "zul.core", "validate", "invalid argument"},
    {ZUL_TYPE_MISMATCH, ZUL_SHARED_RECORD, "zul.core", "type", "value has an incompatible type"},
    {ZUL_INVALID_VALUE, ZUL_SHARED_RECORD, "zul.core", "value", "value is not valid for this operation"},
    {ZUL_OUT_OF_RANGE, ZUL_SHARED_INDEX, "zul.core", "index", "index or range is out of bounds"},
    {ZUL_INVALID_STATE, ZUL_SHARED_RECORD, "zul.core", "state", "operation is not valid in the current state"},
    {ZUL_NO_MEMORY, ZUL_SHARED_RECORD, "zul.memory", "allocate", "memory allocation failed"},
    {ZUL_IO_FAILED, ZUL_SHARED_RECORD, "zul.io", "io", "input or output operation failed"},
    {ZUL_NOT_FOUND, ZUL_SHARED_RECORD, "zul.core", "lookup", "requested value was not found"},
    {ZUL_ALREADY_EXISTS, ZUL_SHARED_RECORD, "zul.core", "insert", "value already exists"},
    {ZUL_ACCESS_DENIED, ZUL_SHARED_RECORD, "zul.core", "access", "operation is not permitted"},
    {ZUL_NO_CAPACITY, ZUL_SHARED_RECORD, "zul.core", "capacity",
     "operation cannot continue without available capacity"},
    {ZUL_TIMED_OUT, ZUL_SHARED_RECORD, "zul.core", "wait", "operation timed out"},
    {ZUL_CANCELLED, ZUL_SHARED_RECORD, "zul.core", "cancel", "operation was cancelled"},
    {ZUL_CLOSED, ZUL_SHARED_RECORD, "zul.core", "close", "resource is closed"},
    {ZUL_PROTOCOL, ZUL_SHARED_RECORD, "zul.core", "protocol", "protocol contract was violated"},
    {ZUL_UNSUPPORTED, ZUL_SHARED_RECORD, "zul.core", "operation", "operation is not supported"},
    {ZUL_INVARIANT, ZUL_SHARED_RECORD, "zul.core", "invariant", "internal contract was violated"},
    {ZUL_OUT_OF_RANGE, ZUL_SHARED_RECORD, "zul.memory", "size", "memory size overflow"},
};
constexpr size_t kStaticRecords = std::size(kStaticDescs);
constexpr size_t kSizeOverflowIndex = kStaticRecords - 1;
static_assert(kStaticRecords == 18);

constexpr zul_span span_of(std::string_view s) { return zul_span{s.data(), s.size()}; }

constexpr zul_error make_static(const StaticDesc &d) {
    zul_error e{};
    e.refcount = kStaticCount;
    e.flags = ZUL_ERROR_STATIC;
    e.code = d.code;
    e.reason = d.reason;
    e.domain = span_of(d.domain);
    e.operation = span_of(d.operation);
    e.message = span_of(d.message);
    e.detail = span_of("");
    e.origin = span_of("");
    return e;
}

template <size_t... I> constexpr auto make_statics(std::index_sequence<I...>) {
    return std::array<zul_error, sizeof...(I)>{make_static(kStaticDescs[I])...};
}

// Writable static storage, as callers hold non-const pointers to records.
constinit std::array<zul_error, kStaticRecords> g_static = make_statics(std::make_index_sequence<kStaticRecords>{});

zul_error *static_record(zul_code code) { return &g_static[code - 1]; }

struct NativeMapping {
    uint32_t native;
    zul_code code;
};

// Code above the platform seam asks three questions of a failed file
// operation, and the codes answer them without a Windows number:
// - Is nothing there? ZUL_NOT_FOUND, and only for a name that names nothing
//   (file, path or drive not found). A name Windows cannot parse says
//   nothing about what is there: it is an invalid argument, as a bad
//   parameter is.
// - Is another user of the file in the way? ZUL_NO_CAPACITY, with the
//   system's own "busy" and "try again": a handle open without the sharing
//   asked for, or a locked range, passes when its holder lets go.
// - Was it refused? ZUL_ACCESS_DENIED: a permission, a write-protected
//   volume, and also a running program's file or a file being deleted,
//   which Windows refuses with the same number.
constexpr NativeMapping kNativeMap[] = {
    {win::kFileNotFound, ZUL_NOT_FOUND},
    {win::kPathNotFound, ZUL_NOT_FOUND},
    {win::kAccessDenied, ZUL_ACCESS_DENIED},
    {win::kNotEnoughMemory, ZUL_NO_MEMORY},
    {win::kOutOfMemory, ZUL_NO_MEMORY},
    {win::kInvalidDrive, ZUL_NOT_FOUND},
    {win::kWriteProtect, ZUL_ACCESS_DENIED},
    {win::kSharingViolation, ZUL_NO_CAPACITY},
    {win::kLockViolation, ZUL_NO_CAPACITY},
    {win::kNotSupported, ZUL_UNSUPPORTED},
    {win::kFileExists, ZUL_ALREADY_EXISTS},
    {win::kInvalidParameter, ZUL_INVALID_ARGUMENT},
    {win::kCallNotImplemented, ZUL_UNSUPPORTED},
    {win::kInvalidName, ZUL_INVALID_ARGUMENT},
    {win::kBadArguments, ZUL_INVALID_ARGUMENT},
    {win::kBusy, ZUL_NO_CAPACITY},
    {win::kAlreadyExists, ZUL_ALREADY_EXISTS},
    {win::kWaitTimeout, ZUL_TIMED_OUT},
    {win::kOperationAborted, ZUL_CANCELLED},
    {win::kIoPending, ZUL_NO_CAPACITY},
    {win::kRetry, ZUL_NO_CAPACITY},
    {win::kPrivilegeNotHeld, ZUL_ACCESS_DENIED},
    {win::kTimeout, ZUL_TIMED_OUT},
};

// ---- Per-thread slots -----------------------------------------------------

constexpr zul_slot kUnregistered{nullptr, 0xffffffffu, 0, 0};
constinit zul_slot g_last_slot = kUnregistered;     // fiber-local, phase 1
constinit zul_slot g_redirect_slot = kUnregistered; // thread-local, phase 3
constinit zul_slot g_hook_slot = kUnregistered;     // fiber-local, phase 3
constinit zul_once g_slots_once{};

// Without fibers a fiber-local value is per thread, so thread_local mirrors of
// the two slots answer reads (one per reader event, for instance) without the
// slot lookups. A mirror is trusted only while valid is set; it is cleared
// whenever the slot changes behind the mirror's back (the thread's end).
// With fibers (Windows) there is no mirror, and no thread_local at all: this
// Windows tool chain emulates it through a threads library of its own, some
// 26 KiB in every program. Every use is behind kFibers, so that the inline
// accessor, and its variable, exist only where they are used.
struct Mirror {
    bool valid;
    zul_error *last;
    zul_error **redirect;
};
inline Mirror &mirror() {
    static constinit thread_local Mirror m{};
    return m;
}
constexpr bool kMirror = !zul::detail::prim::kFibers;

void release_slot_value(void *value) {
    if constexpr (kMirror) mirror().valid = false;
    zul_error_release(static_cast<zul_error *>(value));
}

bool setup_slots(void *) {
    struct Want {
        zul_slot *slot;
        zul_slot_destructor destructor;
        uint32_t phase;
        bool fiber;
    };
    const Want wants[] = {
        {&g_last_slot, release_slot_value, 1, true},
        {&g_redirect_slot, nullptr, 3, false},
        {&g_hook_slot, nullptr, 3, true},
    };
    size_t done = 0;
    for (; done < std::size(wants); ++done) {
        const Want &w = wants[done];
        if (zul_slot_register(w.slot, w.destructor, w.phase, w.fiber) < 0) break;
    }
    if (done == std::size(wants)) return true;
    for (size_t i = 0; i < done; ++i) zul_slot_unregister(wants[i].slot);
    for (const Want &w : wants) w.slot->index = kUnregistered.index;
    return false;
}

bool slots_ready() { return zul_once_run(&g_slots_once, setup_slots, nullptr); }

// Reads both slots into the mirror; false when the slots are unusable.
bool sync_mirror(Mirror &m) {
    if (!slots_ready()) return false;
    m.redirect = static_cast<zul_error **>(zul_slot_get(&g_redirect_slot));
    m.last = static_cast<zul_error *>(zul_slot_get(&g_last_slot));
    // A registry that has been shut down answers every read from the slots.
    m.valid = g_last_slot.index != kUnregistered.index;
    return true;
}

// The slot in use: the redirect cell when one is set, else the fiber slot.
zul_error *load_last() {
    if constexpr (kMirror) {
        Mirror &m = mirror();
        if (m.valid || sync_mirror(m)) return m.redirect ? *m.redirect : m.last;
        return nullptr;
    }
    if (!slots_ready()) return nullptr;
    if (auto *cell = static_cast<zul_error **>(zul_slot_get(&g_redirect_slot))) return *cell;
    return static_cast<zul_error *>(zul_slot_get(&g_last_slot));
}

// Stores the record; on success hands back the previous one with its
// reference. When the slots are unusable nothing is stored.
struct Exchange {
    bool stored;
    zul_error *previous;
};

Exchange exchange_last(zul_error *error) {
    if (!slots_ready()) return {false, nullptr};
    if (auto *cell = static_cast<zul_error **>(zul_slot_get(&g_redirect_slot))) {
        zul_error *previous = *cell;
        *cell = error;
        return {true, previous};
    }
    zul_error *previous = static_cast<zul_error *>(zul_slot_get(&g_last_slot));
    if (!zul_slot_set(&g_last_slot, error)) {
        if constexpr (kMirror) mirror().valid = false; // the slots are gone (shut down)
        return {false, nullptr};
    }
    if constexpr (kMirror) {
        mirror().last = error;
        mirror().redirect = nullptr;
    }
    return {true, previous};
}

// Takes over a reference: stores it, or drops it when it cannot be kept.
void store_owned(zul_error *error) {
    Exchange x = exchange_last(error);
    zul_error_release(x.stored ? x.previous : error);
}

// ---- The hook ---------------------------------------------------------------

struct Hook {
    zul_spinlock lock;
    zul_error_hook function;
    void *context;
};
constinit Hook g_hook{};

void run_hook(zul_error *error) {
    zul_error_hook function = nullptr;
    void *context = nullptr;
    {
        SpinGuard guard(g_hook.lock);
        function = g_hook.function;
        context = g_hook.context;
    }
    if (!function || !error) return;
    const bool guarded = slots_ready();
    if (guarded && zul_slot_get(&g_hook_slot)) return; // never re-entered from within itself
    zul_error *kept = zul_error_retain(error);
    if (guarded) zul_slot_set(&g_hook_slot, reinterpret_cast<void *>(uintptr_t{1}));
    function(error, context);
    if (guarded) zul_slot_set(&g_hook_slot, nullptr);
    // Whatever the hook raised is discarded: the record it was shown returns.
    if (kept) store_owned(kept);
}

// ---- Creation ---------------------------------------------------------------

bool span_ok(zul_span s) { return s.data || s.len == 0; }

zul_span text_or_empty(const char *text) { return text ? zul_span{text, std::strlen(text)} : zul_span{"", 0}; }

// Builds a record in one block: header, the five texts, then (8-byte
// aligned) the numbers, led by their count, when there are any.
zul_error *create_record(const zul_error_info *info, const zul_error_origin *origin, const uint64_t *numbers,
                         size_t count) {
    if (!info || info->code < 1 || info->code > ZUL_INVARIANT ||
        (origin && (origin->first < 0 || origin->second < 0))) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    const zul_span no_origin{"", 0};
    const zul_span texts[5] = {info->domain, info->operation, info->message, info->detail,
                               origin ? origin->text : no_origin};
    size_t size = sizeof(zul_error);
    for (const zul_span &t : texts) {
        if (!span_ok(t)) {
            zul_raise_invalid_argument();
            return nullptr;
        }
        if (t.len > SIZE_MAX - 1 - size) {
            zul_raise_size_overflow();
            return nullptr;
        }
        size += t.len + 1;
    }
    const size_t texts_end = size;
    if (count) {
        // count is one of the runtime's own small constants
        const size_t tail = (count + 1) * sizeof(uint64_t) + alignof(uint64_t);
        if (tail > SIZE_MAX - size) {
            zul_raise_size_overflow();
            return nullptr;
        }
        size += tail;
    }
    auto *e = static_cast<zul_error *>(zul_malloc(size));
    if (!e) return nullptr;
    *e = zul_error{};
    e->refcount = 1;
    e->code = info->code;
    e->reason = info->reason;
    e->native = info->native;
    if (origin) {
        e->origin_first = origin->first;
        e->origin_second = origin->second;
    }
    if (info->cause) {
        e->cause = zul_error_retain(info->cause);
        if (!e->cause) {
            zul_free(e);
            zul_raise_state();
            return nullptr;
        }
    }
    char *storage = reinterpret_cast<char *>(e + 1);
    zul_span *fields[5] = {&e->domain, &e->operation, &e->message, &e->detail, &e->origin};
    for (size_t i = 0; i < 5; ++i) {
        if (texts[i].len) std::memcpy(storage, texts[i].data, texts[i].len);
        storage[texts[i].len] = '\0';
        *fields[i] = zul_span{storage, texts[i].len};
        storage += texts[i].len + 1;
    }
    if (count) {
        e->flags |= zul::detail::kErrorNumbers;
        char *tail = reinterpret_cast<char *>(e) + texts_end;
        tail += (alignof(uint64_t) - reinterpret_cast<uintptr_t>(tail) % alignof(uint64_t)) % alignof(uint64_t);
        const uint64_t n = count;
        std::memcpy(tail, &n, sizeof n);
        std::memcpy(tail + sizeof n, numbers, count * sizeof(uint64_t));
    }
    return e;
}

zul_error_info from_cinfo(const zul_error_cinfo &c) {
    zul_error_info info{};
    info.code = c.code;
    info.reason = c.reason;
    info.native = c.native;
    info.domain = text_or_empty(c.domain);
    info.operation = text_or_empty(c.operation);
    info.message = text_or_empty(c.message);
    info.detail = text_or_empty(c.detail);
    info.cause = c.cause;
    return info;
}

} // namespace

extern "C" {

const char *zul_version(void) { return "2.0.0-dev"; }

zul_error *zul_error_create_at(const zul_error_info *info, const zul_error_origin *origin) {
    return create_record(info, origin, nullptr, 0);
}

zul_error *zul_error_create(const zul_error_info *info) { return zul_error_create_at(info, nullptr); }

zul_error *zul_error_create_c_at(const zul_error_cinfo *info, const zul_error_origin *origin) {
    if (!info) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    const zul_error_info converted = from_cinfo(*info);
    return zul_error_create_at(&converted, origin);
}

zul_error *zul_error_create_c(const zul_error_cinfo *info) { return zul_error_create_c_at(info, nullptr); }

zul_error *zul_error_new_caused(zul_error *cause, zul_code code, const char *domain, uint32_t reason,
                                const char *message) {
    zul_error_cinfo info{};
    info.code = code;
    info.reason = reason;
    info.domain = domain;
    info.message = message;
    info.cause = cause;
    return zul_error_create_c(&info);
}

zul_error *zul_error_new(zul_code code, const char *domain, uint32_t reason, const char *message) {
    return zul_error_new_caused(nullptr, code, domain, reason, message);
}

zul_error *zul_error_retain(zul_error *error) {
    if (!error) return nullptr;
    if (error->flags & ZUL_ERROR_STATIC) return error;
    zul_gate_ticket ticket{};
    if (!zul_gate_enter(&ticket)) return nullptr;
    const int32_t count = zul_ref_increment(&error->refcount);
    if (!zul_gate_leave(&ticket)) std::abort();
    return count < 0 ? nullptr : error;
}

void zul_error_release(zul_error *error) {
    if (!error || (error->flags & ZUL_ERROR_STATIC)) return;
    zul_gate_ticket ticket{};
    if (!zul_gate_enter(&ticket)) std::abort();
    // Iterative, so a long cause chain cannot exhaust the stack.
    while (error && !(error->flags & ZUL_ERROR_STATIC)) {
        if (zul_ref_decrement(&error->refcount) != 0) break;
        zul_error *cause = error->cause;
        zul_free(error);
        error = cause;
    }
    if (!zul_gate_leave(&ticket)) std::abort();
}

zul_error *zul_last_error(void) { return load_last(); }

void zul_set_error(zul_error *error) {
    Exchange x = exchange_last(error);
    run_hook(error);
    if (!x.stored) zul_error_release(error); // errors are lost without slots
    zul_error_release(x.previous);
}

void zul_clear_error(void) { zul_set_error(nullptr); }

zul_error *zul_error_take(void) { return exchange_last(nullptr).previous; }

zul_error *zul_error_swap(zul_error *error) {
    Exchange x = exchange_last(error);
    if (!x.stored) zul_error_release(error);
    return x.previous;
}

void zul_reraise(zul_error *error) { zul_set_error(zul_error_retain(error)); }

zul_error **zul_error_redirect(zul_error **cell) {
    if (!slots_ready()) return nullptr;
    auto *previous = static_cast<zul_error **>(zul_slot_get(&g_redirect_slot));
    zul_slot_set(&g_redirect_slot, cell);
    if constexpr (kMirror) mirror().valid = false;
    return previous;
}

void zul_raise_info(const zul_error_cinfo *info) {
    if (zul_error *e = zul_error_create_c(info)) zul_set_error(e);
}

void zul_raise(zul_code code, const char *domain, uint32_t reason, const char *operation, const char *message,
               zul_error *cause) {
    zul_error_cinfo info{};
    info.code = code;
    info.reason = reason;
    info.domain = domain;
    info.operation = operation;
    info.message = message;
    info.cause = cause;
    zul_raise_info(&info);
}

void zul_raise_native(const char *domain, uint32_t reason, const char *operation, uint32_t native,
                      const char *message) {
    zul_error_cinfo info{};
    info.code = zul_native_to_code(native);
    info.reason = reason;
    info.native = native;
    info.domain = domain;
    info.operation = operation;
    info.message = message;
    zul_raise_info(&info);
}

void zul_raise_wrapped(zul_code code, const char *domain, uint32_t reason, const char *operation, const char *message) {
    zul_error *taken = zul_error_take();
    zul_raise(taken ? taken->code : code, domain, reason, operation, message, taken);
    if (taken && !zul_last_error()) zul_set_error(zul_error_retain(taken));
    zul_error_release(taken);
}

void zul_raise_new(zul_code code, const char *domain, uint32_t reason, const char *message) {
    if (zul_error *e = zul_error_new(code, domain, reason, message)) zul_set_error(e);
}

void zul_raise_code(zul_code code) {
    if (code == ZUL_OK) {
        zul_clear_error();
        return;
    }
    zul_set_error(code <= ZUL_INVARIANT ? static_record(code) : static_record(ZUL_INVALID_ARGUMENT));
}

void zul_raise_invalid_argument(void) { zul_set_error(static_record(ZUL_INVALID_ARGUMENT)); }
void zul_raise_type(void) { zul_set_error(static_record(ZUL_TYPE_MISMATCH)); }
void zul_raise_value(void) { zul_set_error(static_record(ZUL_INVALID_VALUE)); }
void zul_raise_index(void) { zul_set_error(static_record(ZUL_OUT_OF_RANGE)); }
void zul_raise_size_overflow(void) { zul_set_error(&g_static[kSizeOverflowIndex]); }
void zul_raise_state(void) { zul_set_error(static_record(ZUL_INVALID_STATE)); }
void zul_raise_no_memory(void) { zul_set_error(static_record(ZUL_NO_MEMORY)); }
void zul_raise_exists(void) { zul_set_error(static_record(ZUL_ALREADY_EXISTS)); }
void zul_raise_capacity(void) { zul_set_error(static_record(ZUL_NO_CAPACITY)); }
void zul_raise_timeout(void) { zul_set_error(static_record(ZUL_TIMED_OUT)); }
void zul_raise_cancelled(void) { zul_set_error(static_record(ZUL_CANCELLED)); }
void zul_raise_closed(void) { zul_set_error(static_record(ZUL_CLOSED)); }
void zul_raise_unsupported(void) { zul_set_error(static_record(ZUL_UNSUPPORTED)); }
void zul_raise_invariant(void) { zul_set_error(static_record(ZUL_INVARIANT)); }

zul_code zul_native_to_code(uint32_t native) {
    for (const NativeMapping &m : kNativeMap)
        if (m.native == native) return m.code;
    return ZUL_IO_FAILED;
}

char *zul_native_describe(uint32_t native) {
    // "Windows error 4294967295: TEXT"
    constexpr std::string_view kLead = "Windows error ";
    char digits[10];
    size_t count = 0;
    for (uint32_t n = native; n || count == 0; n /= 10) digits[count++] = static_cast<char>('0' + n % 10);
    char reason[512];
    const size_t reason_len = zul::detail::prim::native_error_text(native, reason, sizeof reason);
    auto *text = static_cast<char *>(zul_malloc(kLead.size() + count + 2 + reason_len + 1));
    if (!text) return nullptr;
    char *out = text;
    std::memcpy(out, kLead.data(), kLead.size());
    out += kLead.size();
    while (count) *out++ = digits[--count];
    if (reason_len) {
        std::memcpy(out, ": ", 2);
        std::memcpy(out + 2, reason, reason_len);
        out += 2 + reason_len;
    }
    *out = '\0';
    return text;
}

char *zul_error_describe(const zul_error *error) {
    const zul_span message = zul_error_message_span(error);
    const zul_error *caused = error;
    while (caused && caused->native == 0) caused = caused->cause;
    if (!caused) return zul_strndup(message.data, message.len);
    char *reason = zul_native_describe(caused->native);
    if (!reason) return nullptr;
    const zul_span parts[] = {message, {" (", 2}, zul_span_from_cstr(reason), {")", 1}};
    char *text = zul_span_join(zul_span{"", 0}, parts, std::size(parts));
    zul_free(reason);
    return text;
}

zul_code zul_error_code(const zul_error *e) { return e ? e->code : zul_code{ZUL_OK}; }
uint32_t zul_error_reason(const zul_error *e) { return e ? e->reason : 0; }
uint32_t zul_error_native(const zul_error *e) { return e ? e->native : 0; }
const char *zul_error_domain(const zul_error *e) { return e ? e->domain.data : ""; }
const char *zul_error_operation(const zul_error *e) { return e ? e->operation.data : ""; }
const char *zul_error_message(const zul_error *e) { return e ? e->message.data : ""; }
const char *zul_error_detail(const zul_error *e) { return e ? e->detail.data : ""; }
const char *zul_error_origin_text(const zul_error *e) { return e ? e->origin.data : ""; }
zul_span zul_error_domain_span(const zul_error *e) { return e ? e->domain : zul_span{"", 0}; }
zul_span zul_error_operation_span(const zul_error *e) { return e ? e->operation : zul_span{"", 0}; }
zul_span zul_error_message_span(const zul_error *e) { return e ? e->message : zul_span{"", 0}; }
zul_span zul_error_detail_span(const zul_error *e) { return e ? e->detail : zul_span{"", 0}; }
zul_span zul_error_origin_span(const zul_error *e) { return e ? e->origin : zul_span{"", 0}; }
int32_t zul_error_origin_first(const zul_error *e) { return e ? e->origin_first : 0; }
int32_t zul_error_origin_second(const zul_error *e) { return e ? e->origin_second : 0; }
zul_error *zul_error_cause(const zul_error *e) { return e ? e->cause : nullptr; }

zul_error *zul_error_find_code(zul_error *e, zul_code code) {
    for (; e; e = e->cause)
        if (e->code == code) return e;
    return nullptr;
}

zul_error *zul_error_find(zul_error *e, const char *domain, uint32_t reason) {
    if (!domain) return nullptr;
    const size_t len = std::strlen(domain);
    for (; e; e = e->cause)
        if (e->reason == reason && e->domain.len == len && std::memcmp(e->domain.data, domain, len) == 0) return e;
    return nullptr;
}

void zul_set_error_hook(zul_error_hook hook, void *context) {
    SpinGuard guard(g_hook.lock);
    g_hook.function = hook;
    g_hook.context = hook ? context : nullptr;
}

} // extern "C"

namespace zul::detail {

void raise_with_numbers(const zul_error_cinfo &info, const uint64_t *numbers, size_t count) {
    const zul_error_info converted = from_cinfo(info);
    if (zul_error *e = create_record(&converted, nullptr, numbers, count)) zul_set_error(e);
}

const uint64_t *error_numbers(const zul_error *error, size_t *count) {
    *count = 0;
    if (!error || !(error->flags & kErrorNumbers)) return nullptr;
    // The numbers follow the last text, the origin, at the next 8-byte boundary.
    const char *tail = error->origin.data + error->origin.len + 1;
    tail += (alignof(uint64_t) - reinterpret_cast<uintptr_t>(tail) % alignof(uint64_t)) % alignof(uint64_t);
    const auto *numbers = reinterpret_cast<const uint64_t *>(tail);
    *count = static_cast<size_t>(numbers[0]);
    return numbers + 1;
}

} // namespace zul::detail
