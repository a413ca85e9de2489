// The forwarded launch: the child's argument vector, the depth guard, the
// kill-on-close Job around the forwarder, the front end's guard, the spawn of
// exactly the checked program, the wait loop, and the release of the Job
// after a normal end.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cwchar>
#include <utility>

#include <zul/env.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/number.h>
#include <zul/process.h>
#include <zul/sync.h>
#include <zul/time.h>
#include <zul/value.h>

#include "kiv.h"
#include "run.h"
#include "timeline.h"

extern "C" {
uint32_t kiv_interrupt_pending = 0;
void *kiv_job = nullptr;
}

namespace kiv {
namespace {

constexpr DWORD kWaitSliceMs = 25;
constexpr const char *kDepthVariable = "KIV_CLI_FORWARD_DEPTH";
constexpr unsigned kMaxDepth = 3;

// A program gets the caller's words exactly as they were typed: the rest of
// the forwarder's own command line after its first word, untouched, so that
// a program that reads its line itself (cmd.exe, installers, programs with a
// splitter of their own) sees what it would see run directly. cmd.exe reads
// a batch program's line by rules of its own, and a forwarder run without a
// line has only its argument vector: there each word is converted, checked
// and quoted afresh.
bool pass_line_as_typed(const Run &run) { return run.command_line && !zul_process_is_batch(run.physical_target.get()); }

bool build_argv(Run &run, int argc, wchar_t **argv) {
    const bool as_typed = pass_line_as_typed(run);
    const uint64_t own = as_typed ? 0 : static_cast<uint64_t>(argc > 0 ? argc - 1 : 0);
    if (own > kMaxArguments) return run.fail("Too many command arguments");
    const zul_value *args = nullptr;
    uint64_t prefix = 0;
    if (!prefix_count(run, own, &args, &prefix)) return false;

    if (!run.argv.allocate(static_cast<size_t>(prefix + own))) return run.fail("Out of memory");
    for (uint64_t i = 0; i < prefix; ++i) {
        zul_span text{};
        if (!prefix_text(run, args, i, &text)) return false;
        run.argv[i] = zul_strndup(text.data, text.len);
        if (!run.argv[i]) return run.fail(kBadPrefix, run.target);
    }
    for (uint64_t i = 0; i < own; ++i) {
        const wchar_t *arg = argv[i + 1];
        const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, arg, -1, nullptr, 0, nullptr, nullptr);
        char *text = size > 0 ? static_cast<char *>(zul_malloc(static_cast<size_t>(size))) : nullptr;
        if (!text || WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, arg, -1, text, size, nullptr, nullptr) <= 0) {
            zul_free(text);
            return run.fail("Invalid Unicode argument or out of memory", run.target);
        }
        run.argv[prefix + i] = text;
    }
    if (as_typed) {
        const auto *line = reinterpret_cast<const uint16_t *>(run.command_line);
        const size_t len = std::wcslen(run.command_line);
        const uint64_t rest = zul_command_line_rest(line, len);
        run.tail = line + rest;
        run.tail_len = len - rest;
    }
    return true;
}

bool check_depth(Run &run) {
    // A value that cannot be read (not UTF-16) counts as depth 0, and its
    // error must not become the Cause of a later failure. Running out of
    // memory is the forwarder's own failure, not an answer about the depth.
    char *text = nullptr;
    if (!zul_env_lookup(kDepthVariable, &text)) {
        if (zul_error_find_code(zul_last_error(), ZUL_NO_MEMORY)) return run.fail("Out of memory");
        zul_clear_error();
    }
    unsigned depth = 0;
    bool refused = false;
    if (text && text[0]) {
        const size_t len = std::strlen(text);
        refused = len > 2;
        for (size_t i = 0; !refused && i < len; ++i) {
            refused = text[i] < '0' || text[i] > '9';
            depth = depth * 10 + static_cast<unsigned>(text[i] - '0');
        }
    }
    zul_free(text);
    if (refused || depth > kMaxDepth) return run.fail("Recursive command forwarding refused", run.target);
    size_t digits = 0;
    zul_format_uint(depth + 1, 10, run.depth_text, sizeof run.depth_text, &digits, 0);
    return true;
}

