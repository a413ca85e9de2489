// Windows launch of a child: standard handles, an inheritance list holding
// exactly those, program resolution, the command line, the environment block,
// a new process group and a Job of its own, created suspended and resumed
// only inside its Job and once its image is known to be the checked program.
// Also the supervision calls.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/unicode.h>

#include "core/internal.h"
#include "process_internal.h"
#include "process_launch.h"
#include "process_win.h"
#include "sys.h"

namespace zul::detail {
namespace {

LaunchCalls g_launch{CreateProcessW, AssignProcessToJobObject, ResumeThread, QueryFullProcessImageNameW};

ProcessCalls g_calls{
    [](void *process) { return WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0; },
    [](void *process, uint32_t *code) {
        DWORD c = 0;
        if (!GetExitCodeProcess(process, &c)) return false;
        *code = c;
        return true;
    },
    [](void *process, uint32_t code) { return TerminateProcess(process, code) != 0; },
    [](void *job, uint32_t code) { return TerminateJobObject(job, code) != 0; },
    [](uint32_t pid) { return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) != 0; },
    [](void *handle) { return CloseHandle(handle) != 0; },
    [](void *handle, void **out) {
        return DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), out, 0, FALSE,
                               DUPLICATE_SAME_ACCESS) != 0;
    },
    [](void *handle, void *buffer, uint32_t len, uint32_t *got) {
        DWORD n = 0;
        const bool ok = ReadFile(handle, buffer, len, &n, nullptr) != 0;
        *got = n;
        return ok;
    },
    [](void *handle, const void *buffer, uint32_t len, uint32_t *put) {
        DWORD n = 0;
        const bool ok = WriteFile(handle, buffer, len, &n, nullptr) != 0;
        *put = n;
        return ok;
    },
};

using InitAttrList = BOOL(WINAPI *)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
using UpdateAttr = BOOL(WINAPI *)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T);
using DeleteAttrList = VOID(WINAPI *)(LPPROC_THREAD_ATTRIBUTE_LIST);

template <typename Fn> Fn kernel_proc(HMODULE kernel, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(kernel, name)));
}

// Owned UTF-16 text, seen as the wide text the Windows calls take.
struct Owned16 : zul::detail::Owned<uint16_t> {
    using Owned::Owned;
    wchar_t *w() const { return reinterpret_cast<wchar_t *>(p); }
};

uint16_t *to16(const char *text) { return zul_utf8_to_utf16_cstr(text, nullptr); }

