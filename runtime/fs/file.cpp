// The file interface: option validation, the checks in front of every backend
// slot, full transfers, caller backends, close, whole-file reading, and the
// test of a refusal by another user of the file.
#include <cstring>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>

#include "core/internal.h"
#include "file_internal.h"

namespace zul::detail {

// Puts one set of checks in front of a table of backend functions, so a transfer reaches its slot
// after the file, the access mode and the declared capability have been tested. The single
// transfers make one backend call each; the full variants loop over them until the length is done,
// an error comes or no progress is made. Whole-file reading sits on top and uses the size query,
// the sequential read and the close. Byte counts are zeroed before the checks, so a refused
// transfer reports 0.
void file_raise(zul_code code, uint32_t reason, const char *operation, const char *message) {
    raise_in("zul.file", code, reason, operation, message);
}

void file_raise_native(uint32_t reason, const char *operation, uint32_t native, const char *message, const char *detail,
                       zul_error *cause) {
    zul_error_cinfo info = describe("zul.file", zul_native_to_code(native), reason, operation, message, detail, native);
    info.cause = cause;
    zul_raise_info(&info);
}

// Flags must fit in nine bits and ask for reading or writing. Creating, truncating, appending,
// exclusive creation and write-through need write access as well, so CREATE with READ alone fails
// while CREATE with WRITE passes. EXCLUSIVE also needs CREATE, and APPEND cannot be combined with
// OVERLAPPED.
bool file_options_valid(const zul_file_options &o) {
    const uint32_t f = o.flags;
    constexpr uint32_t kNeedWrite =
        ZUL_FILE_CREATE | ZUL_FILE_TRUNCATE | ZUL_FILE_APPEND | ZUL_FILE_EXCLUSIVE | ZUL_FILE_WRITE_THROUGH;
    return f <= 0x1ff && (f & (ZUL_FILE_READ | ZUL_FILE_WRITE)) && (!(f & kNeedWrite) || (f & ZUL_FILE_WRITE)) &&
           (!(f & ZUL_FILE_EXCLUSIVE) || (f & ZUL_FILE_CREATE)) &&
           !((f & ZUL_FILE_APPEND) && (f & ZUL_FILE_OVERLAPPED)) && o.mode <= 07777 && o.share <= kShareAll;
}

} // namespace zul::detail

using zul::detail::file_raise;
using zul::detail::KeepError;
using zul::detail::kShareAll;