// Kill-on-close, and breakaway allowed: a program that starts a helper with
// CREATE_BREAKAWAY_FROM_JOB (build servers, editors, installers do) must not
// be refused here when it works run directly. Only a process that asks for it
// leaves the Job; silent breakaway would let every process out. Lifted, the
// Job keeps breakaway allowed and nothing else.
bool system_set_limits(void *job, bool kill_on_close, bool breakaway) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    static_assert(sizeof limits == 144);
    if (kill_on_close) limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (breakaway) limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
}

JobLimitsCall g_set_limits = system_set_limits;

bool set_limits(HANDLE job, bool kill_on_close, bool breakaway) { return g_set_limits(job, kill_on_close, breakaway); }

// kiv_job changes under this lock: a front end's guard may change the Job's
// limits from a thread of its own while the run releases it. So does the
// mark of an arming that the system refused, which the wait loop then makes.
zul_spinlock g_job_lock{};
bool g_arm_pending = false;

// The arming that the system refused earlier, tried again.
void arm_if_pending() {
    zul_spin_lock(&g_job_lock);
    if (g_arm_pending && kiv_job && set_limits(static_cast<HANDLE>(kiv_job), true, true)) g_arm_pending = false;
    zul_spin_unlock(&g_job_lock);
}

// Everything the forwarder starts from here on is in this Job; when the
// forwarder ends for any reason, the Job's last handle closes and ends the
// whole tree.
bool contain(Run &run, const Frontend &front) {
    constexpr const char *kCannot = "Cannot contain the command process tree";
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return run.fail(kCannot);
    if (!set_limits(job, true, true) || !AssignProcessToJobObject(job, GetCurrentProcess())) {
        CloseHandle(job);
        return run.fail(kCannot);
    }
    zul_spin_lock(&g_job_lock);
    kiv_job = job;
    zul_spin_unlock(&g_job_lock);
    return front.guard(run);
}

// After a normal end: what the command left running may outlive the
// forwarder. The Job's limits go first; if that fails the handle stays open,
// so the Job still ends the rest with the forwarder.
bool release_job() {
    zul_spin_lock(&g_job_lock);
    auto job = static_cast<HANDLE>(kiv_job);
    const bool cleared = set_limits(job, false, false);
    if (cleared) {
        CloseHandle(job);
        kiv_job = nullptr;
        g_arm_pending = false;
    }
    zul_spin_unlock(&g_job_lock);
    return cleared;
}

// The child's forwarding depth goes into the forwarder's own environment for
// the moment of the spawn, and the child inherits that environment as it
// stands: a change passed to the spawn would have the runtime build the child
// a block of its own from a copy of every variable. It is put back after, so
// that a caller that runs the entry procedure in its own process keeps its
// environment as it was. Where the system cannot take it, the change goes to
// the spawn after all.
class DepthForChild {
  public:
    DepthForChild(const DepthForChild &) = delete;
    DepthForChild &operator=(const DepthForChild &) = delete;
    explicit DepthForChild(const char *depth) {
        SetLastError(NO_ERROR);
        zul::SizedText<wchar_t> old = zul::read_sized<wchar_t>([](wchar_t *buffer, uint32_t size) -> uint32_t {
            return GetEnvironmentVariableW(kDepthVariableW, buffer, size);
        });
        const DWORD error = GetLastError();
        if (!old.text && !(old.sizing && error != NO_ERROR && error != ERROR_ENVVAR_NOT_FOUND)) {
            // Absent, or set and empty (the sizing call answers 0 for both).
            was_set_ = error != ERROR_ENVVAR_NOT_FOUND;
        } else if (old.text) {
            saved_ = std::move(old.text);
            was_set_ = true;
        } else {
            return; // unreadable: the spawn takes the change
        }
        wchar_t wide[sizeof Run::depth_text];
        size_t i = 0;
        for (; depth[i]; ++i) wide[i] = static_cast<wchar_t>(depth[i]);
        wide[i] = 0;
        set_ = SetEnvironmentVariableW(kDepthVariableW, wide) != 0;
    }
    ~DepthForChild() {
        if (!set_) return;
        SetEnvironmentVariableW(kDepthVariableW, saved_ ? saved_.get() : was_set_ ? L"" : nullptr);
    }
    bool set() const { return set_; }

