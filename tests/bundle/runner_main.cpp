// run-tests.exe, the test bundle's runner: runs every test of the bundle's
// list (tests.json, from the build's CTest list) as CTest would, in parallel,
// then the stages that run the release's tests again against the release's
// programs, and ends with "N passed, M failed, K skipped". Needs nothing but
// Windows; the output also goes to results\run.log beside it, and each
// stage's outcome, test by test, to results\STAGE.txt.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../e2e/child_run.h"
#include "schedule.h"
#include "test_list.h"
#include "test_process_win.h"

namespace {

using kiv_bundle::TestEntry;
using kiv_test::utf8;
using kiv_test::wide;

const char kUsage[] =
    "usage: run-tests [-j JOBS] [-L LABEL-REGEX] [-R NAME-REGEX] [-E NAME-REGEX] [--stage NAME]...\n"
    "                 [--repeat-until-pass N] [--programs DIR] [--results DIR]\n"
    "Runs the bundle's tests as CTest does (JOBS at a time, the number of processors by default), then the\n"
    "stages that run the release's tests against its programs; every stage unless --stage names some.\n"
    "--programs DIR: the programs under test (kiv-forward.exe, kiv-forward-gui.exe, kiv-tools.exe) in DIR\n"
    "for every stage that runs.\n";

// An empty string, an empty list or zero means that the option was not given. Such filters let
// every test through, no stage names means all stages, and wmain fills in jobs and results before
// the first stage runs. programs stays empty unless given, and then each stage's own directory
// applies.
struct Options {
    unsigned jobs = 0;
    std::string labels, include, exclude;
    std::vector<std::string> stages;
    int attempts = 1;
    std::wstring programs;
    std::wstring results;
};

// Windows calls the control handler on a thread of its own, while the workers and the main thread
// read this flag, so it has to be atomic.
std::atomic<bool> g_interrupted{false};

// The flag goes up before the processes are ended. A worker whose test has just been killed then
// sees it and does not start another attempt. TRUE marks the event as handled, so that after
// Ctrl+C the runner lives on to write its tables and totals.
BOOL WINAPI on_interrupt(DWORD) {
    g_interrupted = true;
    kiv_bundle::end_all_processes();
    return TRUE;
}

// What the runner prints, on the console and in run.log at once.
class Report {
  public:
    explicit Report(const std::wstring &path) : log_(std::filesystem::path(path), std::ios::binary) {}
    // Workers call this at the same time. The lock keeps a text in one piece, which matters for a
    // failed test, whose text carries its whole output over many lines. Both streams are flushed
    // each time, so the log is up to date even if the runner is ended abruptly.
    void line(const std::string &text) {
        std::lock_guard<std::mutex> hold(lock_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        log_ << text << "\r\n";
        log_.flush();
    }

  private:
    std::mutex lock_;
    std::ofstream log_;
};

std::wstring own_directory() {
    // The call returns the length without the terminator, and resize cuts the buffer down to it;
    // the last backslash and the file name after it are then dropped.
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path.substr(0, path.find_last_of(L'\\'));
}

// Turns a path of the list into a Windows path: root C:\b and "bin/a.exe" give C:\b\bin\a.exe. An
// empty relative path gives the root itself, with no backslash at the end.
std::wstring under(const std::wstring &root, const std::string &relative) {
    std::wstring path = root;
    if (!relative.empty()) path += L"\\" + wide(relative);
    for (wchar_t &c : path)
        if (c == L'/') c = L'\\';
    return path;
}

// An empty list matches nothing. For the skip and fail expressions that is the wanted default, but
// judge has to ask separately whether there are pass expressions at all.
bool any_match(const std::vector<std::string> &patterns, const std::string &text) {
    for (const std::string &p : patterns)
        if (std::regex_search(text, std::regex(p))) return true;
    return false;
}

enum class Status { Passed, Failed, Skipped };

struct Outcome {
    // Failed is the starting value, so a test that a worker took just as the run was interrupted,
    // with no attempt made, is still reported as failed.
    Status status = Status::Failed;
    std::string why; // for a failure: what CTest would say
    double seconds = 0;
    std::string output;
};

// CTest's verdict on one run: a skip by exit code or output first, then the
// pass and fail expressions, else the exit code; WILL_FAIL turns it round.
Outcome judge(const TestEntry &t, const kiv_bundle::ProcessRun &run) {
    Outcome o;
    o.seconds = run.seconds;
    o.output = run.output;
    // A start failure and a timeout return before will_fail is looked at. A test that is expected
    // to fail therefore does not pass merely because it never ran or never ended.
    if (!run.started) {
        o.why = "could not start (Windows error " + std::to_string(run.start_error) + ")";
        return o;
    }
    if (run.timed_out) {
        o.why = "Timeout";
        return o;
    }
    // The code is taken as a signed number, so that 0xC0000005 reads as -1073741819 both in the
    // comparison with skip_code and in the message.
    const long long code = static_cast<int>(run.exit_code);
    if ((t.skip_code && *t.skip_code == code) || any_match(t.skip, run.output)) {
        o.status = Status::Skipped;
        return o;
    }
    // The order matters. Pass expressions replace the exit code, so a run that exits with 3 but
    // matches one passes; a match of a fail expression then overrides either; will_fail inverts
    // the result last. With no expressions and will_fail set, exit code 1 gives false, then true:
    // passed.
    bool passed = t.pass.empty() ? run.exit_code == 0 : any_match(t.pass, run.output);
    if (any_match(t.fail, run.output)) passed = false;
    if (t.will_fail) passed = !passed;
    o.status = passed ? Status::Passed : Status::Failed;
    // With pass expressions or will_fail the exit code does not explain the failure, so the reason
    // is only "Failed".
    if (!passed) o.why = t.pass.empty() && !t.will_fail ? "exit code " + std::to_string(code) : "Failed";
    return o;
}

// The program comes first as the child's argv[0], and every part is quoted on its own, so that
// arguments with spaces arrive whole.
std::wstring command_line(const std::wstring &program, const std::vector<std::string> &args) {
    std::wstring line = kiv_test::quote_argument(program);
    for (const std::string &a : args) line += L" " + kiv_test::quote_argument(wide(a));
    return line;
}

// The stage's label expression and the one from -L must both match, though each may match a
// different label of the test. All expressions are searched for, not matched in full: -R json also
// selects "read_json_file".
bool selected(const TestEntry &t, const std::string &labels, const Options &o) {
    const auto labelled = [&](const std::string &pattern) {
        // Without a pattern even a test with no labels is selected; with one, such a test never
        // is.
        if (pattern.empty()) return true;
        const std::regex re(pattern);
        for (const std::string &l : t.labels)
            if (std::regex_search(l, re)) return true;
        return false;
    };
    if (!labelled(labels) || !labelled(o.labels)) return false;
    if (!o.include.empty() && !std::regex_search(t.name, std::regex(o.include))) return false;
    if (!o.exclude.empty() && std::regex_search(t.name, std::regex(o.exclude))) return false;
    return true;
}

struct Totals {
    size_t passed = 0, failed = 0, skipped = 0;
    std::vector<std::string> failures;
};

std::string counts(const Totals &t) {
    return std::to_string(t.passed) + " passed, " + std::to_string(t.failed) + " failed, " + std::to_string(t.skipped) +
           " skipped";
}

std::string seconds_text(double s) {
    char text[64];
    std::snprintf(text, sizeof text, "%7.2f s", s);
    return text;
}

// Runs one stage; its counts and failed names go into totals.
Totals run_stage(const kiv_bundle::TestList &list, const kiv_bundle::Stage &stage, const std::wstring &root,
                 const Options &options, Report &report) {
    // These point into list.tests, which must not change or move while the stage runs.
    std::vector<const TestEntry *> tests;
    for (const TestEntry &t : list.tests)
        if (selected(t, stage.labels, options)) tests.push_back(&t);
    // What the tests read from their environment: the programs under test
    // and the shared test data, both inside the bundle.
    const std::wstring programs = !options.programs.empty() ? options.programs
                                  : stage.programs.empty()  ? std::wstring()
                                                            : under(root, stage.programs);
    // The environment belongs to the whole process, so it is set before any worker starts, and
    // stages must not overlap. A null value removes the variable, so that a stage without programs
    // does not see the value of the stage before it.
    SetEnvironmentVariableW(L"KIV_TEST_PROGRAMS", programs.empty() ? nullptr : programs.c_str());
    SetEnvironmentVariableW(L"ZUL_TESTDATA_DIR", under(root, "testdata").c_str());
    report.line("== " + stage.name + ": " + std::to_string(tests.size()) + " tests" +
                (programs.empty() ? "" : ", programs under test in " + utf8(programs)));

    // Sized in advance, so that each worker writes only the slot of its own index and needs no
    // lock. The slots are read only after run_scheduled has joined its threads.
    std::vector<Outcome> outcomes(tests.size());
    std::atomic<size_t> done{0};
    // Called on the scheduler's worker threads, several at once; what it shares with other calls
    // is the atomic counter, the report with its lock, and separate slots of outcomes.
    const auto run = [&](size_t i) {
        const TestEntry &t = *tests[i];
        std::vector<std::wstring> environment;
        for (const std::string &e : t.environment) environment.push_back(wide(e));
        const std::wstring program = under(root, t.program);
        Outcome o;
        // Stops at the first attempt that passes or is skipped, and keeps only the last outcome.
        // With --repeat-until-pass 3, a failure followed by a pass is reported as passed, with the
        // time of the second attempt alone.
        for (int attempt = 0; attempt < options.attempts && !g_interrupted; ++attempt) {
            o = judge(t, kiv_bundle::run_process(program, command_line(program, t.args), under(root, t.directory),
                                                 environment, t.timeout > 0 ? t.timeout : list.timeout));
            if (o.status != Status::Failed) break;
        }
        // A test that failed after the interrupt was most likely ended by on_interrupt, so its own
        // reason would mislead. Passes and skips keep their verdict.
        if (g_interrupted && o.status == Status::Failed) o.why = "interrupted";
        // Counts finished tests, so the number shown follows the order of completion and not the
        // index in the list.
        const size_t n = ++done;
        char count[32];
        std::snprintf(count, sizeof count, "[%4zu/%zu] ", n, tests.size());
        const char *word = o.status == Status::Passed ? "Passed " : o.status == Status::Skipped ? "Skipped" : "FAILED ";
        std::string text = count + std::string(word) + seconds_text(o.seconds) + "  " + t.name;
        if (o.status == Status::Failed) text += " (" + o.why + ")\n" + o.output;
        report.line(text);
        outcomes[i] = std::move(o);
    };
    kiv_bundle::run_scheduled(tests, options.jobs, run, [] { return g_interrupted.load(); });

    Totals totals;
    // Written once all workers are done, in the order of the list, so that tables of two runs can
    // be compared line by line.
    std::ofstream table(std::filesystem::path(options.results) / (wide(stage.name) + L".txt"), std::ios::binary);
    for (size_t i = 0; i < tests.size(); ++i) {
        const Outcome &o = outcomes[i];
        const char *word = o.status == Status::Passed ? "passed" : o.status == Status::Skipped ? "skipped" : "failed";
        table << word << "\t" << seconds_text(o.seconds) << "\t" << tests[i]->name << "\n";
        if (o.status == Status::Passed) ++totals.passed;
        if (o.status == Status::Skipped) ++totals.skipped;
        if (o.status == Status::Failed) {
            ++totals.failed;
            // The stage's name goes in front because one test may be selected by several stages.
            totals.failures.push_back(stage.name + ": " + tests[i]->name);
        }
    }
    report.line(stage.name + ": " + counts(totals));
    return totals;
}

bool parse(int argc, wchar_t **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        // Must be tested before value() is called, as value() steps i on to the next argument. An
        // option that stands last without its value falls through to the final else, and wmain
        // prints the usage.
        const bool has_value = i + 1 < argc;
        const auto value = [&] { return utf8(argv[++i]); };
        if (a == L"-j" && has_value) {
            o->jobs = static_cast<unsigned>(std::stoul(value()));
        } else if (a == L"-L" && has_value) {
            o->labels = value();
        } else if (a == L"-R" && has_value) {
            o->include = value();
        } else if (a == L"-E" && has_value) {
            o->exclude = value();
        } else if (a == L"--stage" && has_value) {
            o->stages.push_back(value());
        } else if (a == L"--repeat-until-pass" && has_value) {
            // Values below 1 are raised to 1, as with no attempt no test would run.
            o->attempts = std::max(1, std::stoi(value()));
        } else if (a == L"--programs" && has_value) {
            o->programs = argv[++i];
        } else if (a == L"--results" && has_value) {
            o->results = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// The expressions compile (std::regex throws on one that does not).
bool valid_patterns(const Options &o) {
    try {
        // The compiled expressions are thrown away; selected builds them again. Compiling them
        // here turns a bad option into a message and the usage text before any test has started.
        // An empty pattern compiles too.
        for (const std::string *p : {&o.labels, &o.include, &o.exclude}) std::regex check(*p);
        return true;
    } catch (const std::regex_error &e) {
        std::fprintf(stderr, "run-tests: not a regular expression: %s\n", e.what());
        return false;
    }
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    Options options;
    if (argc == 2 && (std::wcscmp(argv[1], L"--help") == 0 || std::wcscmp(argv[1], L"-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!parse(argc, argv, &options) || !valid_patterns(options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::wstring root = own_directory();
    if (options.results.empty()) options.results = root + L"\\results";
    // The result is ignored because the directory usually exists already. It has to come before
    // Report, which opens run.log inside it.
    CreateDirectoryW(options.results.c_str(), nullptr);
    // Also reached with -j 0. Asking for all processor groups counts the processors beyond the 64
    // that one group can hold.
    if (!options.jobs) options.jobs = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    Report report(options.results + L"\\run.log");

    std::ifstream in(std::filesystem::path(root) / L"tests.json", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    kiv_bundle::TestList list;
    std::string why;
    if (!kiv_bundle::read_test_list(bytes.str(), &list, &why)) {
        report.line("run-tests: " + why);
        return 2;
    }
    // Checked before anything runs, so that a misspelt stage ends with status 2 instead of quietly
    // running nothing.
    for (const std::string &name : options.stages) {
        bool known = false;
        for (const kiv_bundle::Stage &s : list.stages) known = known || s.name == name;
        if (!known) {
            report.line("run-tests: no stage " + name);
            return 2;
        }
    }
    SetConsoleCtrlHandler(on_interrupt, TRUE);

    Totals all;
    // Stages run in the order of the list, whatever the order of the --stage options.
    for (const kiv_bundle::Stage &stage : list.stages) {
        if (!options.stages.empty() &&
            std::find(options.stages.begin(), options.stages.end(), stage.name) == options.stages.end())
            continue;
        if (g_interrupted) break;
        const Totals t = run_stage(list, stage, root, options, report);
        all.passed += t.passed;
        all.failed += t.failed;
        all.skipped += t.skipped;
        all.failures.insert(all.failures.end(), t.failures.begin(), t.failures.end());
    }
    if (!all.failures.empty()) {
        report.line("The following tests FAILED:");
        for (const std::string &name : all.failures) report.line("  " + name);
    }
    if (g_interrupted) report.line("run-tests: interrupted; the counts are of the tests that ran");
    report.line(counts(all));
    // Status 1 stands for failed tests or an interrupt; 2 is kept for a wrong command line, an
    // unreadable list or an unknown stage.
    return all.failed || g_interrupted ? 1 : 0;
}
