// The doctor's live self-test and kiv-tools' probe mode.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include <zul/env.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/process.h>
#include <zul/random.h>
#include <zul/time.h>

#include "files.h"
#include "problem.h"
#include "self_test.h"

namespace kiv_tools {

// Writes the rest of the line as raw UTF-16 units, without parsing it into arguments, so that the
// self-test can compare quotes and blanks exactly. The code 2 stands for its own failures.
int doctor_probe() {
    wchar_t file[32768];
    const DWORD n = GetEnvironmentVariableW(L"KIV_DOCTOR_PROBE", file, 32768);
    // Zero means that the variable is unset or empty. When the buffer is too small, Windows
    // returns the size needed instead of the length, so such a result is no usable path either.
    if (n == 0 || n >= 32768) return 2;
    const wchar_t *line = GetCommandLineW();
    // An index into the line in UTF-16 units, not bytes: the point where the first word ends. The
    // blank behind that word belongs to the rest.
    const uint64_t rest = zul_command_line_rest(reinterpret_cast<const uint16_t *>(line), std::wcslen(line));
    HANDLE out = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 2;
    // Units times two, without the terminating NUL, so the file's size alone tells how long the
    // answer is.
    const DWORD bytes = static_cast<DWORD>((std::wcslen(line) - rest) * sizeof(wchar_t));
    DWORD written = 0;
    const bool ok = WriteFile(out, line + rest, bytes, &written, nullptr) && written == bytes;
    CloseHandle(out);
    wchar_t code[16] = L"0";
    GetEnvironmentVariableW(L"KIV_DOCTOR_PROBE_EXIT", code, 16);
    // The code goes through unsigned long, so values above 255 keep all their bits. Base 0 takes
    // decimal, as run_once writes it, and 0x forms.
    return ok ? static_cast<int>(std::wcstoul(code, nullptr, 0)) : 2;
}

namespace {

// Removes what the self-test made: files and folders of its own, which it
// made without links.
void remove_tree(const std::string &path) {
    // The listing is complete before the first deletion, so removing entries cannot disturb it.
    std::vector<Listed> listed;
    list_directory(path, listed);
    for (const Listed &entry : listed) {
        const std::string child = join(path, entry.name);
        if (entry.directory)
            remove_tree(child);
        else
            delete_file(child);
    }
    // Comes last because Windows removes a directory only when it is empty.
    remove_directory(path);
}

// The throw-away Home, gone with its owner, also after a failure: a program
// that has just ended may hold its file a moment longer.
struct ThrowAway {
    // The destructor deletes whatever stands here, so the object must not be copied: the copy's
    // end would remove the tree under the original.
    std::string root;
    ~ThrowAway() {
        if (root.empty()) return;
        // Tries up to 50 times with 20 ms between, about one second of waiting at most, and stops
        // as soon as the root is gone.
        for (int attempt = 0; attempt < 50 && file_exists(root); ++attempt) {
            remove_tree(root);
            if (file_exists(root)) Sleep(20);
        }
        // Failed attempts leave an error behind that has nothing to do with the test's result.
        zul_clear_error();
    }
};

struct Ran {
    bool started = false;
    uint32_t status = 0;
    // The cause of a failed start when `started` is false, otherwise what the child wrote to its
    // standard error.
    std::string err;
    double seconds = 0;
};

// One run of program with the first word and the rest of the line given,
// the probe told where to answer and how to end; in a Job of the runtime's
// own when asked, as build systems and scripts start programs.
Ran run_once(const std::string &program, const std::string &first, const std::u16string &tail,
             const std::string &answer, uint32_t exit_code, bool in_job) {
    Ran ran;
    const std::string code = std::to_string(exit_code);
    // Holds pointers into `answer` and `code`, so both strings have to live until the spawn.
    const zul_env_override env[] = {{kProbeFile, answer.c_str()}, {kProbeExit, code.c_str()}};
    zul_process_config config;
    zul_process_config_init(&config);
    config.program = program.c_str();
    config.argv0 = first.c_str();
    // Handed over as finished UTF-16 text and not as an argument list, which would be quoted anew
    // and so hide what the test looks for. The tail brings its own leading blank.
    config.command_tail = reinterpret_cast<const uint16_t *>(tail.data());
    config.command_tail_len = tail.size();
    config.env = env;
    config.env_count = 2;
    config.new_group = in_job ? 1 : 0;
    config.stdin_mode = ZUL_STDIO_NULL;
    config.stdout_mode = ZUL_STDIO_NULL;
    config.stderr_mode = ZUL_STDIO_PIPE;
    // Taken before the spawn, so that the time covers starting the process as well as running it.
    const double began = zul_monotonic_now();
    zul_process *child = zul_process_spawn(&config);
    if (!child) {
        ran.err = last_cause();
        zul_clear_error();
        return ran;
    }
    ran.started = true;
    char buffer[1024];
    // Reads standard error to its end before waiting: a child that filled the pipe would stop in
    // its write, and the wait would not end.
    for (int64_t n; (n = zul_process_read(child, 2, buffer, sizeof buffer)) > 0;)
        ran.err.append(buffer, static_cast<size_t>(n));
    zul_exit_status status{};
    if (zul_process_wait_forever(child) == 0 && zul_process_status(child, &status)) ran.status = status.exit_code;
    ran.seconds = zul_monotonic_now() - began;
    zul_process_release(child);
    zul_clear_error();
    return ran;
}

// Puts the probe's bytes together low byte first: 0x61 0x00 becomes "a". The casts to unsigned
// char keep bytes from 0x80 up from turning negative. An absent file gives an empty text, and an
// odd last byte is dropped.
std::u16string read_answer(const std::string &file) {
    std::string b;
    bool present = false;
    read_file_if_present(file, b, present);
    std::u16string units(b.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] =
            static_cast<char16_t>(static_cast<unsigned char>(b[2 * i]) | static_cast<unsigned char>(b[2 * i + 1]) << 8);
    return units;
}

// For messages only: units outside printable ASCII become "?", while the comparison itself uses
// the full text.
std::string shown(const std::u16string &units) {
    std::string out;
    for (const char16_t u : units) out += u >= 0x20 && u < 0x7f ? static_cast<char>(u) : '?';
    return out;
}

std::string first_line(const std::string &text) { return text.substr(0, text.find_first_of("\r\n")); }

} // namespace

// Lays out a small Home, runs the copied forwarder in it and compares what the probe wrote with
// what was sent. A failure to set up goes into why_not with no cases; later failures belong to
// their case, and the other cases still run.
SelfTest run_self_test(const std::string &forwarder, const std::string &probe) {
    SelfTest t;
    char *temp_dir = zul_path_temp();
    unsigned char random[6] = {};
    if (!temp_dir || !zul_random_bytes(random, sizeof random)) {
        t.why_not = "no temporary directory: " + last_cause();
        zul_free(temp_dir);
        zul_clear_error();
        return t;
    }
    char suffix[16];
    // Six bytes give twelve hex digits, and with the NUL thirteen of the sixteen characters. The
    // random part keeps runs at the same time out of each other's folder.
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                  random[4], random[5]);
    // Constructed before anything is made on disk, so that each return below removes whatever was
    // laid out by then.
    ThrowAway home{join(temp_dir, std::string("kiv-doctor-") + suffix)};
    zul_free(temp_dir);
    const std::string registry_dir = join(home.root, "kiv\\data\\cli-tools");
    // The file name has to agree with the command "probe" in the state.json below, since a
    // forwarder finds its command by its own name.
    const std::string copy_path = join(registry_dir, "forwarders\\probe.exe");
    const std::string target_path = join(home.root, "kiv\\tools\\kiv-tools.exe");
    const std::string answer = join(home.root, "answer.bin");
    // Each call gives a true value on failure, so the chain stops at the first one. Folders come
    // before the files that go into them.
    if (make_directories(join(registry_dir, "forwarders")) || make_directories(join(home.root, "kiv\\tools")) ||
        copy_file(forwarder, copy_path) || copy_file(probe, target_path) ||
        publish_file(
            join(registry_dir, "state.json"),
            "{\"commands\":{\"probe\":{\"target\":\"tools/kiv-tools.exe\",\"args\":[\"--doctor-probe\"]}}}\n")) {
        t.why_not = "the throw-away Home could not be laid out in " + home.root;
        return t;
    }
    // Says that the cases were tried, not that they passed.
    t.ran = true;