  private:
    static constexpr const wchar_t *kDepthVariableW = L"KIV_CLI_FORWARD_DEPTH";
    zul::Owned<wchar_t> saved_;
    bool was_set_ = false;
    bool set_ = false;
};

// The entry's own variables in the forwarder's own environment for the
// moment of a start through the shell, which takes the caller's, and the old
// values back after.
class OwnEnvironment {
  public:
    OwnEnvironment(const OwnEnvironment &) = delete;
    OwnEnvironment &operator=(const OwnEnvironment &) = delete;
    explicit OwnEnvironment(const CommandEnvironment &changes) : changes_(changes) {
        if (!changes.count()) return;
        saved_ = static_cast<char **>(zul_calloc(changes.count(), sizeof(char *)));
        had_ = static_cast<bool *>(zul_calloc(changes.count(), sizeof(bool)));
        if (!saved_ || !had_) return;
        for (size_t i = 0; i < changes.count(); ++i) {
            had_[i] = zul_env_lookup(changes.items()[i].name, &saved_[i]) && saved_[i];
            zul_clear_error();
        }
        ok_ = true;
        for (size_t i = 0; i < changes.count(); ++i)
            ok_ = zul_env_set(changes.items()[i].name, changes.items()[i].value) && ok_;
    }
    ~OwnEnvironment() {
        if (saved_ && had_) {
            for (size_t i = changes_.count(); i-- > 0;) {
                const char *name = changes_.items()[i].name;
                if (had_[i] ? !zul_env_set(name, saved_[i]) : !zul_env_remove(name)) zul_clear_error();
                zul_free(saved_[i]);
            }
        }
        zul_free(saved_);
        zul_free(had_);
    }
    bool ok() const { return ok_ || !changes_.count(); }

  private:
    const CommandEnvironment &changes_;
    char **saved_ = nullptr;
    bool *had_ = nullptr;
    bool ok_ = false;
};

// A program whose manifest asks for administrator rights, which
// CreateProcessW refuses, is started as cmd.exe and Explorer start it:
// through the shell, which shows the system's prompt. The same checked
// program, the prefix and the caller's line as typed, the caller's folder
// (or the entry's). What such a command gets that a normal one does not:
// - a console of its own: Windows gives an elevated program none of a
//   program that is not, so Ctrl+C at the caller's console does not reach
//   it, and its output shows in its own window;
// - the forwarder's environment as the shell passes it on, the entry's
//   variables set in it for the moment of the start;
// - no place in the forwarder's Job where Windows refuses one (an elevated
//   process may refuse it), and then it does not end with the forwarder;
// - text glued to the command's quoted name comes apart from it: the shell
//   puts a blank between the program and its words.
// What still holds: every check of the resolution (the program in the
// Home, outside its tool directories, not the forwarder), the depth guard,
// and the image check, but only once the program has started: the shell
// gives no suspended child, so a program swapped in between the check and
// the start runs for a moment before it is ended.
zul_process *spawn_elevated(Run &run, zul_process_config &config) {
    const OwnEnvironment own(run.environment);
    if (!own.ok()) return nullptr;
    config.env = nullptr;
    config.env_count = 0;
    config.through_shell = 1;
    zul_process *child = zul_process_spawn_plain(&config);
    if (child && kiv_job && !AssignProcessToJobObject(static_cast<HANDLE>(kiv_job), zul_process_handle(child))) {
        // Refused for an elevated program: it runs outside the Job.
    }
    return child;
}

