// Path operations on Windows: touch, times, attributes, deletion (also of an
// open file), renaming, and the replacement step of atomic writes.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <cwchar>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/unicode.h>

#include "file_calls_win.h"
#include "file_internal.h"

using zul::detail::file_bad_path;
using zul::detail::file_raise;
using zul::detail::file_raise_native;
using zul::detail::kShareAll;

namespace {

// No copying: a rename to another volume fails with ERROR_NOT_SAME_DEVICE.
constexpr DWORD kRenameFlags = MOVEFILE_WRITE_THROUGH;

// Looks the function up on each call and caches nothing. GetModuleHandleW adds no reference to the
// module, so there is nothing to release. The result is null when kernel32 lacks the export.
zul::detail::ReOpenFileFn find_reopen() {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return nullptr;
    FARPROC found = GetProcAddress(kernel, "ReOpenFile");
    // Through the generic function type, which any function pointer may take.
    return reinterpret_cast<zul::detail::ReOpenFileFn>(reinterpret_cast<void (*)()>(found));
}

// A rename with POSIX semantics: the target's name passes to the new file at
// once even while readers have the old one open, which keep reading it. The
// record is FILE_RENAME_INFO with its flags in place of ReplaceIfExists, as
// FileRenameInfoEx takes it; older systems refuse the class.
BOOL rename_posix(LPCWSTR from, LPCWSTR to) {
    constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22); // FileRenameInfoEx
    constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
    const size_t name_bytes = wcslen(to) * sizeof(wchar_t);
    // FileName starts inside the record, so the size counts from its offset. For the target "C:\b"
    // in a 64-bit build that is 20 + 8 + 2 = 30 bytes. The last two stay zero from the calloc and
    // terminate the name; FileNameLength leaves them out and holds 8.
    const size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
    auto *info = static_cast<FILE_RENAME_INFO *>(zul_calloc(1, size));
    if (!info) {
        // Failure here means plain false with no error pending, so the allocation's error is
        // dropped.
        zul_clear_error();
        return FALSE;
    }
    const DWORD flags = kReplaceIfExists | kPosixSemantics;
    // The flags occupy the first four bytes of the record. RootDirectory stays null from the
    // calloc, so the target name stands by itself and is not relative to an open directory.
    std::memcpy(info, &flags, sizeof flags);
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, to, name_bytes);
    // Renaming through a handle needs DELETE access. Sharing all three modes lets the open succeed
    // beside handles that already read or write the source.
    HANDLE h = CreateFileW(from, DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BOOL ok = FALSE;
    if (h != INVALID_HANDLE_VALUE) {
        ok = SetFileInformationByHandle(h, kRenameInfoEx, info, static_cast<DWORD>(size));
        CloseHandle(h);
    }
    zul_free(info);
    return ok;
}

// Splits the 64-bit tick count into halves: 0x100000002 gives low 2 and high 1.
FILETIME to_filetime(uint64_t ticks) {
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ticks);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return t;
}

} // namespace

