// Windows side of the core's platform seam: fiber-local and thread-local
// storage, a slim reader/writer lock, SwitchToThread and the thread id.
#include "prim.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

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

void lock(Lock *l) { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(l->storage)); }
void unlock(Lock *l) { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(l->storage)); }

void yield() { SwitchToThread(); }

void sleep_ms(uint32_t ms) { Sleep(ms); }

uint64_t thread_id() { return GetCurrentThreadId(); }

} // namespace zul::detail::prim