bool spawn(Run &run) {
    run.argv0.reset(ordinary_form(run.physical_target.get()));
    run.target_text.reset(zul_strndup(run.target, std::strlen(run.target)));
    if (!run.argv0 || !run.target_text) return run.fail("Out of memory");
    const DepthForChild inherited(run.depth_text);
    // The depth goes with the entry's own variables when the forwarder's own
    // environment could not take it.
    if (!inherited.set() &&
        !run.environment.add(kDepthVariable, zul_strndup(run.depth_text, std::strlen(run.depth_text))))
        return run.fail("Out of memory");
    zul_process_config config;
    zul_process_config_init(&config);
    config.program = run.argv0.get();
    config.argv0 = run.argv0.get();
    config.args = run.argv.items();
    config.arg_count = run.argv.count();
    // A block of its own only for a command that has variables of its own.
    config.env = run.environment.items();
    config.env_count = run.environment.count();
    config.workdir = run.working_dir.get();
    // The forwarder's own process group: the console gives Ctrl+C and
    // Ctrl+Break to the command itself, as when it runs alone. A new group
    // would start it with Ctrl+C disabled, for everything it starts too.
    config.new_group = 0;
    // A directory on the checked path swapped for a link since the check
    // would start a program outside the Home: only the checked file runs.
    config.check_image = 1;
    config.image_volume_serial = run.target_volume_serial;
    config.image_file_index = run.target_file_index;
    config.image_file_index_high = run.target_file_index_high;
    config.command_tail = run.tail;
    config.command_tail_len = run.tail_len;
    // The forwarder is the child's one waiter (the console handler waits on
    // it too, but only as the forwarder ends): no wait thread to start, and
    // no hand-over from it when the child ends. The plain spawn takes exactly
    // this form (a program path, the forwarder's streams and group, no wait
    // thread) and links nothing for the others.
    config.caller_waits = 1;
    run.child.reset(zul_process_spawn_plain(&config));
    if (!run.child && zul_error_find(zul_last_error(), "zul.process", ZUL_PROCESS_R_ELEVATION))
        run.child.reset(spawn_elevated(run, config));
    if (run.child) return true;
    if (zul_error_find(zul_last_error(), "zul.process", ZUL_PROCESS_R_IMAGE)) return run.fail(kEscapes, run.target);
    if (zul_error_find(zul_last_error(), "zul.process", ZUL_PROCESS_R_TOO_LARGE))
        return run.fail("Command line is too long", run.target);
    return run.fail(kCannotStart, run.target);
}

// Once the command runs, the registry's document and the spawn's texts are
// spent: they go while the command starts rather than after it ends, when
// the caller waits (a large registry's document takes most of a millisecond
// to free). Later failures name the target by its own copy.
void release_spent(Run &run) {
    run.target = run.target_text.get();
    run.environment.reset(); // its names are the document's
    run.working_dir.reset();
    run.entry = nullptr;
    run.commands = nullptr;
    run.registry.reset();
    run.registry_buffer.reset();
    run.argv.reset();
    run.argv0.reset();
}

// How the system's default handler ends a process at Ctrl+C or Ctrl+Break
// (STATUS_CONTROL_C_EXIT).
constexpr uint32_t kEndedByInterrupt = 0xC000013A;

// How long an end that looks normal, and leaves processes in the Job, waits
// for the forwarder's own handler (see interrupted_at_end).
constexpr int64_t kLateInterruptMs = 250;

WaitCall g_command_wait = zul_process_wait;

bool set_folder(const wchar_t *folder) { return SetCurrentDirectoryW(folder) != 0; }
FolderCall g_set_folder = set_folder;

// Once the command runs, the forwarder keeps nothing of the caller's: its
// current directory holds the caller's folder open, and Windows then refuses
// to remove or rename that folder, to the command too once it has moved
// elsewhere. The forwarder moves to the system directory, which is always
// there; the command started in the caller's folder (or the entry's).
void leave_caller_folder() {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n > 0 && n < MAX_PATH) g_set_folder(system);
}

// The processes in the Job besides the forwarder; as many as may be when the
// system cannot tell.
uint32_t others_in_job() {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(static_cast<HANDLE>(kiv_job), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr))
        return UINT32_MAX;
    return accounting.ActiveProcesses > 1 ? accounting.ActiveProcesses - 1 : 0;
}