namespace zul::detail {

// The initialisers follow the field order of FileCalls. Code below calls through this table, not
// the Windows functions directly, or a swapped entry would have no effect.
FileCalls file_calls{ReplaceFileW, MoveFileExW, rename_posix, find_reopen};

char *file_temp_directory() { return zul_path_temp(); }

bool file_probe_attributes(const char *path, bool *exists, uint32_t *type, uint32_t *attributes) {
    *exists = false;
    if (file_bad_path(path)) return false;
    const zul::Owned<wchar_t> wide = zul::to_wide(path);
    if (!wide) return false;
    // The attributes of a link or junction are its own, as when opening it
    // without following.
    const DWORD a = GetFileAttributesW(wide.get());
    if (a == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // A missing path returns before *type and *attributes are written, so the caller must look
        // at *exists before reading them.
        if (zul_native_to_code(error) == ZUL_NOT_FOUND) return true;
        file_raise_native(ZUL_FILE_R_STAT, "stat", error, "failed to open the path for metadata");
        return false;
    }
    *exists = true;
    *type = file_type_of(a);
    *attributes = a;
    return true;
}

bool file_rename_over_open(const char *source, const char *target) {
    const zul::Owned<wchar_t> from = zul::to_wide(source);
    const zul::Owned<wchar_t> to = zul::to_wide(target);
    // Either conversion may have raised an error, and this function promises none, so it is
    // cleared before returning.
    if (!from || !to) {
        zul_clear_error();
        return false;
    }
    return file_calls.rename_over_open(from.get(), to.get());
}

bool file_replace(const char *target, const char *replacement, uint32_t *native) {
    *native = 0;
    const zul::Owned<wchar_t> replaced = zul::to_wide(target);
    if (!replaced) return false;
    const zul::Owned<wchar_t> by = zul::to_wide(replacement);
    if (!by) return false;
    // No backup name is given, so the old content is not kept. ReplaceFileW needs an existing
    // target; a missing one fails, and the caller learns it from *native.
    if (file_calls.replace_file(replaced.get(), by.get(), nullptr, 0, nullptr, nullptr)) return true;
    *native = GetLastError();
    // A failure that Windows left without a code must not read as success.
    if (*native == 0) *native = ERROR_GEN_FAILURE;
    return false;
}

} // namespace zul::detail

