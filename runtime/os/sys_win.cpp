// Windows side of the os seam: the wide environment calls, the performance
// counter, the system time, SRW-lock condition variables, WaitOnAddress and
// CreateThread.
#include "sys.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include <zul/sync.h>

namespace zul::detail::sys {

static_assert(kInfinite == INFINITE);
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(Cond));
static_assert(sizeof(wchar_t) == sizeof(uint16_t));

uint32_t last_native() { return GetLastError(); }
void set_last_native(uint32_t code) { SetLastError(code); }

uint32_t env_get(const uint16_t *name, uint16_t *buffer, uint32_t size) {
    return GetEnvironmentVariableW(reinterpret_cast<const wchar_t *>(name), reinterpret_cast<wchar_t *>(buffer), size);
}

bool env_set(const uint16_t *name, const uint16_t *value) {
    return SetEnvironmentVariableW(reinterpret_cast<const wchar_t *>(name), reinterpret_cast<const wchar_t *>(value)) !=
           0;
}

bool counter_frequency(int64_t *out) {
    LARGE_INTEGER f;
    if (!QueryPerformanceFrequency(&f)) return false;
    *out = f.QuadPart;
    return true;
}

bool counter_read(int64_t *out) {
    LARGE_INTEGER c;
    if (!QueryPerformanceCounter(&c)) return false;
    *out = c.QuadPart;
    return true;
}

namespace {

using SystemTimeFn = void(WINAPI *)(LPFILETIME);

// The precise call exists from Windows 8 on; looked up once, and the plain
// call stands in where it is missing.
constinit zul_once g_precise_once{};
SystemTimeFn g_precise = nullptr;

bool find_precise(void *) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel ? GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
    g_precise = reinterpret_cast<SystemTimeFn>(reinterpret_cast<void *>(proc));
    return g_precise != nullptr;
}

SystemTimeFn precise_time() { return zul_once_run(&g_precise_once, find_precise, nullptr) ? g_precise : nullptr; }

} // namespace

uint64_t system_time_100ns() {
    FILETIME ft;
    if (SystemTimeFn precise = precise_time()) {
        precise(&ft);
    } else {
        GetSystemTimeAsFileTime(&ft);
    }
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void cond_init(Cond *cond) { InitializeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(cond->storage)); }
void cond_fini(Cond *) {}

void cond_wake(Cond *cond, bool all) {
    auto *cv = reinterpret_cast<PCONDITION_VARIABLE>(cond->storage);
    if (all) {
        WakeAllConditionVariable(cv);
    } else {
        WakeConditionVariable(cv);
    }
}

uint32_t cond_sleep(Cond *cond, prim::Lock *lock, uint32_t ms) {
    if (SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(cond->storage),
                                  reinterpret_cast<PSRWLOCK>(lock->storage), ms, 0)) {
        return 0;
    }
    const DWORD error = GetLastError();
    return error == 0 ? win::kTimeout : error;
}

bool try_lock(prim::Lock *lock) { return TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock->storage)) != 0; }

namespace {

using WaitOnAddressFn = BOOL(WINAPI *)(volatile VOID *, PVOID, SIZE_T, DWORD);
using WakeByAddressFn = VOID(WINAPI *)(PVOID);

struct AddressCalls {
    WaitOnAddressFn wait;
    WakeByAddressFn wake_one, wake_all;
};

// KernelBase exports the calls from Windows 8 on (KERNEL32 does not), and
// every process has it loaded already; looking them up spares the start-up
// of an import from the API-set DLL that would carry them.
constinit zul_once g_address_once{};
AddressCalls g_address{};

template <typename Fn> Fn find_call(HMODULE module, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

bool find_address_calls(void *) {
    HMODULE base = GetModuleHandleW(L"kernelbase.dll");
    if (!base) return false;
    g_address.wait = find_call<WaitOnAddressFn>(base, "WaitOnAddress");
    g_address.wake_one = find_call<WakeByAddressFn>(base, "WakeByAddressSingle");
    g_address.wake_all = find_call<WakeByAddressFn>(base, "WakeByAddressAll");
    return g_address.wait && g_address.wake_one && g_address.wake_all;
}

const AddressCalls *address_calls() {
    return zul_once_run(&g_address_once, find_address_calls, nullptr) ? &g_address : nullptr;
}

} // namespace

uint32_t address_wait(uint32_t *word, uint32_t expected, uint32_t ms) {
    const AddressCalls *calls = address_calls();
    if (!calls) {
        // Before Windows 8: poll. Callers take any return as a possible
        // spurious wake and look at their word again.
        Sleep(1);
        return 0;
    }
    if (calls->wait(word, &expected, sizeof expected, ms)) return 0;
    const DWORD error = GetLastError();
    return error == ERROR_TIMEOUT || error == WAIT_TIMEOUT || error == 0 ? win::kTimeout : error;
}

void address_wake(uint32_t *word, bool all) {
    if (const AddressCalls *calls = address_calls()) (all ? calls->wake_all : calls->wake_one)(word);
}

uint32_t thread_id32() { return GetCurrentThreadId(); }

namespace {

constinit std::atomic<DWORD> g_record_slot{TLS_OUT_OF_INDEXES};

DWORD record_slot() {
    DWORD slot = g_record_slot.load(std::memory_order_acquire);
    if (slot != TLS_OUT_OF_INDEXES) return slot;
    const DWORD mine = TlsAlloc();
    if (mine == TLS_OUT_OF_INDEXES) return mine;
    if (g_record_slot.compare_exchange_strong(slot, mine, std::memory_order_acq_rel)) return mine;
    TlsFree(mine); // another thread took one first
    return slot;
}

} // namespace

void *current_record() {
    const DWORD slot = g_record_slot.load(std::memory_order_acquire);
    return slot == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(slot);
}

void set_current_record(void *record) {
    const DWORD slot = record_slot();
    if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, record);
}

uint32_t thread_start(size_t stack_size, ThreadEntry entry, void *arg, void **handle, uint64_t *id) {
    DWORD tid = 0;
    // x64 Windows has one calling convention, so the entry is a valid thread
    // routine as it stands.
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void *>(entry));
    HANDLE h = CreateThread(nullptr, stack_size, routine, arg, 0, &tid);
    if (!h) {
        const DWORD error = GetLastError();
        return error ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    *handle = h;
    *id = tid;
    return 0;
}

void thread_close(void *handle) {
    if (handle) CloseHandle(handle);
}

} // namespace zul::detail::sys