namespace {

// One bit for each of the eleven entries in the slots array of zul_file_from_backend, including
// the reserved one. A new slot needs a new bit here.
constexpr uint64_t kAllCapabilities = 0x7ff;
// Cap for one positional call. A longer request is shortened, not refused, so callers must look at
// the count or use the full variants.
constexpr size_t kMaxPositional = 0x7fffffff;
constexpr uint64_t kMaxOffset = 0x7fffffffffffffffull;

// The values are the open flags themselves, so check_access can mask them against file->flags.
enum class Access : uint32_t { none = 0, read = ZUL_FILE_READ, write = ZUL_FILE_WRITE };

// What each byte operation needs and says when its backend lacks it.
struct Op {
    Access access;
    uint64_t capability;
    uint32_t reason;
    const char *operation;
    const char *unsupported;
};

constexpr Op kRead{Access::read, ZUL_FILE_CAN_READ, ZUL_FILE_R_READ, "read",
                   "the file backend does not support sequential reads"};
constexpr Op kWrite{Access::write, ZUL_FILE_CAN_WRITE, ZUL_FILE_R_WRITE, "write",
                    "the file backend does not support sequential writes"};
constexpr Op kReadAt{Access::read, ZUL_FILE_CAN_READ_AT, ZUL_FILE_R_READ, "read-at",
                     "the file backend does not support positional reads"};
constexpr Op kWriteAt{Access::write, ZUL_FILE_CAN_WRITE_AT, ZUL_FILE_R_WRITE, "write-at",
                      "the file backend does not support positional writes"};
constexpr Op kSeek{Access::none, ZUL_FILE_CAN_SEEK, ZUL_FILE_R_POSITION, "seek",
                   "the file backend does not support a shared cursor"};
constexpr Op kStat{Access::none, ZUL_FILE_CAN_STAT, ZUL_FILE_R_STAT, "stat",
                   "the file backend does not expose metadata"};
constexpr Op kResize{Access::write, ZUL_FILE_CAN_RESIZE, ZUL_FILE_R_RESIZE, "resize",
                     "the file backend does not support resize"};
constexpr Op kFlush{Access::write, ZUL_FILE_CAN_FLUSH, ZUL_FILE_R_FLUSH, "flush",
                    "the file backend does not support flush"};
constexpr Op kNative{Access::none, ZUL_FILE_CAN_NATIVE_HANDLE, ZUL_FILE_R_OPEN, "native-handle",
                     "the file backend does not expose a native handle"};
constexpr Op kControl{Access::none, ZUL_FILE_CAN_CONTROL_HANDLE, ZUL_FILE_R_CONTROL, "control-native",
                      "the file backend does not expose a native control handle"};

// Step 2 of the checks: the file and the access it was opened with.
bool check_access(const zul_file *file, Access access) {
    if (!file) {
        zul_raise_invalid_argument();
        return false;
    }
    if (access == Access::none) return true;
    // Overlapped files are refused here for reading and writing, so resize and flush fail on them
    // too, while seek, stat and the handle getters pass with Access::none.
    if ((file->flags & static_cast<uint32_t>(access)) == 0 || (file->flags & ZUL_FILE_OVERLAPPED)) {
        zul_raise_state();
        return false;
    }
    return true;
}

bool check_capability(const zul_file *file, const Op &op) {
    if (file->capabilities & op.capability) return true;
    file_raise(ZUL_UNSUPPORTED, op.reason, op.operation, op.unsupported);
    return false;
}

// Steps 1 to 3 for a transfer; the caller handles a length of 0 (step 4).
bool check_transfer(const zul_file *file, const void *buffer, size_t length, const Op &op) {
    if (!buffer && length) {
        zul_raise_invalid_argument();
        return false;
    }
    return check_access(file, op.access) && check_capability(file, op);
}

// Full transfers check the arguments and the access up front; the single
// transfers they loop over check the rest.
bool check_full(const zul_file *file, const void *buffer, size_t length, Access access) {
    if (!buffer && length) {
        zul_raise_invalid_argument();
        return false;
    }
    return check_access(file, access);
}

bool positional_write_allowed(const zul_file *file) {
    if (file->flags & ZUL_FILE_APPEND) {
        zul_raise_state();
        return false;
    }
    return true;
}

bool range_ok(uint64_t offset, size_t length) {
    // Tests the last byte, offset + length - 1, rearranged so that nothing can wrap. At offset
    // kMaxOffset a length of 1 passes (0 <= 0) and a length of 2 fails (1 <= 0).
    if (offset <= kMaxOffset && (length == 0 || length - 1 <= kMaxOffset - offset)) return true;
    file_raise(ZUL_OUT_OF_RANGE, ZUL_FILE_R_POSITION, "offset",
               "the absolute file range is outside the supported range");
    return false;
}

template <typename T> void set_zero(T *out) {
    if (out) *out = 0;
}

} // namespace