extern "C" {

bool zul_file_touch(const char *path) {
    if (file_bad_path(path)) return false;
    const zul::Owned<wchar_t> wide = zul::to_wide(path);
    if (!wide) return false;
    // OPEN_ALWAYS creates an empty file when none exists and opens an existing one without
    // truncating it. Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open here, unlike in
    // zul_file_set_times.
    HANDLE h =
        CreateFileW(wide.get(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        file_raise_native(ZUL_FILE_R_TOUCH, "touch", GetLastError(), "failed to create or open the touched file");
        return false;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The null leaves the creation time alone; access and write time get the same instant.
    if (!SetFileTime(h, nullptr, &now, &now)) {
        // Saved first, because CloseHandle may overwrite the thread's last error.
        const DWORD error = GetLastError();
        CloseHandle(h);
        file_raise_native(ZUL_FILE_R_TOUCH, "touch", error, "failed to update the touched file timestamps");
        return false;
    }
    if (!CloseHandle(h)) {
        file_raise_native(ZUL_FILE_R_CLOSE, "touch-close", GetLastError(), "the touched file handle did not close");
        return false;
    }
    return true;
}

bool zul_file_set_times(const char *path, bool follow, const zul_time *access_time, const zul_time *write_time) {
    if (file_bad_path(path)) return false;
    if (!access_time && !write_time) {
        zul_raise_invalid_argument();
        return false;
    }
    uint64_t ticks[2] = {};
    const zul_time *given[2] = {access_time, write_time};
    // Both times are checked before the file is opened, so a bad write time cannot leave the
    // access time already changed. A time one millisecond after kFiletimeEpoch becomes 10000
    // ticks; the epoch itself is refused.
    for (size_t i = 0; i < 2; ++i) {
        if (given[i] && !zul::detail::file_time_to_filetime(*given[i], &ticks[i])) {
            file_raise(ZUL_OUT_OF_RANGE, ZUL_FILE_R_ATTRIBUTES, "set-times",
                       "the timestamp is outside the Windows FILETIME range");
            return false;
        }
    }
    const FILETIME access = to_filetime(ticks[0]);
    const FILETIME write = to_filetime(ticks[1]);
    const zul::Owned<wchar_t> wide = zul::to_wide(path);
    if (!wide) return false;
    // OPEN_EXISTING makes a missing path an error instead of creating it as touch does. With
    // follow false the times of a link itself change, not those of its target.
    HANDLE h = CreateFileW(wide.get(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           zul::detail::file_follow_flags(follow), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        file_raise_native(ZUL_FILE_R_ATTRIBUTES, "set-times", GetLastError(),
                          "failed to open the path for timestamp update");
        return false;
    }
    // A time not given still has ticks of 0, so it must go in as null, never as its converted
    // value.
    if (!SetFileTime(h, nullptr, access_time ? &access : nullptr, write_time ? &write : nullptr)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        file_raise_native(ZUL_FILE_R_ATTRIBUTES, "set-times", error, "failed to update path timestamps");
        return false;
    }
    // A false result from here on does not mean the old times remain: they were set before the
    // close failed.
    if (!CloseHandle(h)) {
        file_raise_native(ZUL_FILE_R_CLOSE, "set-times-close", GetLastError(),
                          "timestamps were updated but the metadata handle did not close");
        return false;
    }
    return true;
}

bool zul_file_set_attributes(const char *path, uint32_t attributes) {
    if (file_bad_path(path)) return false;
    const zul::Owned<wchar_t> wide = zul::to_wide(path);
    if (!wide) return false;
    // The given set replaces the settable attributes as a whole. To add one bit, a caller must
    // first read the current attributes and combine them.
    if (SetFileAttributesW(wide.get(), attributes)) return true;
    file_raise_native(ZUL_FILE_R_ATTRIBUTES, "set-attributes", GetLastError(),
                      "failed to update Windows path attributes");
    return false;
}

bool zul_file_delete(const char *path) {
    if (file_bad_path(path)) return false;
    const zul::Owned<wchar_t> wide = zul::to_wide(path);
    if (!wide) return false;
    // DeleteFileW refuses directories, and for a symbolic link it removes the link, not its
    // target.
    if (DeleteFileW(wide.get())) return true;
    file_raise_native(ZUL_FILE_R_DELETE, "delete", GetLastError(), "failed to delete the file");
    return false;
}

// Deletion acts on the open file through its handle; the path is checked but takes no further
// part. The reopen fails with a sharing violation if the file was opened without delete sharing.
bool zul_file_delete_open(zul_file *file, const char *path) {
    if (!file || file_bad_path(path)) {
        // file_bad_path has raised its own error, so only the null file needs one here.
        if (!file) zul_raise_invalid_argument();
        return false;
    }
    if (!zul::detail::file_is_native(file)) {
        file_raise(ZUL_UNSUPPORTED, ZUL_FILE_R_DELETE, "delete-open", "open-file deletion requires a native backend");
        return false;
    }
    const zul::detail::ReOpenFileFn reopen = zul::detail::file_calls.find_reopen();
    if (!reopen) {
        file_raise(ZUL_UNSUPPORTED, ZUL_FILE_R_DELETE, "delete-open", "native handle reopening is unavailable");
        return false;
    }
    // A handle of its own with delete access: the file's handles may lack it.
    HANDLE h = reopen(file->backend->native_handle(file->context), DELETE, kShareAll, 0);
    DWORD error = 0;
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        error = GetLastError();
    } else {
        FILE_DISPOSITION_INFO disposition{TRUE}; // delete when the last handle closes
        if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
            error = GetLastError();
        // The first error wins: a failed close is reported only if marking the file succeeded.
        // Closing this handle does not remove the file while the caller's own handle is still
        // open.
        if (!CloseHandle(h) && !error) error = GetLastError();
    }
    if (!error) return true;
    file_raise_native(ZUL_FILE_R_DELETE, "delete-open", error, "failed to mark the open file for deletion");
    return false;
}

bool zul_file_rename(const char *source, const char *target, bool replace) {
    if (file_bad_path(source) || file_bad_path(target)) return false;
    const zul::Owned<wchar_t> from = zul::to_wide(source);
    if (!from) return false;
    const zul::Owned<wchar_t> to = zul::to_wide(target);
    if (!to) return false;
    // Without replace, an existing target makes the move fail. With it the flags are 0x8 | 0x1 =
    // 0x9, and write-through holds the return until the move has reached the disk.
    const DWORD flags = kRenameFlags | (replace ? static_cast<DWORD>(MOVEFILE_REPLACE_EXISTING) : 0);
    if (zul::detail::file_calls.move_file(from.get(), to.get(), flags)) return true;
    file_raise_native(ZUL_FILE_R_RENAME, "rename", GetLastError(), "failed to rename the file");
    return false;
}

} // extern "C"