// Everything one launch makes; the destructor is the clean-up that leaves
// nothing behind on any path.
struct Launch {
    HANDLE child[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    HANDLE parent[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    HANDLE list[3] = {};
    DWORD list_count = 0;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    DeleteAttrList delete_list = nullptr;
    Owned16 program, line, workdir;
    uint16_t *environment = nullptr;
    HANDLE job = nullptr;
    PROCESS_INFORMATION pi{};

    Launch() = default;
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;
    ~Launch() {
        if (attributes) {
            if (delete_list) delete_list(attributes);
            zul_free(attributes);
        }
        if (pi.hThread) CloseHandle(pi.hThread);
        if (pi.hProcess) CloseHandle(pi.hProcess);
        if (job) CloseHandle(job);
        for (int i = 0; i < 3; ++i) {
            // Output and error may share one handle.
            if (child[i] != INVALID_HANDLE_VALUE && (i != 2 || child[2] != child[1])) CloseHandle(child[i]);
            if (parent[i] != INVALID_HANDLE_VALUE) CloseHandle(parent[i]);
        }
        zul_free(environment);
    }
};

constexpr const char *kStreamOp[3] = {"spawn.stdin", "spawn.stdout", "spawn.stderr"};
constexpr const char *kStreamMessage[3] = {"process stdin could not be prepared",
                                           "process stdout could not be prepared",
                                           "process stderr could not be prepared"};
constexpr DWORD kStdHandle[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

void raise_stream(int i) { process_raise_native(ZUL_PROCESS_R_STDIO, kStreamOp[i], GetLastError(), kStreamMessage[i]); }

HANDLE open_null(int i) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE duplicate_inheritable(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return INVALID_HANDLE_VALUE;
    }
    return copy;
}

bool prepare_stream(Launch &l, int i, zul_stdio_mode mode, void *handle) {
    switch (mode) {
    case ZUL_STDIO_PIPE: {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE read = nullptr, write = nullptr;
        if (!CreatePipe(&read, &write, &sa, 0)) break;
        HANDLE mine = i == 0 ? write : read;
        l.child[i] = i == 0 ? read : write;
        if (!SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0)) {
            const DWORD error = GetLastError();
            CloseHandle(read);
            CloseHandle(write);
            l.child[i] = INVALID_HANDLE_VALUE;
            SetLastError(error);
            break;
        }
        l.parent[i] = mine;
        return true;
    }
    case ZUL_STDIO_NULL:
        l.child[i] = open_null(i);
        if (l.child[i] == INVALID_HANDLE_VALUE) break;
        return true;
    case ZUL_STDIO_HANDLE:
        if (!handle_valid(handle)) {
            SetLastError(ERROR_INVALID_HANDLE);
            break;
        }
        l.child[i] = duplicate_inheritable(handle);
        if (l.child[i] == INVALID_HANDLE_VALUE) break;
        return true;
    case ZUL_STDIO_INHERIT:
        l.child[i] = duplicate_inheritable(GetStdHandle(kStdHandle[i]));
        if (l.child[i] == INVALID_HANDLE_VALUE) {
            // A parent without this stream gives the child the null device.
            SetLastError(0);
            l.child[i] = open_null(i);
            if (l.child[i] == INVALID_HANDLE_VALUE) break;
        }
        return true;
    case ZUL_STDIO_STDOUT: l.child[2] = l.child[1]; return true;
    }
    raise_stream(i);
    return false;
}

bool build_handle_list(Launch &l, STARTUPINFOEXW &si) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto init = kernel ? kernel_proc<InitAttrList>(kernel, "InitializeProcThreadAttributeList") : nullptr;
    auto update = kernel ? kernel_proc<UpdateAttr>(kernel, "UpdateProcThreadAttribute") : nullptr;
    l.delete_list = kernel ? kernel_proc<DeleteAttrList>(kernel, "DeleteProcThreadAttributeList") : nullptr;
    if (!init || !update || !l.delete_list) {
        l.delete_list = nullptr;
        process_raise(ZUL_UNSUPPORTED, ZUL_PROCESS_R_LAUNCH, "spawn.handles",
                      "precise Windows handle inheritance is unavailable", GetLastError());
        return false;
    }
    for (HANDLE h : l.child) {
        bool seen = false;
        for (DWORD j = 0; j < l.list_count; ++j) seen = seen || l.list[j] == h;
        if (!seen) l.list[l.list_count++] = h;
    }
    SIZE_T size = 0;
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
        zul_free(list);
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.handles", error,
                             "Windows handle inheritance list could not be built");
        return false;
    }
    l.attributes = list;
    if (!update(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, l.list, l.list_count * sizeof(HANDLE), nullptr, nullptr)) {
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.handles", GetLastError(),
                             "Windows handle inheritance list could not be built");
        return false;
    }
    si.lpAttributeList = list;
    return true;
}