extern "C" {

void zul_file_options_init(zul_file_options *options) {
    if (!options) {
        zul_raise_invalid_argument();
        return;
    }
    *options = zul_file_options{ZUL_FILE_READ, 0666, kShareAll};
}

zul_file *zul_file_open(const char *path, uint32_t flags) {
    const zul_file_options options{flags, 0666, kShareAll};
    return zul_file_open_ex(path, &options);
}

zul_file *zul_file_from_handle(zul_handle handle, uint32_t flags) {
    return zul_file_from_handles(handle, ZUL_INVALID_HANDLE, flags);
}

zul_file *zul_file_from_backend(const zul_file_backend *backend, void *context, uint32_t flags) {
    // The size is compared before another field is read, since a table of another layout can have
    // its fields elsewhere.
    if (!backend || backend->size != sizeof(zul_file_backend)) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    const void *slots[] = {
        reinterpret_cast<const void *>(backend->read),          reinterpret_cast<const void *>(backend->write),
        reinterpret_cast<const void *>(backend->read_at),       reinterpret_cast<const void *>(backend->write_at),
        reinterpret_cast<const void *>(backend->seek),          reinterpret_cast<const void *>(backend->stat),
        reinterpret_cast<const void *>(backend->resize),        reinterpret_cast<const void *>(backend->flush),
        reinterpret_cast<const void *>(backend->native_handle), reinterpret_cast<const void *>(backend->control_handle),
        reinterpret_cast<const void *>(backend->reserved),
    };
    bool valid = backend->version == ZUL_FILE_BACKEND_VERSION && backend->capabilities <= kAllCapabilities &&
                 backend->close && context;
    // Bit i must be set exactly when slot i is filled, so the array order has to follow the order
    // of the capability bits. Capabilities 0x5 need read (0) and read_at (2) present and the other
    // nine slots null.
    for (size_t i = 0; valid && i < std::size(slots); ++i)
        valid = ((backend->capabilities >> i) & 1u) == (slots[i] != nullptr);
    if (!valid) {
        // The file owns the context from the moment it is offered.
        if (context && backend->close) backend->close(context);
        zul_raise_invalid_argument();
        return nullptr;
    }
    auto *file = static_cast<zul_file *>(zul_calloc(1, sizeof(zul_file)));
    if (!file) {
        KeepError keep; // the caller sees the allocation failure, not the close
        backend->close(context);
        return nullptr;
    }
    // The table is kept by pointer, not copied, so it must outlive the file.
    file->backend = backend;
    file->context = context;
    file->flags = flags;
    file->capabilities = backend->capabilities;
    return file;
}

// One hook per file: a second call raises a state error and leaves the first in place. Null data
// is refused as well as a null hook.
bool zul_file_set_close_hook(zul_file *file, void *data, void (*hook)(void *)) {
    if (!file || !data || !hook) {
        zul_raise_invalid_argument();
        return false;
    }
    if (file->hook) {
        zul_raise_state();
        return false;
    }
    file->hook_data = data;
    file->hook = hook;
    return true;
}

uint32_t zul_file_flags(const zul_file *file) {
    if (!file) {
        zul_raise_invalid_argument();
        return 0;
    }
    return file->flags;
}

bool zul_file_close(zul_file *file) {
    if (!file) {
        zul_raise_invalid_argument();
        return false;
    }
    const bool closed = file->backend->close(file->context);
    // The hook is copied out before the file is freed and runs last, so it must not use the file.
    // It runs even when the backend's close fails, and the file is gone in that case too, so a
    // failed close cannot be retried.
    void *data = file->hook_data;
    void (*hook)(void *) = file->hook;
    zul_free(file);
    if (hook) hook(data);
    return closed;
}

bool zul_file_read(zul_file *file, void *buffer, size_t length, size_t *count) {
    set_zero(count);
    if (!check_transfer(file, buffer, length, kRead)) return false;
    // An empty request succeeds without reaching the backend. True with a count of 0 for a
    // non-empty request is therefore what the loops below take as the end of the file.
    if (length == 0) return true;
    // A local count lets the caller pass null and still gives the backend a place to write. It is
    // passed on even when the backend fails, since some bytes may have moved.
    size_t done = 0;
    const bool ok = file->backend->read(file->context, buffer, length, &done);
    if (count) *count = done;
    return ok;
}

bool zul_file_write(zul_file *file, const void *buffer, size_t length, size_t *count) {
    set_zero(count);
    if (!check_transfer(file, buffer, length, kWrite)) return false;
    if (length == 0) return true;
    size_t done = 0;
    const bool ok = file->backend->write(file->context, buffer, length, &done);
    if (count) *count = done;
    return ok;
}

bool zul_file_read_at(zul_file *file, uint64_t offset, void *buffer, size_t length, size_t *count) {
    set_zero(count);
    if (!check_transfer(file, buffer, length, kReadAt)) return false;
    if (length == 0) return true;
    // Shortened before the range check, so the check covers the bytes of this call alone. A
    // request of 0x80000000 bytes asks the backend for 0x7fffffff and leaves at least one byte for
    // a further call.
    if (length > kMaxPositional) length = kMaxPositional;
    if (!range_ok(offset, length)) return false;
    size_t done = 0;
    const bool ok = file->backend->read_at(file->context, offset, buffer, length, &done);
    if (count) *count = done;
    return ok;
}

bool zul_file_write_at(zul_file *file, uint64_t offset, const void *buffer, size_t length, size_t *count) {
    set_zero(count);
    // The append check comes before the length test, so an append file is refused even for an
    // empty write.
    if (!check_transfer(file, buffer, length, kWriteAt) || !positional_write_allowed(file)) return false;
    if (length == 0) return true;
    if (length > kMaxPositional) length = kMaxPositional;
    if (!range_ok(offset, length)) return false;
    size_t done = 0;
    const bool ok = file->backend->write_at(file->context, offset, buffer, length, &done);
    if (count) *count = done;
    return ok;
}

bool zul_file_read_full(zul_file *file, void *buffer, size_t length, size_t *total) {
    set_zero(total);
    if (!check_full(file, buffer, length, Access::read)) return false;
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    // A short read is not a failure; the loop goes on from done. With length 10 and reads of 6 and
    // 4 bytes, total goes 6, 10; if the second read gives 0 bytes, the call fails with total at 6.
    while (done < length) {
        size_t got = 0;
        const bool ok = zul_file_read(file, bytes + done, length - done, &got);
        done += got;
        if (total) *total = done;
        if (!ok) return false;
        if (got == 0) {
            file_raise(ZUL_IO_FAILED, ZUL_FILE_R_ENDED_EARLY, "read-full",
                       "the file ended before the requested bytes were read");
            return false;
        }
    }
    return true;
}

bool zul_file_write_full(zul_file *file, const void *buffer, size_t length, size_t *total) {
    set_zero(total);
    if (!check_full(file, buffer, length, Access::write)) return false;
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        size_t put = 0;
        const bool ok = zul_file_write(file, bytes + done, length - done, &put);
        done += put;
        if (total) *total = done;
        if (!ok) return false;
        if (put == 0) {
            file_raise(ZUL_IO_FAILED, ZUL_FILE_R_WRITE, "write-full", "the file made no write progress");
            return false;
        }
    }
    return true;
}