    // The line as typed (quotes, runs of blanks, a backslash before a
    // quote), an exit code above 255, and a run inside a Job of the caller's.
    const struct {
        const char *name;
        // Without the C++ escapes the first tail is: blank, "a b", two blanks, c\"d, two blanks,
        // "", blank, e\\, blank. A forwarder that rebuilt the line from parsed arguments would
        // lose the double blanks or change the quoting.
        std::u16string tail;
        // 0x10007 is 65543; cut to its low byte it would arrive as 7, so the test notices a code
        // that does not pass whole.
        uint32_t exit_code;
        bool in_job;
    } cases[] = {
        {"the command line as typed", u" \"a b\"  c\\\"d  \"\" e\\\\ ", 0, false},
        {"an exit code above 255", u" x", 0x10007, false},
        {"a run inside a Job of its caller's", u" in a Job", 3, true},
    };
    for (const auto &c : cases) {
        SelfTestCase result{c.name, false, ""};
        // Otherwise the answer of the case before could be read as this one's when the probe
        // writes nothing.
        delete_file(answer);
        const Ran ran = run_once(copy_path, "probe", c.tail, answer, c.exit_code, c.in_job);
        const std::u16string seen = read_answer(answer);
        // The registry's argument comes first after one blank, then the tail unchanged: the second
        // case expects " --doctor-probe x".
        const std::u16string sent = u" --doctor-probe" + c.tail;
        // Goes from the earliest failure to the latest, so the detail names the cause and not what
        // follows from it. The probe's own failure code 2 is none of the expected codes, so it
        // shows up in the second test.
        if (!ran.started) {
            result.detail = "the forwarder did not start: " + ran.err;
        } else if (ran.status != c.exit_code) {
            result.detail = "it ended with " + std::to_string(ran.status) + ", not " + std::to_string(c.exit_code) +
                            (ran.err.empty() ? "" : ": " + first_line(ran.err));
        } else if (seen != sent) {
            result.detail = "the command got \"" + shown(seen) + "\" for \"" + shown(sent) + "\"";
        } else {
            result.passed = true;
        }
        t.cases.push_back(result);
    }

    // The fastest of a few runs each way: a start that the system stalls
    // (a scan, a busy moment) counts only if every one stalls.
    constexpr int kRuns = 5;
    // A start value above any real run, so that the first run started replaces it.
    t.direct_ms = t.forwarded_ms = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        // The direct run names the probe word itself, which the forwarded one gets from
        // state.json, so both do the same work. The two take turns, so a slow spell of the system
        // is likely to touch both.
        const Ran direct = run_once(target_path, target_path, u" --doctor-probe", answer, 0, false);
        const Ran forwarded = run_once(copy_path, "probe", u"", answer, 0, false);
        // A run that did not start has a time of 0 and would otherwise win as the fastest.
        if (direct.started) t.direct_ms = std::min(t.direct_ms, direct.seconds * 1000);
        if (forwarded.started) t.forwarded_ms = std::min(t.forwarded_ms, forwarded.seconds * 1000);
    }
    return t;
}

} // namespace kiv_tools