// Whether the run was interrupted, whichever process the console reached
// first. The console starts each attached process's handler on a thread of
// its own, and Windows reaches the newest process first: the command may end
// from its handler (or the system's default one) before the forwarder's has
// run at all, and its end then looks normal to the wait. So a normal-looking
// end is looked at again before the Job lets the command's processes go:
// - an exit status of the default handler is an interrupt, whoever was
//   reached first;
// - with nothing left in the Job there is nothing to let go, and nothing
//   to decide;
// - otherwise the forwarder's handler, which only sets a flag and was
//   started together with the command's, is given a moment to run. Only a
//   command that leaves processes running after a normal end waits so.
bool interrupted_at_end(bool marked, uint32_t exit_code, const Frontend &front) {
    std::atomic_ref<uint32_t> pending(kiv_interrupt_pending);
    if (marked || pending.exchange(0) || exit_code == kEndedByInterrupt) return true;
    if (!front.console_events || others_in_job() == 0) return false;
    const zul_deadline deadline = zul_deadline_after_ms(kLateInterruptMs);
    while (zul_deadline_remaining_ms(deadline) > 0) {
        if (pending.exchange(0)) return true;
        zul_sleep_ms(1);
    }
    zul_clear_error(); // a clock that cannot be read ends the wait, and says nothing about the run
    return pending.exchange(0) != 0;
}

bool supervise(Run &run, const Frontend &front) {
    constexpr const char *kCannotWait = "Cannot wait for command program";
    mark("contained");
    if (!spawn(run)) return false;
    mark("spawned");
    front.watch(run.child.get());
    release_spent(run);
    leave_caller_folder();

    // The command receives the console's events itself; an interrupt only
    // decides what happens to the tree it leaves behind.
    std::atomic_ref<uint32_t> pending(kiv_interrupt_pending);
    bool interrupted = false;
    int waited = 1;
    while (waited == 1) {
        if (pending.exchange(0)) interrupted = true;
        arm_if_pending();
        waited = g_command_wait(run.child.get(), kWaitSliceMs);
    }
    mark("ended");
    if (waited != 0) return run.fail(kCannotWait, run.target);
    zul_exit_status status{};
    if (!zul_process_status(run.child.get(), &status)) return run.fail(kCannotWait, run.target);
    run.exit_status = static_cast<int32_t>(status.exit_code);

    // Interrupted, the Job stays armed and ends the rest with the forwarder.
    if (interrupted_at_end(interrupted, status.exit_code, front)) return true;
    if (!release_job()) return run.fail("Cannot release completed command process group", run.target);
    mark("job-released");
    return true;
}

} // namespace

WaitCall set_command_wait(WaitCall call) { return std::exchange(g_command_wait, call); }

FolderCall set_folder_call(FolderCall call) { return std::exchange(g_set_folder, call); }

bool set_job_kill_on_close(bool on) {
    zul_spin_lock(&g_job_lock);
    const bool set = kiv_job && set_limits(static_cast<HANDLE>(kiv_job), on, true);
    // A Job left unarmed would let the tree outlive a forwarder ended by
    // force: a refused arming stays to be made. A lift cancels it.
    g_arm_pending = on && !set && kiv_job;
    zul_spin_unlock(&g_job_lock);
    return set;
}

JobLimitsCall set_job_limits_call(JobLimitsCall call) { return std::exchange(g_set_limits, call); }

bool launch(Run &run, int argc, wchar_t **argv, const Frontend &front) {
    // A run started with its line alone has no words yet; only a target that
    // takes them one by one needs them split.
    zul::Owned<uint16_t *> words;
    if (!argv && !pass_line_as_typed(run)) {
        uint64_t count = 0;
        const auto *line = reinterpret_cast<const uint16_t *>(run.command_line);
        words.reset(zul_command_line_words(line, std::wcslen(run.command_line), &count));
        if (!words) return run.fail("Out of memory");
        argc = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        argv = reinterpret_cast<wchar_t **>(words.get());
    }
    if (!build_argv(run, argc, argv) || !check_depth(run)) return false;
    mark("arguments");
    return contain(run, front) && supervise(run, front);
}

} // namespace kiv
