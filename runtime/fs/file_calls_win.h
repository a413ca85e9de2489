// The Windows calls of the file module that wine cannot drive into failure
// (or, for the rename with POSIX semantics, cannot make at all): a
// replacement that stops half-way, a rename across volumes, a missing
// ReOpenFile, a random source that fails or repeats itself, an open for
// metadata that fails with a given code. Tests swap entries and put them
// back. Also the metadata conversion that file objects and path queries
// share.
#pragma once

#include <windows.h>

#include <zul/file.h>

namespace zul::detail {

using ReOpenFileFn = HANDLE(WINAPI *)(HANDLE file, DWORD access, DWORD share, DWORD flags);

struct FileCalls {
    BOOL(WINAPI *replace_file)
    (LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude, LPVOID reserved);
    BOOL(WINAPI *move_file)(LPCWSTR from, LPCWSTR to, DWORD flags);
    // A rename that replaces the target even while others have it open
    // (POSIX semantics, Windows 10 1709 and later; wine refuses it).
    BOOL (*rename_over_open)(LPCWSTR from, LPCWSTR to);
    // ReOpenFile as found in kernel32 at run time, or null.
    ReOpenFileFn (*find_reopen)();
};

extern FileCalls file_calls;

// The open behind a path's metadata, which tests fail with a chosen code.
// Apart from the table above, which would bring every call it names into a
// program that only looks at metadata (the forwarder).
using CreateFileFn = HANDLE(WINAPI *)(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                      DWORD disposition, DWORD flags, HANDLE template_file);
extern CreateFileFn file_metadata_open;

// The flags of an open that follows links and junctions or stops at them;
// directories open too.
inline DWORD file_follow_flags(bool follow) {
    return FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT));
}

// The metadata record of the open file h, with its identity as
// file_read_identity reads it; false, with the system's error, when the
// system answers nothing. And the type that a set of attributes names.
bool file_read_metadata(HANDLE h, zul_file_metadata *metadata);
uint32_t file_type_of(DWORD attributes);

// A file's identity: the volume's 64-bit serial number and the file's 128-bit
// ID (FileIdInfo, Windows 8 and later), which ReFS needs, since its 64-bit
// file index is not unique; where the system or the file system does not
// answer that, the 32-bit serial number and 64-bit index that
// GetFileInformationByHandle reports. False, with the system's error, when
// neither answers.
struct FileIdentity {
    uint64_t volume_serial;
    uint64_t index_low;
    uint64_t index_high;
};
bool file_read_identity(HANDLE h, FileIdentity *identity);

// The call that reads the 128-bit ID (GetFileInformationByHandleEx), which
// tests replace to stand in a file system with such IDs.
using FileInfoExFn = BOOL(WINAPI *)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS type, LPVOID out, DWORD size);
extern FileInfoExFn file_info_ex;

// BCryptGenRandom's shape. When set, it stands in for the generator that the
// random source loaded (which still has to load).
using GenRandomFn = LONG(WINAPI *)(void *algorithm, unsigned char *buffer, ULONG length, ULONG flags);
extern GenRandomFn random_generate_override;

} // namespace zul::detail