bool zul_file_read_at_full(zul_file *file, uint64_t offset, void *buffer, size_t length, size_t *total) {
    set_zero(total);
    if (!check_full(file, buffer, length, Access::read)) return false;
    // The whole range is checked before the first byte moves. The single reads check just their
    // own shortened part, so a range that runs out of bounds could otherwise fail half-way.
    if (length && !range_ok(offset, length)) return false;
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        size_t got = 0;
        const bool ok = zul_file_read_at(file, offset + done, bytes + done, length - done, &got);
        done += got;
        if (total) *total = done;
        if (!ok) return false;
        if (got == 0) {
            file_raise(ZUL_IO_FAILED, ZUL_FILE_R_ENDED_EARLY, "read-at-full",
                       "the file ended before the requested bytes were read");
            return false;
        }
    }
    return true;
}

bool zul_file_write_at_full(zul_file *file, uint64_t offset, const void *buffer, size_t length, size_t *total) {
    set_zero(total);
    if (!check_full(file, buffer, length, Access::write)) return false;
    // Tested here as well as in zul_file_write_at, so that an append file is refused for a length
    // of 0 too, when the loop does not run.
    if (!positional_write_allowed(file)) return false;
    if (length && !range_ok(offset, length)) return false;
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        size_t put = 0;
        const bool ok = zul_file_write_at(file, offset + done, bytes + done, length - done, &put);
        done += put;
        if (total) *total = done;
        if (!ok) return false;
        if (put == 0) {
            file_raise(ZUL_IO_FAILED, ZUL_FILE_R_WRITE, "write-at-full", "the file made no positional write progress");
            return false;
        }
    }
    return true;
}