// A regular file (not a directory) at the path.
bool is_file(const wchar_t *path) {
    const DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Reads a text whose size the call reports first (GetSystemDirectoryW and
// the like), retrying when it grew in between.
template <typename Call> uint16_t *read_sized(Call call) {
    UINT n = call(nullptr, 0);
    while (n != 0) {
        auto *buffer = static_cast<uint16_t *>(zul_malloc(size_t{n} * 2));
        if (!buffer) return nullptr;
        const UINT r = call(reinterpret_cast<wchar_t *>(buffer), n);
        if (r != 0 && r < n) return buffer;
        zul_free(buffer);
        n = r;
    }
    return nullptr;
}

// The search list for a bare program name: the program's own directory, the
// system directories and PATH, never the current directory, where anybody
// who can write a file could plant a program of the same name.
uint16_t *search_list() {
    Owned16 app{read_sized([](wchar_t *b, UINT n) -> UINT {
        if (!b) return MAX_PATH;
        const DWORD r = GetModuleFileNameW(nullptr, b, n);
        return r >= n ? n * 2 : r;
    })};
    Owned16 system{read_sized([](wchar_t *b, UINT n) { return GetSystemDirectoryW(b, n); })};
    Owned16 windows{read_sized([](wchar_t *b, UINT n) { return GetWindowsDirectoryW(b, n); })};
    Owned16 path{read_sized([](wchar_t *b, UINT n) { return GetEnvironmentVariableW(L"PATH", b, n); })};
    // A part missing for want of memory (the launch starts with no pending
    // error) must not shorten the list: the search would go on to the parts
    // after it and could start another program of the same name.
    if (zul_last_error()) return nullptr;
    if (app.p) {
        if (wchar_t *slash = std::wcsrchr(app.w(), L'\\')) *slash = 0;
    }
    size_t total = 1;
    const Owned16 *parts[] = {&app, &system, &windows, &path};
    for (const Owned16 *part : parts) total += part->p ? std::wcslen(part->w()) + 1 : 0;
    auto *list = static_cast<uint16_t *>(zul_calloc(total, 2));
    if (!list) return nullptr;
    auto *out = reinterpret_cast<wchar_t *>(list);
    for (const Owned16 *part : parts) {
        if (!part->p || !part->p[0]) continue;
        if (out != reinterpret_cast<wchar_t *>(list)) *out++ = L';';
        const size_t n = std::wcslen(part->w());
        std::wmemcpy(out, part->w(), n);
        out += n;
    }
    return list;
}

// One SearchPathW attempt with a growing buffer; null when it fails.
uint16_t *search(const wchar_t *list, const wchar_t *name, const wchar_t *extension) {
    DWORD size = MAX_PATH;
    for (;;) {
        auto *buffer = static_cast<uint16_t *>(zul_malloc(size_t{size} * 2));
        if (!buffer) return nullptr;
        const DWORD r = SearchPathW(list, name, extension, size, reinterpret_cast<wchar_t *>(buffer), nullptr);
        if (r == 0 || r == MAXDWORD) {
            zul_free(buffer);
            return nullptr;
        }
        if (r < size) {
            if (is_file(reinterpret_cast<wchar_t *>(buffer))) return buffer;
            zul_free(buffer);
            return nullptr;
        }
        zul_free(buffer);
        size = r + 1;
    }
}

bool has_directory_part(const char *name) { return std::strpbrk(name, "\\/") || (name[0] && name[1] == ':'); }

// The program to start: the system's own cmd.exe for the shell; a program
// given as a path exactly as given, so that the file a caller checked is the
// file started; a bare name searched for with ".exe", then as it stands.
bool resolve_program(Launch &l, const zul_process_config *c) {
    if (c->target == ZUL_PROCESS_SHELL) {
        Owned16 system{read_sized([](wchar_t *b, UINT n) { return GetSystemDirectoryW(b, n); })};
        if (system.p) {
            const size_t n = std::wcslen(system.w());
            auto *path = static_cast<uint16_t *>(zul_malloc((n + 9) * 2));
            if (path) {
                std::wmemcpy(reinterpret_cast<wchar_t *>(path), system.w(), n);
                std::wmemcpy(reinterpret_cast<wchar_t *>(path) + n, L"\\cmd.exe", 9);
                l.program.p = path;
                if (is_file(l.program.w())) return true;
            }
        }
    } else if (has_directory_part(c->program)) {
        l.program.p = to16(c->program);
        if (l.program.p && is_file(l.program.w())) return true;
    } else {
        Owned16 name{to16(c->program)};
        Owned16 list{name.p ? search_list() : nullptr};
        if (list.p) {
            l.program.p = search(list.w(), name.w(), L".exe");
            if (!l.program.p) l.program.p = search(list.w(), name.w(), nullptr);
            if (l.program.p) return true;
        }
    }
    if (!zul_last_error()) {
        process_raise(ZUL_NOT_FOUND, ZUL_PROCESS_R_COMMAND, "spawn.command", "process program could not be resolved",
                      GetLastError());
    }
    return false;
}

bool build_command_line(Launch &l, const zul_process_config *c) {
    CommandLine line;
    bool ok = true;
    if (c->target == ZUL_PROCESS_SHELL) {
        ok = append_quoted(line, "cmd.exe") && line.append(" /D /S /C \"", 10) &&
             line.append(c->command, std::strlen(c->command)) && line.append("\"", 1);
    } else {
        const char *first = c->argv0 ? c->argv0 : c->program;
        const size_t plen = std::wcslen(l.program.w());
        // cmd.exe re-parses a batch program's command line by rules of its own.
        const bool batch = is_batch_program(l.program.p, plen);
        ok = batch ? append_batch_word(line, first) : append_first_word(line, first);
        for (uint64_t i = 0; ok && i < c->arg_count; ++i) {
            ok = line.append(" ", 1) && (batch ? append_batch_word(line, c->args[i]) : append_quoted(line, c->args[i]));
        }
    }
    if (ok) l.line.p = zul_utf8_to_utf16_cstr(line.data, nullptr);
    if (ok && l.line.p) return true;
    if (!zul_last_error()) {
        process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_COMMAND, "spawn.command", "process command is not valid UTF-8");
    }
    return false;
}

// A growing list of owned wide texts.
struct Entries {
    wchar_t **items = nullptr;
    size_t count = 0, capacity = 0;
    Entries() = default;
    Entries(const Entries &) = delete;
    Entries &operator=(const Entries &) = delete;
    ~Entries() {
        for (size_t i = 0; i < count; ++i) zul_free(items[i]);
        zul_free(items);
    }
    bool add(wchar_t *owned) {
        if (!owned) return false;
        if (count == capacity) {
            const size_t grown = capacity ? capacity * 2 : 64;
            auto **bigger = static_cast<wchar_t **>(zul_realloc(items, grown * sizeof(wchar_t *)));
            if (!bigger) {
                zul_free(owned);
                return false;
            }
            items = bigger;
            capacity = grown;
        }
        items[count++] = owned;
        return true;
    }
};

wchar_t *join(const wchar_t *a, size_t alen, const wchar_t *b, size_t blen, wchar_t sep) {
    if (alen > SIZE_MAX / 2 - blen - 2) return nullptr;
    auto *out = static_cast<wchar_t *>(zul_malloc((alen + blen + 2) * 2));
    if (!out) return nullptr;
    std::wmemcpy(out, a, alen);
    size_t n = alen;
    if (sep) out[n++] = sep;
    std::wmemcpy(out + n, b, blen);
    out[n + blen] = 0;
    return out;
}

bool build_environment_inner(Launch &l, const zul_process_config *c) {
    // The override names in UTF-16, in the order of the configuration.
    Entries names;
    for (uint64_t i = 0; i < c->env_count; ++i)
        if (!names.add(reinterpret_cast<wchar_t *>(to16(c->env[i].name)))) return false;
    Entries entries;
    if (c->inherit_env) {
        wchar_t *block = GetEnvironmentStringsW();
        if (!block) {
            process_raise_native(ZUL_PROCESS_R_ENVIRONMENT, "spawn.environment", GetLastError(),
                                 "parent environment could not be read");
            return false;
        }
        bool ok = true;
        for (const wchar_t *e = block; ok && *e; e += std::wcslen(e) + 1) {
            // Per-drive entries ("=C:=C:\x") keep the name that starts with '='.
            const wchar_t *eq = std::wcschr(e + 1, L'=');
            const size_t name_len = eq ? static_cast<size_t>(eq - e) : std::wcslen(e);
            bool overridden = false;
            for (uint64_t i = 0; !overridden && i < names.count; ++i) {
                overridden = std::wcslen(names.items[i]) == name_len && _wcsnicmp(names.items[i], e, name_len) == 0;
            }
            if (!overridden) ok = entries.add(join(e, std::wcslen(e), L"", 0, 0));
        }
        FreeEnvironmentStringsW(block);
        if (!ok) return false;
    }
    for (uint64_t i = 0; i < c->env_count; ++i) {
        if (!c->env[i].value) continue;
        bool later = false;
        for (uint64_t j = i + 1; !later && j < c->env_count; ++j) {
            later = _wcsicmp(names.items[i], names.items[j]) == 0;
        }
        if (later) continue;
        Owned16 value{to16(c->env[i].value)};
        if (!value.p) return false;
        const wchar_t *name = names.items[i];
        if (!entries.add(join(name, std::wcslen(name), value.w(), std::wcslen(value.w()), L'='))) return false;
    }
    std::qsort(entries.items, entries.count, sizeof(wchar_t *), [](const void *a, const void *b) {
        return _wcsicmp(*static_cast<wchar_t *const *>(a), *static_cast<wchar_t *const *>(b));
    });
    size_t units = entries.count ? 1 : 2;
    for (size_t i = 0; i < entries.count; ++i) units += std::wcslen(entries.items[i]) + 1;
    auto *block = static_cast<wchar_t *>(zul_calloc(units, 2));
    if (!block) return false;
    wchar_t *out = block;
    for (size_t i = 0; i < entries.count; ++i) {
        const size_t n = std::wcslen(entries.items[i]);
        std::wmemcpy(out, entries.items[i], n);
        out += n + 1;
    }
    l.environment = reinterpret_cast<uint16_t *>(block);
    return true;
}

bool build_environment(Launch &l, const zul_process_config *c) {
    if (build_environment_inner(l, c)) return true;
    if (!zul_last_error()) {
        process_raise(ZUL_NO_MEMORY, ZUL_PROCESS_R_ENVIRONMENT, "spawn.environment",
                      "process environment could not be built");
    }
    return false;
}

// Ends a child that was created but cannot be handed over, and waits for it.
void end_created(Launch &l, bool in_job) {
    if (in_job) {
        g_calls.terminate_job(l.job, 1);
    } else {
        TerminateProcess(l.pi.hProcess, 1);
    }
    WaitForSingleObject(l.pi.hProcess, INFINITE);
}

// The name the child's image was mapped from, growing the buffer as needed.
uint16_t *image_name(HANDLE process) {
    for (DWORD size = MAX_PATH;; size *= 2) {
        auto *buffer = static_cast<uint16_t *>(zul_malloc(size_t{size} * 2));
        if (!buffer) return nullptr;
        DWORD got = size;
        if (g_launch.image_name(process, 0, reinterpret_cast<wchar_t *>(buffer), &got)) return buffer;
        const DWORD error = GetLastError();
        zul_free(buffer);
        if (error != ERROR_INSUFFICIENT_BUFFER || size >= 0x10000) {
            process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.image", error, "process image name could not be read");
            return nullptr;
        }
    }
}

// Whether the suspended child's image is the file the caller checked. Its
// name is opened again and the file's identity compared: a path that led to
// another file when the child was created leads to that file now as well,
// while the caller's open handle keeps the checked file's identity its own.
// A batch program's image is cmd.exe, which opens the script by its name once
// it runs: the script that name leads to now is the one compared.
bool image_is_checked(const Launch &l, const zul_process_config *c) {
    const bool batch = is_batch_program(l.program.p, std::wcslen(l.program.w()));
    Owned16 read{batch ? nullptr : image_name(l.pi.hProcess)};
    if (!batch && !read.p) return false;
    const wchar_t *name = batch ? l.program.w() : read.w();
    const HANDLE file = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!known) {
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.image", error, "process image could not be identified");
        return false;
    }
    const uint64_t index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    if (info.dwVolumeSerialNumber == c->image_volume_serial && index == c->image_file_index) return true;
    process_raise(ZUL_ACCESS_DENIED, ZUL_PROCESS_R_IMAGE, "spawn.image", "process image is not the checked program");
    return false;
}

