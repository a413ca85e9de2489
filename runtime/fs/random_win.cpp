// Secure random bytes from the system's cryptographic provider, loaded on
// first use from the system directory only: a DLL planted beside the program
// must never supply the bytes that are meant to be unpredictable.
#include <windows.h>

#include <bcrypt.h>

#include <atomic>
#include <cstring>
#include <limits>

#include <zul/errors.h>
#include <zul/random.h>

#include "file_calls_win.h"
#include "random_internal.h"

namespace {

using GenRandom = zul::detail::GenRandomFn;
using zul::detail::random_raise;

constexpr ULONG kMaxPiece = std::numeric_limits<ULONG>::max();

enum class Load : uint32_t { not_started = 0, loading = 1, ready = 2, failed = 3 };

std::atomic<Load> g_state{Load::not_started};
GenRandom g_generate = nullptr; // published by the release store of ready
DWORD g_load_error = 0;         // published by the release store of failed

void load() {
    HMODULE library = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    DWORD error = 0;
    if (library) {
        if (FARPROC found = GetProcAddress(library, "BCryptGenRandom")) {
            // Through the generic function type, which any function pointer may take.
            g_generate = reinterpret_cast<GenRandom>(reinterpret_cast<void (*)()>(found));
            g_state.store(Load::ready, std::memory_order_release);
            return;
        }
        error = GetLastError();
        FreeLibrary(library);
    } else {
        error = GetLastError();
    }
    g_load_error = error ? error : ERROR_PROC_NOT_FOUND;
    g_state.store(Load::failed, std::memory_order_release);
}

Load loaded() {
    Load state = g_state.load(std::memory_order_acquire);
    if (state == Load::not_started &&
        g_state.compare_exchange_strong(state, Load::loading, std::memory_order_acquire)) {
        load();
        return g_state.load(std::memory_order_acquire);
    }
    while (state == Load::loading) {
        SwitchToThread();
        state = g_state.load(std::memory_order_acquire);
    }
    return state;
}

} // namespace

namespace zul::detail {

GenRandomFn random_generate_override = nullptr;

} // namespace zul::detail

extern "C" {

bool zul_random_bytes(void *buffer, size_t length) {
    if (length == 0) return true;
    if (!buffer) {
        zul_raise_invalid_argument();
        return false;
    }
    if (loaded() != Load::ready) {
        std::memset(buffer, 0, length);
        random_raise(zul_native_to_code(g_load_error), "loading the Windows cryptographic provider failed",
                     g_load_error);
        return false;
    }
    const GenRandom generate =
        zul::detail::random_generate_override ? zul::detail::random_generate_override : g_generate;
    auto *bytes = static_cast<unsigned char *>(buffer);
    for (size_t done = 0; done < length;) {
        const size_t rest = length - done;
        const ULONG piece = rest > kMaxPiece ? kMaxPiece : static_cast<ULONG>(rest);
        const LONG status = generate(nullptr, bytes + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            std::memset(buffer, 0, length);
            random_raise(ZUL_IO_FAILED, "Windows secure random generation failed", static_cast<uint32_t>(status));
            return false;
        }
        done += piece;
    }
    return true;
}

} // extern "C"
