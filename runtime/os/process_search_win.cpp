// The program file to start: the system's own cmd.exe for the shell, a path
// exactly as given, a bare name searched for in a list that never holds the
// current directory.
#include <cstring>
#include <cwchar>

#include "process_spawn_win.h"

namespace zul::detail {
namespace {

// A regular file (not a directory) at the path.
bool is_file(const wchar_t *path) {
    const DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// GetModuleFileNameW answered as zul::read_sized expects: it truncates
// without saying how much it needs, so a full buffer asks for twice as much.
uint32_t module_file_name(wchar_t *buffer, uint32_t n) {
    if (!buffer) return MAX_PATH;
    const DWORD got = GetModuleFileNameW(nullptr, buffer, n);
    return got < n ? got : n < 0x10000 ? n * 2 : 0;
}

uint32_t system_directory(wchar_t *buffer, uint32_t n) { return GetSystemDirectoryW(buffer, n); }

// A text from a call that answers as zul::read_sized expects; null when the
// call fails, with an error raised only when memory ran out.
template <typename Call> Wide read_text(Call call) { return zul::read_sized<wchar_t>(call).text; }

// The search list for a bare program name: the program's own directory, the
// system directories and PATH, never the current directory, where anybody
// who can write a file could plant a program of the same name.
wchar_t *search_list() {
    Wide app = read_text(module_file_name);
    Wide system = read_text(system_directory);
    Wide windows = read_text([](wchar_t *b, uint32_t n) -> uint32_t { return GetWindowsDirectoryW(b, n); });
    Wide path = read_text([](wchar_t *b, uint32_t n) -> uint32_t { return GetEnvironmentVariableW(L"PATH", b, n); });
    // A part missing for want of memory (the launch starts with no pending
    // error) must not shorten the list: the search would go on to the parts
    // after it and could start another program of the same name.
    if (zul_last_error()) return nullptr;
    if (app.get()) {
        if (wchar_t *slash = std::wcsrchr(app.get(), L'\\')) *slash = 0;
    }
    size_t total = 1;
    const Wide *parts[] = {&app, &system, &windows, &path};
    for (const Wide *part : parts) total += part->get() ? std::wcslen(part->get()) + 1 : 0;
    auto *list = static_cast<wchar_t *>(zul_calloc(total, sizeof(wchar_t)));
    if (!list) return nullptr;
    wchar_t *out = list;
    for (const Wide *part : parts) {
        if (!part->get() || !part->get()[0]) continue;
        if (out != list) *out++ = L';';
        const size_t n = std::wcslen(part->get());
        std::wmemcpy(out, part->get(), n);
        out += n;
    }
    return list;
}

// The failure of a program that was not found: raised unless a failure
// (no memory) already was.
bool unresolved() {
    if (!zul_last_error()) {
        process_raise(ZUL_NOT_FOUND, ZUL_PROCESS_R_COMMAND, "spawn.command", "process program could not be resolved",
                      GetLastError());
    }
    return false;
}

// One SearchPathW attempt; null when it finds nothing, or no regular file.
wchar_t *search(const wchar_t *list, const wchar_t *name, const wchar_t *extension) {
    Wide found = read_text([&](wchar_t *buffer, uint32_t size) -> uint32_t {
        if (!buffer) return MAX_PATH;
        const DWORD r = SearchPathW(list, name, extension, size, buffer, nullptr);
        return r == MAXDWORD ? 0 : r;
    });
    return found && is_file(found.get()) ? found.release() : nullptr;
}

} // namespace

bool program_at_path(Launch &launch, const zul_process_config *config) {
    launch.program = zul::to_wide(config->program);
    if (launch.program.get() && is_file(launch.program.get())) return true;
    return unresolved();
}

// The program to start: the system's own cmd.exe for the shell; a program
// given as a path exactly as given, so that the file a caller checked is the
// file started; a bare name searched for with ".exe", then as it stands.
bool resolve_program(Launch &launch, const zul_process_config *config) {
    if (config->target == ZUL_PROCESS_SHELL) {
        Wide system = read_text(system_directory);
        if (system.get()) {
            const size_t n = std::wcslen(system.get());
            auto *path = static_cast<wchar_t *>(zul_malloc((n + 9) * sizeof(wchar_t)));
            if (path) {
                std::wmemcpy(path, system.get(), n);
                std::wmemcpy(path + n, L"\\cmd.exe", 9);
                launch.program.reset(path);
                if (is_file(launch.program.get())) return true;
            }
        }
    } else if (process_program_is_path(config->program)) {
        return program_at_path(launch, config);
    } else {
        const Wide name = zul::to_wide(config->program);
        Wide list{name.get() ? search_list() : nullptr};
        if (list.get()) {
            launch.program.reset(search(list.get(), name.get(), L".exe"));
            if (!launch.program.get()) launch.program.reset(search(list.get(), name.get(), nullptr));
            if (launch.program.get()) return true;
        }
    }
    return unresolved();
}

} // namespace zul::detail
