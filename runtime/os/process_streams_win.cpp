// The child's standard streams (the parent's own, a new pipe, the null
// device, a caller's handle) and the attribute list that lets the child
// inherit exactly those handles and no other.
#include "process_spawn_win.h"

namespace zul::detail {
namespace {

using InitAttrList = BOOL(WINAPI *)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
using UpdateAttr = BOOL(WINAPI *)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T);

// A name the module doesn't export comes back as null, which the caller must test before calling.
// The step through void * keeps compilers from warning about a cast between unrelated function
// types.
template <typename Fn> Fn kernel_proc(HMODULE kernel, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(kernel, name)));
}

constexpr const char *kStreamOp[3] = {"spawn.stdin", "spawn.stdout", "spawn.stderr"};
constexpr const char *kStreamMessage[3] = {"process stdin could not be prepared",
                                           "process stdout could not be prepared",
                                           "process stderr could not be prepared"};
// Indexed by stream number like the two tables above: 0 input, 1 output, 2 error.
constexpr DWORD kStdHandle[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

// Reads the thread's last error, so a failing step must leave its code in place until this runs.
void raise_stream(int i) { process_raise_native(ZUL_PROCESS_R_STDIO, kStreamOp[i], GetLastError(), kStreamMessage[i]); }

// The handle is created inheritable because the attribute list accepts no other kind. Stream 0 is
// opened for reading, the other two for writing.
HANDLE open_null(int i) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The launch owns the copy, so its destructor closes that and leaves the source handle open. A
// null handle, which GetStdHandle gives when there is no such stream, counts as a failure.
HANDLE duplicate_inheritable(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return INVALID_HANDLE_VALUE;
    }
    return copy;
}

} // namespace

// A case that fails breaks out to the shared raise below; one that succeeds returns directly.
bool prepare_stream(Launch &launch, int i, zul_stdio_mode mode, void *handle) {
    switch (mode) {
    case ZUL_STDIO_PIPE: {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE read = nullptr, write = nullptr;
        if (!CreatePipe(&read, &write, &sa, 0)) break;
        HANDLE mine = i == 0 ? write : read;
        launch.child[i] = i == 0 ? read : write;
        // CreatePipe made both ends inheritable. A child that also held the write end of its own
        // input would never read end of file.
        if (!SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0)) {
            // Kept because CloseHandle may overwrite the code that raise_stream reports.
            const DWORD error = GetLastError();
            CloseHandle(read);
            CloseHandle(write);
            // The slot is emptied so that the destructor does not close the handle a second time.
            launch.child[i] = INVALID_HANDLE_VALUE;
            SetLastError(error);
            break;
        }
        launch.parent[i] = mine;
        return true;
    }
    case ZUL_STDIO_NULL:
        launch.child[i] = open_null(i);
        if (launch.child[i] == INVALID_HANDLE_VALUE) break;
        return true;
    case ZUL_STDIO_HANDLE:
        if (!handle_valid(handle)) {
            SetLastError(ERROR_INVALID_HANDLE);
            break;
        }
        launch.child[i] = duplicate_inheritable(handle);
        if (launch.child[i] == INVALID_HANDLE_VALUE) break;
        return true;
    case ZUL_STDIO_INHERIT: return inherit_stream(launch, i);
    // Shares stream 1's handle, so stream 1 must be prepared first, as prepare_streams does. The
    // destructor closes the shared handle once.
    case ZUL_STDIO_STDOUT: launch.child[2] = launch.child[1]; return true;
    }
    raise_stream(i);
    return false;
}

bool inherit_stream(Launch &launch, int i) {
    launch.child[i] = duplicate_inheritable(GetStdHandle(kStdHandle[i]));
    if (launch.child[i] == INVALID_HANDLE_VALUE) {
        // A parent without this stream gives the child the null device.
        SetLastError(0);
        launch.child[i] = open_null(i);
        if (launch.child[i] == INVALID_HANDLE_VALUE) {
            raise_stream(i);
            return false;
        }
    }
    return true;
}

// Needs all three child slots filled.
bool build_handle_list(Launch &launch, STARTUPINFOEXW &si) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto init = kernel ? kernel_proc<InitAttrList>(kernel, "InitializeProcThreadAttributeList") : nullptr;
    auto update = kernel ? kernel_proc<UpdateAttr>(kernel, "UpdateProcThreadAttribute") : nullptr;
    launch.delete_list = kernel ? kernel_proc<DeleteAttrList>(kernel, "DeleteProcThreadAttributeList") : nullptr;
    if (!init || !update || !launch.delete_list) {
        launch.delete_list = nullptr;
        process_raise(ZUL_UNSUPPORTED, ZUL_PROCESS_R_LAUNCH, "spawn.handles",
                      "precise Windows handle inheritance is unavailable", GetLastError());
        return false;
    }
    // A shared handle is listed once: child handles A, B, B give the list A, B and a count of 2.
    for (HANDLE h : launch.child) {
        bool seen = false;
        for (DWORD j = 0; j < launch.list_count; ++j) seen = seen || launch.list[j] == h;
        if (!seen) launch.list[launch.list_count++] = h;
    }
    SIZE_T size = 0;
    // This call is expected to fail; it only reports the size needed, so the size is tested and
    // not the result.
    init(nullptr, 1, 0, &size);
    if (size == 0) {
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.handles", GetLastError(),
                             "Windows handle attribute size is unavailable");
        return false;
    }
    auto *list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(zul_malloc(size));
    if (!list) return false;
    if (!init(list, 1, 0, &size)) {
        const DWORD error = GetLastError();
        // Freed by hand, since the launch does not own the list yet and its destructor must not
        // delete a list that was never initialized.
        zul_free(list);
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.handles", error,
                             "Windows handle inheritance list could not be built");
        return false;
    }
    // From here the destructor deletes and frees the list, also when the update below fails.
    launch.attributes = list;
    // The attribute list keeps a pointer to launch.list and not a copy, so that array must stay in
    // place until the child is created. The size is in bytes: two 8-byte handles make 16.
    if (!update(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, launch.list, launch.list_count * sizeof(HANDLE), nullptr,
                nullptr)) {
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.handles", GetLastError(),
                             "Windows handle inheritance list could not be built");
        return false;
    }
    si.lpAttributeList = list;
    return true;
}

} // namespace zul::detail
