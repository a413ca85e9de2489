// Windows side of the core's platform seam: fiber-local and thread-local
// storage, the system's texts of its error codes, a slim reader/writer lock,
// SwitchToThread and the thread id.
#include "prim.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <iterator>

#include "win_codes.h"

namespace zul::detail::win {

static_assert(kFileNotFound == ERROR_FILE_NOT_FOUND && kPathNotFound == ERROR_PATH_NOT_FOUND &&
              kAccessDenied == ERROR_ACCESS_DENIED && kNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY &&
              kOutOfMemory == ERROR_OUTOFMEMORY && kInvalidDrive == ERROR_INVALID_DRIVE &&
              kWriteProtect == ERROR_WRITE_PROTECT && kSharingViolation == ERROR_SHARING_VIOLATION &&
              kLockViolation == ERROR_LOCK_VIOLATION && kNotSupported == ERROR_NOT_SUPPORTED &&
              kFileExists == ERROR_FILE_EXISTS && kInvalidParameter == ERROR_INVALID_PARAMETER &&
              kCallNotImplemented == ERROR_CALL_NOT_IMPLEMENTED && kInvalidName == ERROR_INVALID_NAME &&
              kBadArguments == ERROR_BAD_ARGUMENTS && kBusy == ERROR_BUSY && kAlreadyExists == ERROR_ALREADY_EXISTS &&
              kWaitTimeout == WAIT_TIMEOUT && kOperationAborted == ERROR_OPERATION_ABORTED &&
              kIoPending == ERROR_IO_PENDING && kRetry == ERROR_RETRY &&
              kPrivilegeNotHeld == ERROR_PRIVILEGE_NOT_HELD && kTimeout == ERROR_TIMEOUT);
static_assert(kHandleEof == ERROR_HANDLE_EOF && kBrokenPipe == ERROR_BROKEN_PIPE &&
              kEnvvarNotFound == ERROR_ENVVAR_NOT_FOUND);
static_assert(kNotSameDevice == ERROR_NOT_SAME_DEVICE && kUnableToMoveReplacement == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
              kUnableToMoveReplacement2 == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);

} // namespace zul::detail::win

namespace zul::detail::prim {

static_assert(sizeof(SRWLOCK) <= sizeof(Lock));

uint32_t slot_alloc(bool fiber_local, void (*destructor)(void *)) {
    DWORD index = TLS_OUT_OF_INDEXES;
    if (fiber_local) {
        // x64 Windows has one calling convention, so a plain function is a
        // valid fiber-local callback.
        auto callback = reinterpret_cast<PFLS_CALLBACK_FUNCTION>(reinterpret_cast<void *>(destructor));
        index = FlsAlloc(callback);
        if (index == FLS_OUT_OF_INDEXES) return kNoSlot;
    } else {
        index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) return kNoSlot;
    }
    return static_cast<uint32_t>(index);
}

bool slot_free(bool fiber_local, uint32_t index) { return fiber_local ? FlsFree(index) != 0 : TlsFree(index) != 0; }

void *slot_get(bool fiber_local, uint32_t index) {
    // Both getters clear the thread's last error on success; keep it, since a
    // caller may be between a failing call and reading its code.
    DWORD saved = GetLastError();
    void *value = fiber_local ? FlsGetValue(index) : TlsGetValue(index);
    SetLastError(saved);
    return value;
}

bool slot_set(bool fiber_local, uint32_t index, void *value) {
    return fiber_local ? FlsSetValue(index, value) != 0 : TlsSetValue(index, value) != 0;
}

void set_native_invalid_parameter() { SetLastError(ERROR_INVALID_PARAMETER); }

size_t native_error_text(uint32_t native, char *buffer, size_t capacity) {
    if (capacity == 0) return 0;
    buffer[0] = '\0';
    // The message tables of the system; the caller's text is English, so the
    // system's is too where it has an English table, else in its own
    // language. Nothing is inserted: a text with placeholders keeps them.
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    wchar_t text[512];
    const DWORD saved = GetLastError();
    DWORD units = 0;
    for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
        units = FormatMessageW(kFlags, nullptr, native, language, text, static_cast<DWORD>(std::size(text)), nullptr);
        if (units) break;
    }
    // One line: the width mask joins the lines of the text with spaces, and
    // the breaks it keeps become spaces too.
    for (DWORD i = 0; i < units; ++i)
        if (text[i] == L'\r' || text[i] == L'\n') text[i] = L' ';
    while (units > 0 && text[units - 1] == L' ') --units;
    int bytes = units == 0 ? 0
                           : WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), buffer,
                                                 static_cast<int>(capacity - 1), nullptr, nullptr);
    if (bytes < 0) bytes = 0;
    buffer[bytes] = '\0';
    SetLastError(saved);
    return static_cast<size_t>(bytes);
}

void lock(Lock *l) { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(l->storage)); }
void unlock(Lock *l) { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(l->storage)); }

void yield() { SwitchToThread(); }

void sleep_ms(uint32_t ms) { Sleep(ms); }

uint64_t thread_id() { return GetCurrentThreadId(); }

} // namespace zul::detail::prim