bool zul_file_seek(zul_file *file, int64_t offset, uint32_t origin, uint64_t *position) {
    set_zero(position);
    if (!check_access(file, Access::none)) return false;
    if (origin > ZUL_SEEK_END) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!check_capability(file, kSeek)) return false;
    uint64_t at = 0;
    if (!file->backend->seek(file->context, offset, origin, &at)) return false;
    if (position) *position = at;
    return true;
}

bool zul_file_tell(zul_file *file, uint64_t *position) {
    if (!position) {
        zul_raise_invalid_argument();
        return false;
    }
    return zul_file_seek(file, 0, ZUL_SEEK_CUR, position);
}

bool zul_file_stat(zul_file *file, zul_file_metadata *metadata) {
    if (!metadata || !check_access(file, Access::none)) {
        if (!metadata) zul_raise_invalid_argument();
        return false;
    }
    if (!check_capability(file, kStat)) return false;
    // Filled locally and copied on success, so a failed call leaves the caller's metadata as it
    // was.
    zul_file_metadata m{};
    if (!file->backend->stat(file->context, &m)) return false;
    *metadata = m;
    return true;
}

bool zul_file_size(zul_file *file, uint64_t *size) {
    set_zero(size);
    if (!size) {
        zul_raise_invalid_argument();
        return false;
    }
    // file_native_size gets the first try; when it returns false, the size comes from the stat
    // slot, which must mark it valid with ZUL_FILE_HAS_SIZE.
    if (zul::detail::file_native_size(file, size)) return true;
    zul_file_metadata m{};
    if (!zul_file_stat(file, &m)) return false;
    if (!(m.valid & ZUL_FILE_HAS_SIZE)) {
        file_raise(ZUL_UNSUPPORTED, ZUL_FILE_R_STAT, "size", "the file object does not expose a byte size");
        return false;
    }
    *size = m.size;
    return true;
}

bool zul_file_resize(zul_file *file, uint64_t size) {
    if (!check_access(file, Access::write) || !check_capability(file, kResize)) return false;
    if (file->flags & ZUL_FILE_APPEND) {
        file_raise(ZUL_INVALID_STATE, ZUL_FILE_R_RESIZE, "resize", "an append-only file cannot be resized");
        return false;
    }
    if (size > kMaxOffset) {
        file_raise(ZUL_OUT_OF_RANGE, ZUL_FILE_R_RESIZE, "resize",
                   "the requested file size is outside the supported range");
        return false;
    }
    return file->backend->resize(file->context, size);
}

bool zul_file_flush(zul_file *file) {
    return check_access(file, Access::write) && check_capability(file, kFlush) && file->backend->flush(file->context);
}

zul_handle zul_file_native_handle(zul_file *file) {
    if (!check_access(file, Access::none) || !check_capability(file, kNative)) return ZUL_INVALID_HANDLE;
    return file->backend->native_handle(file->context);
}

zul_handle zul_file_control_handle(zul_file *file) {
    if (!check_access(file, Access::none) || !check_capability(file, kControl)) return ZUL_INVALID_HANDLE;
    return file->backend->control_handle(file->context);
}

} // extern "C"

// ---- Whole-file reading ------------------------------------------------------

