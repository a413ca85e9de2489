// Secure random bytes from the system's cryptographic provider, loaded on
// first use from the system directory only: a DLL planted beside the program
// must never supply the bytes that are meant to be unpredictable.
#include <windows.h>

#include <bcrypt.h>

#include <limits>

#include <zul/errors.h>
#include <zul/random.h>
#include <zul/sync.h>

#include "file_calls_win.h"
#include "random_internal.h"

namespace {

using GenRandom = zul::detail::GenRandomFn;
using zul::detail::random_raise;

constexpr ULONG kMaxPiece = std::numeric_limits<ULONG>::max();

constinit zul_once g_load_once{};
GenRandom g_generate = nullptr; // published by the once word
DWORD g_load_error = 0;

bool load(void *) {
    HMODULE library = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    DWORD error = 0;
    if (library) {
        if (FARPROC found = GetProcAddress(library, "BCryptGenRandom")) {
            // Through the generic function type, which any function pointer may take.
            g_generate = reinterpret_cast<GenRandom>(reinterpret_cast<void (*)()>(found));
            return true;
        }
        error = GetLastError();
        FreeLibrary(library);
    } else {
        error = GetLastError();
    }
    g_load_error = error ? error : ERROR_PROC_NOT_FOUND;
    return false;
}

} // namespace

namespace zul::detail {

GenRandomFn random_generate_override = nullptr;

bool random_fill(unsigned char *bytes, size_t length) {
    if (!zul_once_run(&g_load_once, load, nullptr)) {
        random_raise(zul_native_to_code(g_load_error), "loading the Windows cryptographic provider failed",
                     g_load_error);
        return false;
    }
    const GenRandom generate = random_generate_override ? random_generate_override : g_generate;
    for (size_t done = 0; done < length;) {
        const size_t rest = length - done;
        const ULONG piece = rest > kMaxPiece ? kMaxPiece : static_cast<ULONG>(rest);
        const LONG status = generate(nullptr, bytes + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            random_raise(ZUL_IO_FAILED, "Windows secure random generation failed", static_cast<uint32_t>(status));
            return false;
        }
        done += piece;
    }
    return true;
}

} // namespace zul::detail
