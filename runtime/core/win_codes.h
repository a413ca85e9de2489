// The Windows error codes that portable code names (the native code of a
// record is always a Windows code, also where the POSIX side reports one).
// prim_win.cpp checks each against the system's own constant.
#pragma once

#include <cstdint>

namespace zul::detail::win {

inline constexpr uint32_t kFileNotFound = 2;         // ERROR_FILE_NOT_FOUND
inline constexpr uint32_t kPathNotFound = 3;         // ERROR_PATH_NOT_FOUND
inline constexpr uint32_t kAccessDenied = 5;         // ERROR_ACCESS_DENIED
inline constexpr uint32_t kNotEnoughMemory = 8;      // ERROR_NOT_ENOUGH_MEMORY
inline constexpr uint32_t kOutOfMemory = 14;         // ERROR_OUTOFMEMORY
inline constexpr uint32_t kInvalidDrive = 15;        // ERROR_INVALID_DRIVE
inline constexpr uint32_t kNotSameDevice = 17;       // ERROR_NOT_SAME_DEVICE
inline constexpr uint32_t kWriteProtect = 19;        // ERROR_WRITE_PROTECT
inline constexpr uint32_t kSharingViolation = 32;    // ERROR_SHARING_VIOLATION
inline constexpr uint32_t kLockViolation = 33;       // ERROR_LOCK_VIOLATION
inline constexpr uint32_t kHandleEof = 38;           // ERROR_HANDLE_EOF
inline constexpr uint32_t kNotSupported = 50;        // ERROR_NOT_SUPPORTED
inline constexpr uint32_t kFileExists = 80;          // ERROR_FILE_EXISTS
inline constexpr uint32_t kInvalidParameter = 87;    // ERROR_INVALID_PARAMETER
inline constexpr uint32_t kBrokenPipe = 109;         // ERROR_BROKEN_PIPE
inline constexpr uint32_t kCallNotImplemented = 120; // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr uint32_t kInvalidName = 123;        // ERROR_INVALID_NAME
inline constexpr uint32_t kBadArguments = 160;       // ERROR_BAD_ARGUMENTS
inline constexpr uint32_t kBusy = 170;               // ERROR_BUSY
inline constexpr uint32_t kAlreadyExists = 183;      // ERROR_ALREADY_EXISTS
inline constexpr uint32_t kEnvvarNotFound = 203;     // ERROR_ENVVAR_NOT_FOUND
inline constexpr uint32_t kWaitTimeout = 258;        // WAIT_TIMEOUT
inline constexpr uint32_t kOperationAborted = 995;   // ERROR_OPERATION_ABORTED
inline constexpr uint32_t kIoPending = 997;          // ERROR_IO_PENDING
inline constexpr uint32_t kRetry = 1237;             // ERROR_RETRY
inline constexpr uint32_t kPrivilegeNotHeld = 1314;  // ERROR_PRIVILEGE_NOT_HELD
inline constexpr uint32_t kTimeout = 1460;           // ERROR_TIMEOUT

// A replacement (ReplaceFileW) that stopped half-way: the old file is gone
// from the name (1176) or moved aside (1177), and the new one is still under
// its own name.
inline constexpr uint32_t kUnableToMoveReplacement = 1176;  // ERROR_UNABLE_TO_MOVE_REPLACEMENT
inline constexpr uint32_t kUnableToMoveReplacement2 = 1177; // ERROR_UNABLE_TO_MOVE_REPLACEMENT_2

// File attribute bits, as zul_file_metadata.attributes holds them (checked
// in file_win.cpp, where the file module meets the system's own).
inline constexpr uint32_t kAttributeReadOnly = 0x1;             // FILE_ATTRIBUTE_READONLY
inline constexpr uint32_t kAttributeHidden = 0x2;               // FILE_ATTRIBUTE_HIDDEN
inline constexpr uint32_t kAttributeSystem = 0x4;               // FILE_ATTRIBUTE_SYSTEM
inline constexpr uint32_t kAttributeNotContentIndexed = 0x2000; // FILE_ATTRIBUTE_NOT_CONTENT_INDEXED

} // namespace zul::detail::win
