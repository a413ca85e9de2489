// The native Windows file backend: one file handle (two in append mode), its
// slim reader/writer lock, and opening by UTF-8 path.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>
#include <zul/unicode.h>

#include "core/win_codes.h"
#include "file_calls_win.h"
#include "file_internal.h"

using zul::detail::file_raise_native;

// The share bits go to CreateFileW as they are, and portable code reads the
// attribute bits that the metadata carries.
static_assert(ZUL_FILE_SHARE_READ == FILE_SHARE_READ && ZUL_FILE_SHARE_WRITE == FILE_SHARE_WRITE &&
              ZUL_FILE_SHARE_DELETE == FILE_SHARE_DELETE);
static_assert(zul::detail::win::kAttributeReadOnly == FILE_ATTRIBUTE_READONLY &&
              zul::detail::win::kAttributeHidden == FILE_ATTRIBUTE_HIDDEN &&
              zul::detail::win::kAttributeSystem == FILE_ATTRIBUTE_SYSTEM &&
              zul::detail::win::kAttributeNotContentIndexed == FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);

namespace {

constexpr uint64_t kNativeCapabilities = 0x3ff;
// FILE_APPEND_DATA is granted without FILE_WRITE_DATA, the combination that makes the system put
// writes at the end of the file. SYNCHRONIZE lets synchronous calls wait on the handle.
constexpr DWORD kAppendAccess = SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_APPEND_DATA;

struct Native {
    HANDLE primary;   // all I/O
    HANDLE secondary; // the unrestricted handle in append mode, else invalid
    SRWLOCK lock;
};

// The native context lives in the same block, right behind the file.
struct NativeFile {
    // First member, so the zul_file pointer given to callers is also the address of the whole
    // zul_calloc block.
    zul_file file;
    Native native;
};

// Holds the file's lock for one scope. SRW locks are not recursive, so code holding a guard must
// not call another function here that takes one on the same file; move_to takes none for this
// reason.
class Locked {
  public:
    explicit Locked(Native *n) : lock_(&n->lock) { AcquireSRWLockExclusive(lock_); }
    ~Locked() { ReleaseSRWLockExclusive(lock_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    SRWLOCK *lock_;
};

Native *native(void *context) { return static_cast<Native *>(context); }

// ReadFile and WriteFile take 32-bit lengths. A longer request is shortened, not refused, and the
// caller sees a short count: with MAXDWORD, a 5 GiB read asks for 4294967295 bytes.
DWORD cut32(size_t length, DWORD max) { return length > max ? max : static_cast<DWORD>(length); }

// Takes no lock and raises nothing: the callers hold the guard and read GetLastError themselves
// when it returns false. A zero offset from FILE_CURRENT just reports the cursor through at.
bool move_to(HANDLE h, int64_t offset, DWORD origin, uint64_t *at) {
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER now{};
    if (!SetFilePointerEx(h, distance, &now, origin)) return false;
    if (at) *at = static_cast<uint64_t>(now.QuadPart);
    return true;
}

bool native_read(void *context, void *buffer, size_t length, size_t *count) {
    Native *n = native(context);
    DWORD got = 0;
    BOOL ok;
    DWORD error = 0;
    {
        Locked guard(n);
        ok = ReadFile(n->primary, buffer, cut32(length, MAXDWORD), &got, nullptr);
        // The code is copied before the guard is released, since later calls on this thread may
        // overwrite it. The error is then raised with the lock already free.
        if (!ok) error = GetLastError();
    }
    if (!ok) {
        // End of data on a file or a pipe whose writer is gone.
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return true;
        file_raise_native(ZUL_FILE_R_READ, "read", error, "failed to read the file");
        return false;
    }
    *count = got;
    return true;
}

bool native_write(void *context, const void *buffer, size_t length, size_t *count) {
    Native *n = native(context);
    DWORD put = 0;
    BOOL ok;
    DWORD error = 0;
    {
        Locked guard(n);
        ok = WriteFile(n->primary, buffer, cut32(length, MAXDWORD), &put, nullptr);
        if (!ok) error = GetLastError();
    }
    *count = put;
    // The count is stored before this test, so it is set on failure as well as on success.
    if (!ok) file_raise_native(ZUL_FILE_R_WRITE, "write", error, "failed to write the file");
    return ok != 0;
}

// Positional transfers on a handle without overlapped I/O: save the shared
// cursor, move, transfer, move back, all under the lock, so no other
// operation on this file ever sees the cursor moved.
struct PositionalNames {
    const char *position_op, *transfer_op, *restore_op;
    const char *transfer_message, *restore_message;
    uint32_t transfer_reason;
    // True for reads, where ERROR_HANDLE_EOF means that the offset lies at or past the end and the
    // call succeeds with the count it has. For writes the same code is a failure.
    bool end_is_data;
};

// Shared body of read-at and write-at; transfer does the actual call and leaves GetLastError set
// on failure. For a 10-byte file with its cursor at 2, reading 100 bytes at offset 4 saves 2,
// moves to 4, gets 6 bytes, moves back to 2 and reports 6.
template <typename Transfer>
bool positional(void *context, uint64_t offset, size_t length, size_t *count, const PositionalNames &names,
                Transfer transfer) {
    Native *n = native(context);
    DWORD done = 0;
    DWORD transfer_error = 0;
    DWORD restore_error = 0;
    {
        Locked guard(n);
        uint64_t saved = 0;
        // If the cursor cannot be saved, nothing has been moved or transferred yet, so returning
        // here needs no restore.
        if (!move_to(n->primary, 0, FILE_CURRENT, &saved)) {
            const DWORD error = GetLastError();
            file_raise_native(ZUL_FILE_R_POSITION, names.position_op, error, "failed to save the shared file position");
            return false;
        }
        // The short circuit skips the transfer when the move fails, so data never goes to the
        // wrong offset; done stays 0 and GetLastError belongs to whichever call failed.
        if (!move_to(n->primary, static_cast<int64_t>(offset), FILE_BEGIN, nullptr) ||
            !transfer(n->primary, cut32(length, 0x7fffffffu), &done))
            transfer_error = GetLastError();
        // Runs after a failed transfer too, or later sequential calls would continue from the
        // wrong place. Its error has its own variable so that it cannot replace the transfer's.
        if (!move_to(n->primary, static_cast<int64_t>(saved), FILE_BEGIN, nullptr)) restore_error = GetLastError();
    }
    *count = done;
    if (transfer_error && !(names.end_is_data && transfer_error == ERROR_HANDLE_EOF)) {
        file_raise_native(names.transfer_reason, names.transfer_op, transfer_error, names.transfer_message);
        return false;
    }
    // Reached only when the transfer itself went through. The call still fails, but the count
    // already says how many bytes were moved.
    if (restore_error) {
        file_raise_native(ZUL_FILE_R_POSITION, names.restore_op, restore_error, names.restore_message);
        return false;
    }
    return true;
}

constexpr PositionalNames kReadAtNames{"read-at-position",
                                       "read-at",
                                       "read-at-restore",
                                       "failed to read the file at the requested offset",
                                       "the data was read but the shared file position could not be restored",
                                       ZUL_FILE_R_READ,
                                       true};
constexpr PositionalNames kWriteAtNames{"write-at-position",
                                        "write-at",
                                        "write-at-restore",
                                        "failed to write the file at the requested offset",
                                        "the data was written but the shared file position could not be restored",
                                        ZUL_FILE_R_WRITE,
                                        false};

// ReadFile gets no OVERLAPPED structure, so it reads at the shared cursor, which positional has
// just moved to offset. The lambda's n is the length already cut to 32 bits, not the caller's
// length.
bool native_read_at(void *context, uint64_t offset, void *buffer, size_t length, size_t *count) {
    return positional(context, offset, length, count, kReadAtNames,
                      [&](HANDLE h, DWORD n, DWORD *done) { return ReadFile(h, buffer, n, done, nullptr) != 0; });
}

bool native_write_at(void *context, uint64_t offset, const void *buffer, size_t length, size_t *count) {
    return positional(context, offset, length, count, kWriteAtNames,
                      [&](HANDLE h, DWORD n, DWORD *done) { return WriteFile(h, buffer, n, done, nullptr) != 0; });
}

bool native_seek(void *context, int64_t offset, uint32_t origin, uint64_t *position) {
    Native *n = native(context);
    // An origin that is neither ZUL_SEEK_SET nor ZUL_SEEK_CUR is taken as the end of the file.
    const DWORD how = origin == ZUL_SEEK_SET ? FILE_BEGIN : origin == ZUL_SEEK_CUR ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER now{};
    BOOL ok;
    DWORD error = 0;
    {
        // Without the lock, a seek from the current position could start from the temporary cursor
        // of a positional transfer, and that transfer's restore would then undo the seek.
        Locked guard(n);
        ok = SetFilePointerEx(n->primary, distance, &now, how);
        if (!ok) error = GetLastError();
    }
    if (!ok) {
        file_raise_native(ZUL_FILE_R_POSITION, "seek", error, "failed to move the file position");
        return false;
    }
    // Keeps a negative result out of the unsigned position: cast as it is, -1 would be reported as
    // 18446744073709551615.
    if (now.QuadPart < 0) {
        zul::detail::file_raise(ZUL_OUT_OF_RANGE, ZUL_FILE_R_POSITION, "seek",
                                "the resulting file position is negative");
        return false;
    }
    *position = static_cast<uint64_t>(now.QuadPart);
    return true;
}

// Takes no lock, since the metadata queries neither use nor move the cursor.
bool native_stat(void *context, zul_file_metadata *m) {
    if (!zul::detail::file_read_metadata(native(context)->primary, m)) {
        file_raise_native(ZUL_FILE_R_STAT, "stat", GetLastError(), "failed to query file metadata");
        return false;
    }
    return true;
}

// SetEndOfFile cuts or extends the file at the cursor, so resizing has to borrow the shared
// cursor, and the guard covers the whole function. With the cursor at 10 and a size of 4, the file
// is cut at 4 and the cursor goes back to 10, now past the end, which Windows allows.
bool native_resize(void *context, uint64_t size) {
    Native *n = native(context);
    Locked guard(n);
    uint64_t saved = 0;
    if (!move_to(n->primary, 0, FILE_CURRENT, &saved)) {
        const DWORD error = GetLastError();
        file_raise_native(ZUL_FILE_R_POSITION, "resize-position", error, "failed to save the shared file position");
        return false;
    }
    if (!move_to(n->primary, static_cast<int64_t>(size), FILE_BEGIN, nullptr) || !SetEndOfFile(n->primary)) {
        // Read before the cursor is put back, because that call may overwrite the code. The
        // restore's own result is ignored here: the resize failure is the one to report.
        const DWORD error = GetLastError();
        move_to(n->primary, static_cast<int64_t>(saved), FILE_BEGIN, nullptr);
        file_raise_native(ZUL_FILE_R_RESIZE, "resize", error, "failed to resize the file");
        return false;
    }
    // The new size is already in effect at this point, so false here does not mean that the file
    // is unchanged.
    if (!move_to(n->primary, static_cast<int64_t>(saved), FILE_BEGIN, nullptr)) {
        const DWORD error = GetLastError();
        file_raise_native(ZUL_FILE_R_POSITION, "resize-restore", error,
                          "the file was resized but its position could not be restored");
        return false;
    }
    return true;
}

bool native_flush(void *context) {
    if (FlushFileBuffers(native(context)->primary)) return true;
    const DWORD error = GetLastError();
    file_raise_native(ZUL_FILE_R_FLUSH, "flush", error, "failed to flush the file");
    return false;
}

zul_handle native_handle(void *context) { return native(context)->primary; }

// In append mode the primary handle lacks general write access, so control work gets the
// unrestricted one. The handle is lent: the file still owns it, and native_close closes it.
zul_handle native_control_handle(void *context) {
    Native *n = native(context);
    return n->secondary != INVALID_HANDLE_VALUE ? n->secondary : n->primary;
}

bool native_close(void *context) {
    Native *n = native(context);
    DWORD first_error = 0;
    DWORD second_error = 0;
    // Both handles are tried even if the first close fails, so the second is not leaked; when both
    // fail, the primary's error is reported. Only the handles are released here, not the
    // NativeFile block.
    if (!CloseHandle(n->primary)) first_error = GetLastError();
    if (n->secondary != INVALID_HANDLE_VALUE && !CloseHandle(n->secondary)) second_error = GetLastError();
    if (!first_error && !second_error) return true;
    file_raise_native(ZUL_FILE_R_CLOSE, "close", first_error ? first_error : second_error, "failed to close the file");
    return false;
}

// The initialisers are positional, so their order must match the fields of zul_file_backend
// exactly.
constexpr zul_file_backend kNativeBackend{
    sizeof(zul_file_backend),
    ZUL_FILE_BACKEND_VERSION,
    kNativeCapabilities,
    native_read,
    native_write,
    native_read_at,
    native_write_at,
    native_seek,
    native_stat,
    native_resize,
    native_flush,
    native_handle,
    native_control_handle,
    nullptr,
    native_close,
};
// Stops the build when the struct changes size, so that both positional tables get looked at
// again. With eight-byte pointers the twelve slots take 96 bytes and the three leading fields the
// other 16.
static_assert(sizeof(zul_file_backend) == 112);

// A file opened without write access never reaches the writing slots: every
// writing operation checks the access before the backend's capabilities. So
// such a file gets the table without them, and a program that opens files
// only through the reading entries (file_internal.h: the forwarder) links
// none of the writing.
constexpr uint64_t kReadingCapabilities = kNativeCapabilities & ~uint64_t{ZUL_FILE_CAN_WRITE | ZUL_FILE_CAN_WRITE_AT |
                                                                          ZUL_FILE_CAN_RESIZE | ZUL_FILE_CAN_FLUSH};
// The empty write, write-at, resize and flush slots match the four bits removed from
// kReadingCapabilities; the two must change together.
constexpr zul_file_backend kNativeReadingBackend{
    sizeof(zul_file_backend),
    ZUL_FILE_BACKEND_VERSION,
    kReadingCapabilities,
    native_read,
    nullptr,
    native_read_at,
    nullptr,
    native_seek,
    native_stat,
    nullptr,
    nullptr,
    native_handle,
    native_control_handle,
    nullptr,
    native_close,
};

// MayWrite: the flags may ask for write access; without it they never do.
template <bool MayWrite> void initialise(NativeFile *f, HANDLE primary, HANDLE secondary, uint32_t flags) {
    // With MayWrite false the condition is constant and the writing table is not needed; with it
    // true, the flags decide for each file.
    const zul_file_backend *backend = MayWrite && (flags & ZUL_FILE_WRITE) ? &kNativeBackend : &kNativeReadingBackend;
    f->file.backend = backend;
    // Points into the file's own block, so a NativeFile must not be copied or moved once
    // initialised. The same holds for the lock set up below.
    f->file.context = &f->native;
    f->file.flags = flags;
    f->file.capabilities = backend->capabilities;
    f->native.primary = primary;
    f->native.secondary = secondary;
    InitializeSRWLock(&f->native.lock);
}

// The order of the tests matters. Exclusive wins over the others: exclusive, create and truncate
// together give CREATE_NEW, which fails if the name exists. Create with truncate empties an
// existing file, while create alone opens it with its content kept.
DWORD disposition(uint32_t f) {
    if (f & ZUL_FILE_EXCLUSIVE) return CREATE_NEW;
    if ((f & ZUL_FILE_CREATE) && (f & ZUL_FILE_TRUNCATE)) return CREATE_ALWAYS;
    if (f & ZUL_FILE_CREATE) return OPEN_ALWAYS;
    if (f & ZUL_FILE_TRUNCATE) return TRUNCATE_EXISTING;
    return OPEN_EXISTING;
}

} // namespace

namespace zul::detail {

// The reparse bit is tested first because a directory junction or directory symlink carries both
// bits, and has to be reported as a reparse point rather than as a directory.
uint32_t file_type_of(DWORD a) {
    return (a & FILE_ATTRIBUTE_REPARSE_POINT) ? ZUL_FILE_TYPE_REPARSE
           : (a & FILE_ATTRIBUTE_DIRECTORY)   ? ZUL_FILE_TYPE_DIRECTORY
                                              : ZUL_FILE_TYPE_REGULAR;
}

// The 128-bit ID queries go through this pointer; the basic and standard records are queried by a
// direct call.
FileInfoExFn file_info_ex = GetFileInformationByHandleEx;

namespace {

// FILETIME ticks are 100 nanoseconds, so 10000 make a millisecond and any remainder is dropped:
// 25000 ticks give 2 ms, to which kFiletimeEpoch is added.
zul_time time_of(uint64_t ticks) { return static_cast<zul_time>(ticks / 10000) + kFiletimeEpoch; }
// The high half is widened before the shift, which would otherwise be a shift of a 32-bit value by
// 32, undefined in C++. High 1 and low 5 give 4294967301.
uint64_t ticks_of(FILETIME t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

FileIdentity identity_of(const FILE_ID_INFO &id) {
    FileIdentity out{id.VolumeSerialNumber, 0, 0};
    static_assert(sizeof id.FileId.Identifier == 16);
    // The 16 identifier bytes are split in two: bytes 0 to 7 become index_low and bytes 8 to 15
    // index_high. Copying avoids any assumption about their alignment.
    std::memcpy(&out.index_low, id.FileId.Identifier, 8);
    std::memcpy(&out.index_high, id.FileId.Identifier + 8, 8);
    return out;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION &info) {
    // This older record has only a 32-bit serial number and a 64-bit index, so the high half is 0.
    // The result need not equal the identity built from FILE_ID_INFO for the same file.
    return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, 0};
}

} // namespace

// Prefers the 128-bit ID and falls back to the older record where that query is refused. If both
// fail, out is left alone and GetLastError describes the fallback's failure; nothing is raised.
bool file_read_identity(HANDLE h, FileIdentity *out) {
    FILE_ID_INFO id{};
    if (file_info_ex(h, FileIdInfo, &id, sizeof id)) {
        *out = identity_of(id);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    *out = identity_of(info);
    return true;
}

// With the 128-bit ID, the rest comes from the basic and standard records:
// GetFileInformationByHandle would ask the volume for its serial number a
// second time, which is no cost on Windows but a round trip to the mount
// manager under wine (half a millisecond, on every forwarded run's path).
bool file_read_metadata(HANDLE h, zul_file_metadata *m) {
    FILE_ID_INFO id{};
    const bool has_id = file_info_ex(h, FileIdInfo, &id, sizeof id) != 0;
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    *m = zul_file_metadata{};
    FileIdentity identity{};
    // If either record fails, the fields all come from the fallback below, so one result never
    // mixes sizes and times from two sources.
    if (has_id && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
        identity = identity_of(id);
        m->attributes = basic.FileAttributes;
        m->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
        m->link_count = standard.NumberOfLinks;
        m->access_time = time_of(static_cast<uint64_t>(basic.LastAccessTime.QuadPart));
        m->write_time = time_of(static_cast<uint64_t>(basic.LastWriteTime.QuadPart));
        m->creation_time = time_of(static_cast<uint64_t>(basic.CreationTime.QuadPart));
    } else {
        BY_HANDLE_FILE_INFORMATION info{};
        // By now the metadata has been cleared, so a failed call leaves zeros rather than old
        // values. GetLastError is left for the caller, which raises it if it wants to.
        if (!GetFileInformationByHandle(h, &info)) return false;
        // An ID obtained above is kept even when the other records failed, so the identity has the
        // same form as the one file_read_identity gives.
        identity = has_id ? identity_of(id) : identity_of(info);
        m->attributes = info.dwFileAttributes;
        m->size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
        m->link_count = info.nNumberOfLinks;
        m->access_time = time_of(ticks_of(info.ftLastAccessTime));
        m->write_time = time_of(ticks_of(info.ftLastWriteTime));
        m->creation_time = time_of(ticks_of(info.ftCreationTime));
    }
    m->type = file_type_of(m->attributes);
    m->valid = ZUL_FILE_HAS_SIZE | ZUL_FILE_HAS_TIMES | ZUL_FILE_HAS_IDENTITY | ZUL_FILE_HAS_LINKS;
    m->volume_serial = identity.volume_serial;
    m->file_index = identity.index_low;
    m->file_index_high = identity.index_high;
    return true;
}

// Both native tables close with native_close, and no other table can.
bool file_is_native(const zul_file *file) { return file && file->backend->close == native_close; }

bool file_native_size(zul_file *file, uint64_t *size) {
    // This test must come before the cast of context, which points to a Native only for files with
    // a native table. Failures in this function are silent, and the size query leaves the cursor
    // alone.
    if (!file_is_native(file)) return false;
    LARGE_INTEGER bytes{};
    if (!GetFileSizeEx(native(file->context)->primary, &bytes)) return false;
    *size = static_cast<uint64_t>(bytes.QuadPart);
    return true;
}

} // namespace zul::detail

namespace {

template <bool MayWrite> zul_file *open_native(const char *path, const zul_file_options *options) {
    if (!path || !*path) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    // Used when the caller passes no options. The second field is checked with the rest but has no
    // part in the CreateFileW call.
    zul_file_options o{ZUL_FILE_READ, 0666, zul::detail::kShareAll};
    if (options) o = *options;
    if (!zul::detail::file_options_valid(o)) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    auto *wide = reinterpret_cast<wchar_t *>(zul_utf8_to_utf16_cstr(path, nullptr));
    if (!wide) return nullptr;
    // Allocated before the file is opened: CreateFileW may create or empty the file, and a lack of
    // memory found afterwards would come too late to prevent that.
    auto *f = static_cast<NativeFile *>(zul_calloc(1, sizeof(NativeFile)));
    if (!f) {
        zul_free(wide);
        return nullptr;
    }
    const uint32_t flags = o.flags;
    const DWORD access = ((flags & ZUL_FILE_READ) ? GENERIC_READ : 0) | ((flags & ZUL_FILE_WRITE) ? GENERIC_WRITE : 0);
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    // Opens a link itself instead of its target.
    if (flags & ZUL_FILE_NO_FOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    if (flags & ZUL_FILE_WRITE_THROUGH) attributes |= FILE_FLAG_WRITE_THROUGH;
    if (flags & ZUL_FILE_OVERLAPPED) attributes |= FILE_FLAG_OVERLAPPED;
    HANDLE h = CreateFileW(wide, access, o.share, nullptr, disposition(flags), attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved before the two frees, which could change the thread's last error.
        const DWORD error = GetLastError();
        zul_free(f);
        zul_free(wide);
        file_raise_native(ZUL_FILE_R_OPEN, "open", error, "failed to open the file");
        return nullptr;
    }
    zul_free(wide);
    HANDLE secondary = INVALID_HANDLE_VALUE;
    if (flags & ZUL_FILE_APPEND) {
        // Writes through a handle with append-data but no write-data access
        // always land at the end, wherever the cursor is.
        HANDLE restricted = nullptr;
        // Reading has to be asked for again, because the duplicate gets exactly these rights and
        // inherits none from the original handle.
        const DWORD rights = kAppendAccess | ((flags & ZUL_FILE_READ) ? FILE_READ_DATA : 0);
        // The duplicate refers to the same open file as the original, so the two share one cursor
        // and differ only in access rights.
        if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &restricted, rights, FALSE, 0)) {
            const DWORD error = GetLastError();
            CloseHandle(h);
            zul_free(f);
            file_raise_native(ZUL_FILE_R_OPEN, "open", error, "failed to restrict the append file handle");
            return nullptr;
        }
        // The roles swap: the restricted duplicate becomes the primary handle that does all I/O,
        // and the original is kept as the secondary for control work.
        secondary = h;
        h = restricted;
    }
    initialise<MayWrite>(f, h, secondary, flags);
    return &f->file;
}

template <bool MayWrite> zul_file *from_native_handles(zul_handle primary, zul_handle secondary, uint32_t flags) {
    auto *f = static_cast<NativeFile *>(zul_calloc(1, sizeof(NativeFile)));
    if (!f) {
        // The handles belong to this function from the call on, so they are closed even when no
        // file can be made, and the caller must not close them again. INVALID_HANDLE_VALUE as the
        // secondary means that there is none.
        CloseHandle(primary);
        if (secondary != INVALID_HANDLE_VALUE) CloseHandle(secondary);
        return nullptr;
    }
    initialise<MayWrite>(f, primary, secondary, flags);
    return &f->file;
}

} // namespace

// Meant for flags without ZUL_FILE_WRITE. That flag would still ask CreateFileW for write access,
// but the file would get the reading table, whose writing slots are empty.
zul_file *zul::detail::file_open_reading(const char *path, uint32_t flags) {
    const zul_file_options options{flags, 0666, zul::detail::kShareAll};
    return open_native<false>(path, &options);
}

// With no secondary handle, native_control_handle answers with this same handle. Ownership passes
// to the file.
zul_file *zul::detail::file_from_handle_reading(zul_handle handle, uint32_t flags) {
    return from_native_handles<false>(handle, INVALID_HANDLE_VALUE, flags);
}

extern "C" {

zul_file *zul_file_open_ex(const char *path, const zul_file_options *options) {
    return open_native<true>(path, options);
}

// The flags are not validated here and do not change the handles' access; they are stored and
// choose between the two tables.
zul_file *zul_file_from_handles(zul_handle primary, zul_handle secondary, uint32_t flags) {
    return from_native_handles<true>(primary, secondary, flags);
}

} // extern "C"
