// Path operations that ask Windows: the executable and its long form, the
// current, profile and temporary directories, absolute and physical paths.
#include <windows.h>

#include <utility>

#include <zul/file.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/unicode.h>

#include "core/internal.h"
#include "fs/file_internal.h"
#include "fs/path_calls_win.h"
#include "fs/path_internal.h"

using namespace zul::detail::path;
using zul::Owned;

namespace {

zul::detail::PathCalls g_calls{GetModuleFileNameW, GetLongPathNameW, CreateFileW};

// Closes a file handle on every exit, keeping the thread's last Windows
// error so that a failure captured before the close stays readable.
struct HandleGuard {
    HANDLE h;
    explicit HandleGuard(HANDLE handle) : h(handle) {}
    HandleGuard(const HandleGuard &) = delete;
    HandleGuard &operator=(const HandleGuard &) = delete;
    ~HandleGuard() {
        if (h == INVALID_HANDLE_VALUE) return;
        const DWORD saved = GetLastError();
        CloseHandle(h);
        SetLastError(saved);
    }
};

// The normalised physical path under its drive letter ("\\?\C:\..."), not
// under a volume GUID or an NT device name.
constexpr DWORD kFinalPathFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;

char *to_utf8(const wchar_t *text, size_t len) { return zul::from_wide(text, len).release(); }

struct Messages {
    const char *operation;
    const char *query; // the sizing call failed
    const char *read;  // a reading call failed
};

// A call that answers as zul::read_sized expects, with the Windows error of
// a failed call kept in *error.
template <typename Call> zul::SizedText<wchar_t> read_keeping_error(Call call, DWORD *error) {
    return zul::read_sized<wchar_t>([&](wchar_t *buf, uint32_t size) {
        const DWORD got = call(buf, size);
        if (got == 0) *error = GetLastError();
        return static_cast<uint32_t>(got);
    });
}

// The text, or null with the failure raised.
template <typename Call> char *read_string(Call call, const Messages &m) {
    DWORD error = 0;
    const zul::SizedText<wchar_t> read = read_keeping_error(call, &error);
    if (read.failed) raise_native(m.operation, error, read.sizing ? m.query : m.read);
    return read.text ? to_utf8(read.text.get(), read.length) : nullptr;
}

char *clean_windows(char *path) {
    if (!path) return nullptr;
    Owned<char> held(path);
    return zul_path_clean(zul_span_from_cstr(path), ZUL_PATH_WINDOWS);
}

} // namespace