bool launch(const zul_process_config *c, Launched *out) {
    Launch l;
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;

    if (!prepare_stream(l, 0, c->stdin_mode, c->stdin_handle) ||
        !prepare_stream(l, 1, c->stdout_mode, c->stdout_handle) ||
        !prepare_stream(l, 2, c->stderr_mode, c->stderr_handle)) {
        return false;
    }
    si.StartupInfo.hStdInput = l.child[0];
    si.StartupInfo.hStdOutput = l.child[1];
    si.StartupInfo.hStdError = l.child[2];
    if (!build_handle_list(l, si)) return false;

    if (!resolve_program(l, c) || !build_command_line(l, c)) return false;
    if (c->workdir) {
        l.workdir.p = to16(c->workdir);
        if (!l.workdir.p) {
            if (!zul_last_error()) {
                process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_CONFIG, "spawn.workdir",
                              "process working directory is not valid UTF-8");
            }
            return false;
        }
    }
    if ((!c->inherit_env || c->env_count) && !build_environment(l, c)) return false;

    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    // A child that must enter its Job, or whose image must be checked, runs
    // no instruction before that is done.
    const bool suspended = c->new_group || c->check_image;
    if (suspended) flags |= CREATE_SUSPENDED;
    if (c->new_group) {
        l.job = CreateJobObjectW(nullptr, nullptr);
        if (!l.job) {
            process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.group", GetLastError(),
                                 "process Job could not be created");
            return false;
        }
        flags |= CREATE_NEW_PROCESS_GROUP;
    }
    if (c->hidden) {
        flags |= CREATE_NO_WINDOW;
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
    } else if (c->new_console) {
        flags |= CREATE_NEW_CONSOLE;
    }
    if (!g_launch.create_process(l.program.w(), l.line.w(), nullptr, nullptr, TRUE, flags, l.environment,
                                 l.workdir.p ? l.workdir.w() : nullptr, &si.StartupInfo, &l.pi)) {
        l.pi = PROCESS_INFORMATION{};
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.exec", GetLastError(), "process could not be started");
        return false;
    }
    if (c->check_image && !image_is_checked(l, c)) {
        end_created(l, false);
        return false;
    }
    if (c->new_group && !g_launch.assign_to_job(l.job, l.pi.hProcess)) {
        const DWORD error = GetLastError();
        end_created(l, false);
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.group", error, "process could not enter its Job");
        return false;
    }
    if (suspended && g_launch.resume_thread(l.pi.hThread) == static_cast<DWORD>(-1)) {
        const DWORD error = GetLastError();
        end_created(l, c->new_group != 0);
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.resume", error, "process main thread could not resume");
        return false;
    }
    out->process = l.pi.hProcess;
    out->job = l.job;
    out->pid = l.pi.dwProcessId;
    for (int i = 0; i < 3; ++i) {
        out->pipes[i] = l.parent[i];
        l.parent[i] = INVALID_HANDLE_VALUE;
    }
    l.pi.hProcess = nullptr;
    l.job = nullptr;
    return true;
}

} // namespace

LaunchCalls launch_set_calls(const LaunchCalls &calls) { return std::exchange(g_launch, calls); }

ProcessCalls process_set_calls(const ProcessCalls &calls) { return std::exchange(g_calls, calls); }

const ProcessCalls &process_calls() { return g_calls; }

// The thread's pending error is held aside for the whole launch, so that
// every "raised nothing" test sees only the launch's own errors, and a launch
// that succeeds leaves the last error as it found it.
bool process_launch(const zul_process_config *config, Launched *out) {
    zul_error *pending = zul_error_take();
    if (!launch(config, out)) {
        zul_error_release(pending);
        return false;
    }
    zul_error_release(zul_error_swap(pending));
    return true;
}

} // namespace zul::detail
