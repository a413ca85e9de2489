// `doctor`: one report of what this machine and this Home get wrong, each
// finding with what to do about it: the registry, the copies and the Home's
// leftovers as check sees them; the forwarder directory on PATH, the names
// that something earlier on it takes, PATHEXT and PATH's length; paths too
// long for a Windows without long paths; who besides the owner can change
// the Home; and forwarding tried for real in a throw-away Home, timed against
// running the program directly.
#include <algorithm>
#include <cstdio>

#include <zul/env.h>
#include <zul/errors.h>
#include <zul/path.h>

#include "copies.h"
#include "doctor.h"
#include "json_out.h"
#include "self_test.h"
#include "session.h"
#include "user_path.h"

namespace kiv_tools {

namespace {

// `subject` is printed on its own before `problem`, so the problem text must not repeat it.
// `advice` may be empty, and the text report then leaves out its line.
struct Finding {
    std::string area, subject, problem, advice;
};

// cmd.exe reads a variable, and a command line, of at most this many
// characters.
constexpr size_t kCmdLimit = 8191;
// Paths of this length need Windows' long paths.
constexpr size_t kMaxPath = 260;
// A forwarded run starts two programs, the forwarder and the command, so it
// takes up to about twice a direct run; this much more than that is worth a
// look.
constexpr double kSlowMs = 50;
// What sync would have deleted by now, were nothing running from it.
constexpr int64_t kStaleSeconds = 3600;

// Gives "message: detail (cause)", without the parts that are empty. The subject is left out
// because a Finding carries it separately.
std::string problem_text(const Problem &p) {
    std::string text = p.message;
    if (!p.detail.empty()) text += ": " + p.detail;
    if (!p.cause.empty()) text += " (" + p.cause + ")";
    return text;
}

void home_findings(Session &s, const HomeFindings &f, std::vector<Finding> &out) {
    for (const Problem &p : f.problems) {
        // Write permission problems are told apart by their subject, which equals the path of an
        // entry in `writable`. This is asked first, so such a problem is never sorted by its
        // wording.
        const bool permission =
            std::any_of(f.writable.begin(), f.writable.end(), [&](const Writable &w) { return w.path == p.subject; });
        // rfind with position 0 tests for a prefix. The prefixes are the openings of the messages
        // that check_command gives for the state of a copy; if one is reworded there without a
        // change here, its finding lands under "registry" with the advice for entries.
        const bool copy = p.message.rfind("Forwarder copy", 0) == 0 || p.message.rfind("Another program", 0) == 0;
        if (permission)
            out.push_back({"permissions", p.subject, p.message + ": " + p.detail,
                           "whoever can change it can change what the next user of a command runs: `kiv-tools "
                           "protect` leaves that to you, SYSTEM and Administrators"});
        else if (copy)
            out.push_back({"copies", p.subject, problem_text(p), "`kiv-tools sync` makes it the forwarder it needs"});
        else
            out.push_back({"registry", p.subject, problem_text(p),
                           "a run of the command fails so: correct its entry (`kiv-tools add --force`) or remove it"});
    }
    // describe(w) must start with the name and two more characters, which are cut off because the
    // name is already the subject: for "git" the text is taken from index 5.
    for (const Shadowed &w : f.shadowed)
        out.push_back({"PATH", w.name, describe(w).substr(w.name.size() + 2),
                       "typing its name runs the other program: choose another name, or put the forwarder "
                       "directory first (`kiv-tools path --add`)"});
    for (const std::string &path : f.leftovers)
        out.push_back({"Home", path, "left behind by an interrupted write", "`kiv-tools sync` deletes it"});
    for (const std::string &path : f.links)
        out.push_back({"Home", path, "a link, which the manager never follows",
                       "delete the link; the next change of the Home makes the directory"});
    // Copies moved aside while they ran, still there long after.
    for (const std::string &dir : {join(s.forwarder_dir(), ".replaced"), join(s.bin_dir(), ".replaced")}) {
        // A fresh list for each directory, so that names from the first are not joined to the path
        // of the second. An entry exactly 3600 seconds old is not reported yet; one of 3601 is.
        std::vector<Listed> listed;
        list_directory(dir, listed);
        for (const Listed &entry : listed)
            if (!entry.directory && entry.age_seconds > kStaleSeconds)
                out.push_back({"Home", join(dir, entry.name), "a program moved aside while it ran is still there",
                               "`kiv-tools sync` deletes it once nothing runs from it; if it stays, something "
                               "still does"});
    }
}

// Returns the line for the text report and puts the same two places into `report` for JSON; what
// is wrong goes to `out`. A user PATH that cannot be read adds a finding but does not end the
// other tests.
std::string path_findings(Session &s, std::vector<Finding> &out, zul_value *report) {
    const std::string directory = s.forwarder_dir();
    UserPath user;
    std::string summary;
    if (Problem p = read_user_path(user)) {
        out.push_back(
            {"PATH", kUserPath, problem_text(p), "check the Path value under HKEY_CURRENT_USER\\Environment"});
    }
    // The two can differ because a process keeps the PATH it was started with. The console's is
    // complained of only when the user PATH holds the directory, since opening a new console helps
    // only then.
    const Place in_user = user_place(user, directory);
    const Place here = process_place(directory);
    summary = "on your user PATH: " + where(in_user) + "; on this console's: " + where(here);
    if (in_user.positions.empty())
        out.push_back({"PATH", directory, "not on your user PATH, so consoles do not find the commands by name",
                       "`kiv-tools path --add` puts it first on it"});
    else if (here.positions.empty())
        out.push_back(
            {"PATH", directory, "not on this console's PATH", "open a new console, which takes the new PATH"});
    // Any error the lookup leaves behind is cleared at once, so that it is not taken for the
    // failure of a later library call.
    const std::string pathext = take_text(zul_env_get("PATHEXT"));
    zul_clear_error();
    bool exe = false;
    // Entries are compared without quotes and in lower case, so .EXE, .exe and ".Exe" in quotes
    // all count. An empty PATHEXT leaves `exe` false and is reported too.
    for (const std::string &entry : split_path_list(pathext)) exe = exe || lower(unquoted(entry)) == ".exe";
    if (!exe)
        out.push_back({"PATH", "PATHEXT", "does not hold .EXE, so typing a command's name finds no forwarder",
                       "put .EXE back into PATHEXT"});
    const std::string process_path = take_text(zul_env_get("PATH"));
    zul_clear_error();
    // The same limit is applied to both values: a length of 8191 passes, 8192 is reported.
    for (const auto &[what, value] :
         {std::pair<std::string, std::string>{"your user PATH", user.value}, {"this console's PATH", process_path}})
        if (value.size() > kCmdLimit)
            out.push_back({"PATH", what,
                           "is " + std::to_string(value.size()) + " characters long, more than the " +
                               std::to_string(kCmdLimit) + " that cmd.exe reads",
                           "take out entries that are gone or doubled"});
    set(report, "user_path", text_value(where(in_user)));
    set(report, "console_path", text_value(where(here)));
    return summary;
}

void long_path_findings(Session &s, std::vector<Finding> &out) {
    if (long_paths_enabled()) return;
    const std::string advice = "turn on long paths (LongPathsEnabled, Windows 10 1607 and later), or move the Home "
                               "to a shorter path";
    // The limit of 260 counts the terminating null, so a path of 259 characters still fits and one
    // of 260 is already too long; hence >= here and for the programs below.
    if (s.home.size() >= kMaxPath)
        out.push_back({"long paths", s.home,
                       "the Home's path is " + std::to_string(s.home.size()) +
                           " characters long while Windows' long paths are off",
                       advice});
    Registry reg;
    // load gives back a problem on failure, so a true value means there are no entries to measure.
    // That is no finding here, as this function judges lengths alone.
    if (s.load(reg) || !reg.commands()) return;
    // The program's path as written below the Home: a path too long for the
    // system cannot be looked at to find its physical one (the command is
    // then "missing"), and says why.
    for (const auto &[name, entry] : members(reg.commands())) {
        // An empty target is skipped below: joined to the Home it would only measure the Home's
        // own path again, which was tested above.
        const std::string target = string_of(member(entry, "target"));
        const std::string path = take_text(zul_path_clean(span(join(s.home, target)), ZUL_PATH_WINDOWS));
        if (!target.empty() && path.size() >= kMaxPath)
            out.push_back({"long paths", name,
                           "its program's path is " + std::to_string(path.size()) +
                               " characters long while Windows' long paths are off",
                           advice});
    }
    zul_clear_error();
}

// Each way out sets "self_test" in `report` and returns the words for the text report. When
// nothing was tried the object is empty; when the test did not run it holds `ran` and `cases` but
// no times, so a reader of the JSON must look at `ran` before the times.
std::string self_test_findings(Session &s, std::vector<Finding> &out, zul_value *report) {
    Held test(zul_value_new_object());
    // The self-test is handed the path of the running manager, so without one it cannot be
    // started. There is nothing to advise, hence the empty last member.
    if (s.invocation.own_program.empty()) {
        out.push_back({"self-test", "kiv-tools", "cannot tell its own path, so forwarding was not tried", ""});
        set(report, "self_test", zul_value_retain(test.get()));
        return "not tried";
    }
    const SelfTest t = run_self_test(s.forwarder_path(Variant::console), s.invocation.own_program);
    set(test.get(), "ran", zul_value_bool(t.ran));
    Held cases(zul_value_new_array());
    size_t passed = 0;
    // Goes before the test of `ran`, so cases that were recorded before a run broke off still
    // reach the JSON, and those that failed still become findings.
    for (const SelfTestCase &c : t.cases) {
        Held item(zul_value_new_object());
        set(item.get(), "case", text_value(c.name));
        set(item.get(), "passed", zul_value_bool(c.passed));
        set(item.get(), "detail", text_value(c.detail));
        zul_array_push(cases.get(), item.get());
        if (c.passed) {
            ++passed;
            continue;
        }
        out.push_back({"self-test", c.name, c.detail,
                       "forwarding does not work on this machine as it should: please report it, with this "
                       "report (`kiv-tools doctor --json`)"});
    }
    set(test.get(), "cases", zul_value_retain(cases.get()));
    if (!t.ran) {
        out.push_back({"self-test", "a throw-away Home", t.why_not, "check the temporary directory (TEMP)"});
        set(report, "self_test", zul_value_retain(test.get()));
        return "not run: " + t.why_not;
    }
    set(test.get(), "direct_ms", zul_value_new_float(t.direct_ms));
    set(test.get(), "forwarded_ms", zul_value_new_float(t.forwarded_ms));
    set(report, "self_test", zul_value_retain(test.get()));
    // snprintf cuts the text at the size of the buffer and ends it with a null, so very large
    // times shorten the sentence rather than overrun it.
    char timing[160];
    std::snprintf(timing, sizeof timing, "a forwarded run takes %.1f ms more than a direct one (%.1f against %.1f ms)",
                  t.forwarded_ms - t.direct_ms, t.forwarded_ms, t.direct_ms);
    // Two direct runs are taken off, as a forwarded run starts two programs. With 40 ms direct,
    // 125 ms forwarded leaves 45 and passes, while 135 ms leaves 55 and is reported; the text then
    // speaks of 95 ms more, because it takes off only one.
    if (t.forwarded_ms - 2 * t.direct_ms > kSlowMs)
        out.push_back({"speed", s.forwarder_dir(), timing,
                       "a program that scans every start (an antivirus) may be the cause: an exclusion of the "
                       "forwarder directory may help"});
    // Failed cases do not hide the timing: the count and the times are reported together whenever
    // the test ran.
    return std::to_string(passed) + " of " + std::to_string(t.cases.size()) + " cases as sent; " + timing;
}

} // namespace

// The checks run to the end before anything is printed, and their order is the order of the
// findings in both forms of the report. `report` is filled along the way even for the text form,
// which then drops it.
int command_doctor(Session &s) {
    std::vector<Finding> findings;
    Held report(zul_value_new_object());
    const HomeFindings checked = check_home(s);
    home_findings(s, checked, findings);
    const std::string on_path = path_findings(s, findings, report.get());
    long_path_findings(s, findings);
    const std::string self_test = self_test_findings(s, findings, report.get());

    if (s.o.json) {
        set(report.get(), "home", text_value(s.home));
        set(report.get(), "checked", zul_value_new_uint(checked.checked));
        Held list(zul_value_new_array());
        for (const Finding &f : findings) {
            // Made anew for each finding; the array holds its own reference after the push, so the
            // item may go out of scope here.
            Held item(zul_value_new_object());
            set(item.get(), "area", text_value(f.area));
            set(item.get(), "subject", text_value(f.subject));
            set(item.get(), "problem", text_value(f.problem));
            set(item.get(), "advice", text_value(f.advice));
            zul_array_push(list.get(), item.get());
        }
        set(report.get(), "findings", zul_value_retain(list.get()));
        s.out.out += json_text(report.get(), ZUL_JSON_WRITE_INDENT) + "\n";
        // Stricter than `check`: any finding gives kRefused, so a shadowed name or a leftover
        // temporary, which `check` only warns of, is enough to change the exit status here.
        return findings.empty() ? kSuccess : kRefused;
    }
    // These four lines come before the verdict even when something is wrong, so the reader sees
    // what was looked at as well as what was found.
    s.say("kiv doctor for the Home " + s.home);
    s.say("  registry: " + std::to_string(checked.checked) + " commands checked");
    s.say("  forwarder directory " + s.forwarder_dir() + ": " + on_path);
    s.say("  self-test: " + self_test);
    if (findings.empty()) {
        s.say("nothing to fix");
        return kSuccess;
    }
    for (const Finding &f : findings) {
        s.say(f.area + ": " + f.subject + ": " + f.problem);
        if (!f.advice.empty()) s.say("    what to do: " + f.advice);
    }
    s.say(std::to_string(findings.size()) + (findings.size() == 1 ? " thing" : " things") + " to fix");
    return kRefused;
}

} // namespace kiv_tools