namespace {

// One below the maximum, so that where size_t has 64 bits a capacity at this limit still has room
// for the extra terminator byte without wrapping to 0.
constexpr uint64_t kNoLimit = UINT64_MAX - 1;

void raise_limit() {
    file_raise(ZUL_OUT_OF_RANGE, ZUL_FILE_R_LIMIT, "read-all", "the file exceeds the configured read limit");
}

// Closes the file on a failure path without losing the failure.
void *abandon(zul_file *file, void *buffer) {
    zul_free(buffer);
    // Keeps the error that led here while the close runs, as the close may raise its own.
    KeepError keep;
    zul_file_close(file);
    return nullptr;
}

} // namespace

namespace zul::detail {

// Takes over the file and closes it on success and on failure, so callers must not use it
// afterwards. The buffer returned belongs to the caller and holds a zero byte after the data that
// size does not count.
void *file_read_all_from(zul_file *file, uint64_t limit, size_t *size) {
    set_zero(size);
    uint64_t reported = 0;
    if (!zul_file_size(file, &reported)) return abandon(file, nullptr);
    if (limit > kNoLimit) limit = kNoLimit;
    if (reported > limit) {
        raise_limit();
        return abandon(file, nullptr);
    }
    if (reported > SIZE_MAX - 1) {
        zul_raise_size_overflow();
        return abandon(file, nullptr);
    }
    // Trust the reported size for the first allocation only; read to the
    // real end of the data.
    size_t capacity = static_cast<size_t>(reported);
    auto *buffer = static_cast<char *>(zul_malloc(capacity + 1));
    if (!buffer) return abandon(file, nullptr);
    size_t length = 0;
    for (;;) {
        while (length < capacity) {
            size_t got = 0;
            if (!zul_file_read(file, buffer + length, capacity - length, &got)) return abandon(file, buffer);
            if (got == 0) break;
            length += got;
        }
        if (length < capacity) break; // shorter than reported
        // A full buffer does not prove the end, so one more byte is asked for. A file with a
        // correct size ends here without a second allocation; an empty one arrives with capacity 0
        // and returns just the terminator.
        char probe = 0;
        size_t got = 0;
        if (!zul_file_read(file, &probe, 1, &got)) return abandon(file, buffer);
        if (got == 0) break; // ended exactly at the capacity
        if (length + 1 > limit) {
            raise_limit();
            return abandon(file, buffer);
        }
        // Doubles the size but stops at limit, and starts from 1 because doubling 0 gives no room.
        // From 1000 bytes a limit of 3000 gives 2000, while a limit of 1500 gives 1500, as 1000 >
        // 750.
        const uint64_t base = length ? length : 1;
        const uint64_t next = base > limit / 2 ? limit : base * 2;
        if (next > SIZE_MAX - 1) {
            zul_raise_size_overflow();
            return abandon(file, buffer);
        }
        auto *grown = static_cast<char *>(zul_realloc(buffer, static_cast<size_t>(next) + 1));
        if (!grown) return abandon(file, buffer);
        buffer = grown;
        capacity = static_cast<size_t>(next);
        buffer[length++] = probe;
    }
    // A failed close discards data that was read in full, so a non-null result also means the
    // close succeeded.
    if (!zul_file_close(file)) {
        zul_free(buffer);
        return nullptr;
    }
    buffer[length] = '\0';
    if (size) *size = length;
    return buffer;
}

} // namespace zul::detail

extern "C" {

void *zul_file_read_all(const char *path, uint64_t limit, size_t *size) {
    // Cleared here as well because a failed open returns before file_read_all_from can do it.
    set_zero(size);
    zul_file *file = zul::detail::file_open_reading(path, ZUL_FILE_READ);
    if (!file) return nullptr;
    return zul::detail::file_read_all_from(file, limit, size);
}

void *zul_file_read_all_unlimited(const char *path, size_t *size) { return zul_file_read_all(path, kNoLimit, size); }

// Here, beside the whole-file reading that a reader of a published file
// retries with it, rather than with the path operations, which would bring
// their Windows calls into every program that only reads.
bool zul_file_error_in_use(const zul_error *error) {
    const zul_code code = zul_error_code(error);
    return code == ZUL_ACCESS_DENIED || code == ZUL_NO_CAPACITY;
}

} // extern "C"
