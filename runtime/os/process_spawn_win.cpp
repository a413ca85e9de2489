// The Windows launch of a child, step by step: the standard streams and the
// handles it inherits, the program, the command line, the environment, the
// Job of a new process group; the child created suspended whenever it must
// enter its Job or have its image checked first, and resumed only then.
#include <cwchar>
#include <utility>

#include <zul/errors.h>

#include "fs/file_calls_win.h"
#include "process_command_line.h"
#include "process_spawn_win.h"

namespace zul::detail {
namespace {

// A program whose manifest asks for administrator rights, started without
// them (winerror.h names it only in some SDKs).
constexpr DWORD kElevationRequired = 740;

// Ends a child that was created but cannot be handed over, and waits for its
// end. A child the system refused to end is not waited for: it stays
// suspended and would never end by itself, and the launch must return.
void end_created(Launch &launch, bool in_job) {
    const ProcessCalls &os = process_calls();
    const bool ended = in_job ? os.terminate_job(launch.job, 1) : os.terminate(launch.pi.hProcess, 1);
    if (ended) os.wait(launch.pi.hProcess);
}

// The name the child's image was mapped from. The call says only that the
// buffer is too small: then twice as much, up to 64 Ki units.
wchar_t *image_name(HANDLE process) {
    DWORD error = 0;
    zul::SizedText<wchar_t> read = zul::read_sized<wchar_t>([&](wchar_t *buffer, uint32_t size) -> uint32_t {
        if (!buffer) return MAX_PATH;
        DWORD got = size;
        if (launch_calls().image_name(process, 0, buffer, &got)) return got;
        error = GetLastError();
        return error == ERROR_INSUFFICIENT_BUFFER && size < 0x10000 ? size * 2 : 0;
    });
    if (read.failed)
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.image", error, "process image name could not be read");
    return read.text.release();
}

// A full path in the device namespace ("\\?\C:\...", "\\?\UNC\server\..."),
// where Windows takes every name as it stands; any other path as it is.
wchar_t *exact_form(const wchar_t *path) {
    const size_t len = std::wcslen(path);
    const bool drive = len >= 3 && path[1] == L':' && path[2] == L'\\';
    const bool unc = len >= 3 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.';
    const wchar_t *lead = drive ? L"\\\\?\\" : unc ? L"\\\\?\\UNC" : L"";
    const size_t skip = unc ? 1 : 0; // "\\server" becomes "UNC\server"
    const size_t lead_len = std::wcslen(lead);
    auto *out = static_cast<wchar_t *>(zul_malloc((lead_len + len - skip + 1) * sizeof(wchar_t)));
    if (!out) return nullptr;
    std::wmemcpy(out, lead, lead_len);
    std::wmemcpy(out + lead_len, path + skip, len - skip + 1);
    return out;
}

// Whether the suspended child's image is the file the caller checked. Its
// name is opened again and the file's identity compared: a path that led to
// another file when the child was created leads to that file now as well,
// while the caller's open handle keeps the checked file's identity its own.
// A batch program's image is cmd.exe, which opens the script by its name once
// it runs: the script that name leads to now is the one compared.
bool image_is_checked(const Launch &launch, const zul_process_config *config) {
    const bool batch =
        is_batch_program(reinterpret_cast<const uint16_t *>(launch.program.get()), std::wcslen(launch.program.get()));
    Wide read{batch ? nullptr : image_name(launch.pi.hProcess)};
    if (!batch && !read.get()) return false;
    // The image's name (which the system gives in full, without "." or "..")
    // is reopened as it stands: an ordinary path would lose a folder's
    // trailing dots and spaces, and stop at 260 characters where long paths
    // are not enabled, and so name another file or none. A script's name is
    // the caller's, whose spelling counts as given.
    Wide exact{batch ? nullptr : exact_form(read.get())};
    if (!batch && !exact.get()) return false;
    const HANDLE file = launch_calls().open_file(batch ? launch.program.get() : exact.get(), FILE_READ_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FileIdentity id{};
    const bool known = file != INVALID_HANDLE_VALUE && file_read_identity(file, &id);
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!known) {
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.image", error, "process image could not be identified");
        return false;
    }
    if (id.volume_serial == config->image_volume_serial && id.index_low == config->image_file_index &&
        id.index_high == config->image_file_index_high)
        return true;
    process_raise(ZUL_ACCESS_DENIED, ZUL_PROCESS_R_IMAGE, "spawn.image", "process image is not the checked program");
    return false;
}

// Hands the launch's child over to the caller's record.
void hand_over(Launch &launch, Launched *out) {
    out->process = launch.pi.hProcess;
    out->job = launch.job;
    out->pid = launch.pi.dwProcessId;
    for (int i = 0; i < 3; ++i) {
        out->pipes[i] = launch.parent[i];
        launch.parent[i] = INVALID_HANDLE_VALUE;
    }
    launch.pi.hProcess = nullptr;
    launch.job = nullptr;
}

// The shell's start of the program, with the words after the first as its
// parameters (the shell puts the quoted program and a blank before them).
// No handles are inherited and no instruction can be kept from running
// before the start returns: the image check comes after.
bool launch_through_shell(Launch &launch, const zul_process_config *config, Launched *out) {
    const wchar_t *words = launch.line.get() + launch.first_units;
    if (*words == L' ') ++words;
    SHELLEXECUTEINFOW shell{};
    shell.cbSize = sizeof shell;
    // The process to wait for, the start done before the call returns, and
    // no error box of the shell's: the caller reports.
    shell.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    shell.lpFile = launch.program.get();
    shell.lpParameters = words;
    shell.lpDirectory = launch.workdir.get();
    shell.nShow = config->hidden ? SW_HIDE : SW_SHOWNORMAL;
    if (!launch_calls().shell_execute(&shell)) {
        const DWORD error = GetLastError();
        if (error == ERROR_CANCELLED)
            process_raise(ZUL_CANCELLED, ZUL_PROCESS_R_ELEVATION, "spawn.shell",
                          "the user declined to let the program run with administrator rights", error);
        else
            process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.shell", error,
                                 "process could not be started through the shell");
        return false;
    }
    if (!shell.hProcess) {
        process_raise(ZUL_UNSUPPORTED, ZUL_PROCESS_R_LAUNCH, "spawn.shell", "the shell started no process to wait for");
        return false;
    }
    launch.pi.hProcess = shell.hProcess;
    launch.pi.dwProcessId = GetProcessId(shell.hProcess);
    if (config->check_image && !image_is_checked(launch, config)) {
        end_created(launch, false);
        return false;
    }
    hand_over(launch, out);
    return true;
}

// What one instantiation of the launch can make, as the reader's Syntax says
// what it can read: the general spawn every form, the plain spawn only what
// process_plain_config_check lets through, which then needs no code for the
// rest.
struct Forms {
    bool search = true;  // a shell target or a bare name, found by search
    bool streams = true; // streams other than the parent's own
    bool group = true;   // new_group: a process group and a Job of its own
    bool window = true;  // new_console, hidden
};
constexpr Forms kEveryForm{};
constexpr Forms kPlain{false, false, false, false};

bool prepare_streams(Launch &launch, const zul_process_config *config) {
    return prepare_stream(launch, 0, config->stdin_mode, config->stdin_handle) &&
           prepare_stream(launch, 1, config->stdout_mode, config->stdout_handle) &&
           prepare_stream(launch, 2, config->stderr_mode, config->stderr_handle);
}

template <Forms F> bool launch_child(const zul_process_config *config, Launched *out) {
    Launch launch;
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;

    if constexpr (F.streams) {
        if (!prepare_streams(launch, config)) return false;
    } else {
        if (!inherit_stream(launch, 0) || !inherit_stream(launch, 1) || !inherit_stream(launch, 2)) return false;
    }
    si.StartupInfo.hStdInput = launch.child[0];
    si.StartupInfo.hStdOutput = launch.child[1];
    si.StartupInfo.hStdError = launch.child[2];
    if (!build_handle_list(launch, si)) return false;

    if constexpr (F.search) {
        if (!resolve_program(launch, config)) return false;
    } else {
        if (!program_at_path(launch, config)) return false;
    }
    if (!build_command_line(launch, config)) return false;
    if (config->workdir) {
        launch.workdir = zul::to_wide(config->workdir);
        if (!launch.workdir.get()) {
            if (!zul_last_error()) {
                process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_CONFIG, "spawn.workdir",
                              "process working directory is not valid UTF-8");
            }
            return false;
        }
    }
    if (config->through_shell) return launch_through_shell(launch, config, out);
    if ((!config->inherit_env || config->env_count) && !build_environment(launch, config)) return false;

    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    // A child that must enter its Job, or whose image must be checked, runs
    // no instruction before that is done.
    const bool group = F.group && config->new_group;
    const bool suspended = group || config->check_image;
    if (suspended) flags |= CREATE_SUSPENDED;
    if (group) {
        launch.job = CreateJobObjectW(nullptr, nullptr);
        if (!launch.job) {
            process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.group", GetLastError(),
                                 "process Job could not be created");
            return false;
        }
        flags |= CREATE_NEW_PROCESS_GROUP;
    }
    if (F.window && config->hidden) {
        flags |= CREATE_NO_WINDOW;
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
    } else if (F.window && config->new_console) {
        flags |= CREATE_NEW_CONSOLE;
    }
    if (!launch_calls().create_process(launch.program.get(), launch.line.get(), nullptr, nullptr, TRUE, flags,
                                       launch.environment.get(), launch.workdir.get(), &si.StartupInfo, &launch.pi)) {
        launch.pi = PROCESS_INFORMATION{};
        const DWORD error = GetLastError();
        // Its manifest asks for administrator rights: only the shell's start
        // brings the system's prompt.
        process_raise_native(error == kElevationRequired ? ZUL_PROCESS_R_ELEVATION : ZUL_PROCESS_R_LAUNCH, "spawn.exec",
                             error, "process could not be started");
        return false;
    }
    if (config->check_image && !image_is_checked(launch, config)) {
        end_created(launch, false);
        return false;
    }
    if (group && !launch_calls().assign_to_job(launch.job, launch.pi.hProcess)) {
        const DWORD error = GetLastError();
        end_created(launch, false);
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.group", error, "process could not enter its Job");
        return false;
    }
    if (suspended && launch_calls().resume_thread(launch.pi.hThread) == static_cast<DWORD>(-1)) {
        const DWORD error = GetLastError();
        end_created(launch, group);
        process_raise_native(ZUL_PROCESS_R_LAUNCH, "spawn.resume", error, "process main thread could not resume");
        return false;
    }
    hand_over(launch, out);
    return true;
}

// The thread's pending error is held aside for the whole launch, so that
// every "raised nothing" test sees only the launch's own errors, and a launch
// that succeeds leaves the last error as it found it.
template <Forms F> bool launch(const zul_process_config *config, Launched *out) {
    zul_error *pending = zul_error_take();
    if (!launch_child<F>(config, out)) {
        zul_error_release(pending);
        return false;
    }
    zul_error_release(zul_error_swap(pending));
    return true;
}

} // namespace

bool process_launch(const zul_process_config *config, Launched *out) { return launch<kEveryForm>(config, out); }

bool process_launch_plain(const zul_process_config *config, Launched *out) { return launch<kPlain>(config, out); }

} // namespace zul::detail