extern "C" {

char *zul_path_executable(void) {
    // GetModuleFileNameW cuts the path to the buffer without saying how much
    // it needs: a full buffer asks for twice as much, 24 times at most.
    constexpr DWORD kFirst = 256, kLast = kFirst << 23;
    bool truncated = false;
    DWORD error = 0;
    const zul::SizedText<wchar_t> read = read_keeping_error(
        [&truncated](wchar_t *buf, DWORD size) -> DWORD {
            if (!buf) return kFirst;
            SetLastError(0);
            const DWORD got = g_calls.module_file_name(nullptr, buf, size);
            if (got < size) return got;
            if (size < kLast) return size * 2;
            truncated = true;
            return 0;
        },
        &error);
    if (truncated) {
        zul_raise_size_overflow();
    } else if (read.failed) {
        raise_native("executable", error, "failed to read the executable path");
    }
    return read.text ? to_utf8(read.text.get(), read.length) : nullptr;
}

char *zul_path_app_dir(void) {
    Owned<char> exe(zul_path_executable());
    if (!exe.get()) return nullptr;
    Owned<char> parent(zul_path_parent(exe.get()));
    if (!parent.get()) return nullptr;
    if (!parent.get()[0]) {
        raise(ZUL_NOT_FOUND, ZUL_PATH_R_SYSTEM, "app-dir", "the executable path has no parent directory");
        return nullptr;
    }
    return parent.release();
}

char *zul_path_cwd(void) {
    return read_string([](wchar_t *buf, DWORD size) { return GetCurrentDirectoryW(size, buf); },
                       {"cwd", "failed to query the current directory", "failed to read the current directory"});
}

bool zul_path_set_cwd(const char *path) {
    if (!path) {
        zul_raise_invalid_argument();
        return false;
    }
    const Owned<wchar_t> w = zul::to_wide(path);
    if (!w.get()) return false;
    if (!SetCurrentDirectoryW(w.get())) {
        raise_native("set-cwd", GetLastError(), "failed to change the current directory");
        return false;
    }
    return true;
}

char *zul_path_home(void) {
    DWORD error = 0;
    const zul::SizedText<wchar_t> read = read_keeping_error(
        [](wchar_t *buf, DWORD size) {
            SetLastError(0);
            return GetEnvironmentVariableW(L"USERPROFILE", buf, size);
        },
        &error);
    if (read.text) return to_utf8(read.text.get(), read.length);
    if (!read.failed) return nullptr;
    if (read.sizing && error == ERROR_ENVVAR_NOT_FOUND)
        raise(ZUL_NOT_FOUND, ZUL_PATH_R_SYSTEM, "home", "the user profile directory is not available", error);
    else if (read.sizing)
        raise_native("home", error, "failed to query the user profile directory");
    else if (error == 0)
        raise(ZUL_NOT_FOUND, ZUL_PATH_R_SYSTEM, "home", "the user profile directory is empty");
    else
        raise_native("home", error, "failed to read the user profile directory");
    return nullptr;
}

char *zul_path_temp(void) {
    return clean_windows(
        read_string([](wchar_t *buf, DWORD size) { return GetTempPathW(size, buf); },
                    {"temp", "failed to query the temporary directory", "failed to read the temporary directory"}));
}

char *zul_path_absolute(const char *path) {
    if (!path) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (!path[0]) return zul_path_cwd();
    const Owned<wchar_t> w = zul::to_wide(path);
    if (!w.get()) return nullptr;
    const wchar_t *text = w.get();
    return clean_windows(
        read_string([text](wchar_t *buf, DWORD size) { return GetFullPathNameW(text, size, buf, nullptr); },
                    {"absolute", "failed to resolve an absolute path", "failed to resolve an absolute path"}));
}

char *zul_path_long(const char *path) {
    if (!path || !path[0]) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    const Owned<wchar_t> w = zul::to_wide(path);
    if (!w.get()) return nullptr;
    const wchar_t *text = w.get();
    return read_string([text](wchar_t *buf, DWORD size) { return g_calls.long_path_name(text, buf, size); },
                       {"long", "failed to query the long path", "failed to read the long path"});
}

char *zul_path_real_open(const char *path, zul_file **file) {
    if (file) *file = nullptr;
    if (!path || !path[0]) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    const Owned<wchar_t> w = zul::to_wide(path);
    if (!w.get()) return nullptr;
    // Backup semantics lets directories open too; links and junctions are
    // followed, so the handle is the physical file. Only the attributes are
    // asked for: that needs no right to the contents, and with every sharing
    // mode granted the open disturbs no other user of the file.
    HandleGuard opened(g_calls.create_file(w.get(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (opened.h == INVALID_HANDLE_VALUE) {
        raise_native("real", GetLastError(), "failed to open the path for resolution");
        return nullptr;
    }
    const HANDLE h = opened.h;
    Owned<char> physical(
        read_string([h](wchar_t *buf, DWORD size) { return GetFinalPathNameByHandleW(h, buf, size, kFinalPathFlags); },
                    {"real", "failed to query the physical path", "failed to read the physical path"}));
    if (!physical || !file) return physical.release();
    // The handle goes to a file object that answers only stat: it holds the
    // resolved file, so its identity cannot pass to another file meanwhile.
    *file = zul::detail::file_from_handle_reading(std::exchange(opened.h, INVALID_HANDLE_VALUE), 0);
    if (!*file) return nullptr;
    return physical.release();
}

char *zul_path_real(const char *path) { return zul_path_real_open(path, nullptr); }

char *zul_path_relative(const char *base, const char *target) {
    if (!base || !target) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    Owned<char> b(zul_path_absolute(base));
    if (!b.get()) return nullptr;
    Owned<char> t(zul_path_absolute(target));
    if (!t.get()) return nullptr;
    return zul_path_relative_lexical(zul_span_from_cstr(b.get()), zul_span_from_cstr(t.get()), ZUL_PATH_NATIVE);
}

} // extern "C"

zul::detail::PathCalls zul::detail::path_set_calls(const PathCalls &calls) { return std::exchange(g_calls, calls); }
