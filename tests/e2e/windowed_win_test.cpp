// The windowed forwarder, the copy of a command whose program is windowed:
// the command line as typed, the program's exit status, its diagnostic on a
// given standard error or in a message box, the Job around the tree, and the
// session end that lets the program close itself. The window tests need a
// display (scripts/test runs the suite under Xvfb) and say so when there is
// none.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zul/errors.h>

#include "entry_run.h"
#include "fs/path_calls_win.h"
#include "harness.h"
#include "kiv.h"
#include "run.h"
#include "windowed_calls_win.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::alive;
using kiv_test::end;
using kiv_test::gone_within;
using kiv_test::utf8;
using kiv_test::write_file;

// A Home whose command "tool" runs the windowed target through the windowed
// forwarder; the target writes what it saw to the marker file.
struct WindowedHome {
    fs::path root, forwarder, marker;
    explicit WindowedHome(const std::string &label) {
        root = kiv_test::test_directory() / "windowed-homes" / label;
        fs::remove_all(root);
        forwarder = (root / "data/cli-tools/forwarders/tool.exe").make_preferred();
        marker = (root / "marker.txt").make_preferred();
        EXPECT_TRUE(kiv_test::copy_program(kiv_test::windowed_forwarder_exe(), forwarder));
        EXPECT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_WINDOW_TARGET_EXE), root / "tools" / "show.exe"));
        write_file(root / "data/cli-tools/state.json",
                   "{\"commands\":{\"tool\":{\"target\":\"tools/show.exe\",\"args\":[\"-p\"]},"
                   "\"broken\":{\"target\":\"tools/missing.exe\"}}}");
        SetEnvironmentVariableW(L"KIV_MARKER", marker.c_str());
    }
    ~WindowedHome() { SetEnvironmentVariableW(L"KIV_MARKER", nullptr); }
    std::string seen() const { return kiv_test::unix_lines(read(marker)); }
    static std::string read(const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
};

// The hex of a text as the target shows it.
std::string hex(const std::wstring &text) {
    std::string out;
    char unit[8];
    for (wchar_t c : text) {
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c));
        out += unit;
    }
    return out.empty() ? "-" : out;
}

TEST(Windowed, RunsTheProgramWithItsLineAndReturnsItsStatus) {
    WindowedHome home("line");
    const std::wstring tail = L" \"a\"\"b\"  c\\\" --exit 300 ";
    const kiv_test::Outcome o = kiv_test::run_raw(home.forwarder, L"tool" + tail);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 300u) << "the program's status, above 255 too";
    const std::string seen = home.seen();
    EXPECT_NE(seen.find(hex(L" -p" + tail) + "\n"), std::string::npos)
        << "the prefix, then the tail as typed: " << seen;
}

TEST(Windowed, FailureGoesToAGivenStandardError) {
    WindowedHome home("redirected");
    const fs::path broken = home.forwarder.parent_path() / "broken.exe";
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::windowed_forwarder_exe(), broken));
    const kiv_test::Outcome o = kiv_test::run(broken, {});
    EXPECT_EQ(o.status, 126u);
    EXPECT_EQ(o.err.rfind("kiv: Command program is missing or inaccessible: tools/missing.exe\nkiv: Cause: ", 0), 0u)
        << o.err;
}

// The message box, replaced: its text is the two lines a console would get.
struct SeenBox {
    std::wstring text, caption;
    int calls = 0;
};
SeenBox *g_box = nullptr;
int record_box(const wchar_t *text, const wchar_t *caption) {
    g_box->text = text;
    g_box->caption = caption;
    ++g_box->calls;
    return IDOK;
}

std::wstring g_module;
DWORD WINAPI module_is(HMODULE, LPWSTR buffer, DWORD size) {
    if (g_module.size() >= size) return size;
    g_module.copy(buffer, g_module.size());
    buffer[g_module.size()] = 0;
    return static_cast<DWORD>(g_module.size());
}

// A run of the windowed forwarder in this process, as if it were the copy
// home.forwarder, with no standard error; its exit status.
int run_here(const WindowedHome &home, const wchar_t *line) {
    g_module = home.forwarder.wstring();
    const zul::detail::PathCalls saved_paths = zul::detail::path_set_calls({module_is, GetLongPathNameW, CreateFileW});
    const HANDLE saved_err = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, nullptr);
    std::wstring name = L"tool";
    wchar_t *argv[] = {name.data(), nullptr};
    const int status = kiv_forward_run_windowed(1, argv, line);
    SetStdHandle(STD_ERROR_HANDLE, saved_err);
    zul::detail::path_set_calls(saved_paths);
    kiv_test::end_forwarder_run();
    zul_clear_error();
    return status;
}

TEST(Windowed, FailureWithoutStandardErrorGoesToAMessageBox) {
    WindowedHome home("box");
    write_file(home.root / "data/cli-tools/state.json", "{\"commands\": [}");
    SeenBox box;
    g_box = &box;
    const kiv::MessageBoxCall saved_box = kiv::set_message_box(record_box);
    const int status = run_here(home, L"tool");
    kiv::set_message_box(saved_box);
    g_box = nullptr;
    EXPECT_EQ(status, 126);
    EXPECT_EQ(box.calls, 1);
    EXPECT_EQ(box.caption, L"kiv");
    EXPECT_EQ(utf8(box.text), "kiv: Command registry is missing or invalid\n"
                              "kiv: Cause: unexpected byte where a value was required")
        << utf8(box.text);
}

// user32 as the tests make it: a window station whose flags they choose,
// a message box that counts, a window class already registered.
struct FakeUser32 {
    DWORD station_flags = WSF_VISIBLE;
    int boxes = 0;
    std::atomic<int> windows{0};
    std::wstring window_class;
};
FakeUser32 *g_user32 = nullptr;

kiv::WindowCalls fake_user32() {
    kiv::WindowCalls calls;
    calls.window_station = []() -> HWINSTA { return reinterpret_cast<HWINSTA>(1); };
    calls.object_information = [](HANDLE, int index, PVOID info, DWORD size, LPDWORD needed) -> BOOL {
        if (index != UOI_FLAGS || size < sizeof(USEROBJECTFLAGS)) return FALSE;
        *static_cast<USEROBJECTFLAGS *>(info) = USEROBJECTFLAGS{FALSE, FALSE, g_user32->station_flags};
        *needed = sizeof(USEROBJECTFLAGS);
        return TRUE;
    };
    calls.message_box = [](HWND, LPCWSTR, LPCWSTR, UINT) -> int {
        ++g_user32->boxes;
        return IDOK;
    };
    calls.register_class = [](const WNDCLASSW *) -> ATOM {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    };
    calls.create_window = [](DWORD, LPCWSTR type, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                             LPVOID) -> HWND {
        g_user32->window_class = type;
        ++g_user32->windows;
        return reinterpret_cast<HWND>(1);
    };
    calls.get_message = [](LPMSG, HWND, UINT, UINT) -> BOOL { return FALSE; };
    calls.dispatch_message = [](const MSG *) -> LRESULT { return 0; };
    calls.default_procedure = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
    return calls;
}

struct ReplacedUser32 {
    FakeUser32 fake;
    kiv::WindowCalls saved;
    ReplacedUser32() {
        g_user32 = &fake;
        const kiv::WindowCalls calls = fake_user32();
        saved = kiv::set_window_calls(&calls);
    }
    ~ReplacedUser32() {
        kiv::set_window_calls(nullptr);
        g_user32 = nullptr;
    }
};

// A box waits for somebody to press OK: where nobody can see it (a task
// that runs whether its user is logged on or not, a service), none is shown
// and the run ends at once.
TEST(Windowed, NoMessageBoxWhereNobodyCanSeeIt) {
    WindowedHome home("unseen");
    write_file(home.root / "data/cli-tools/state.json", "{\"commands\": [}");
    ReplacedUser32 user32;
    for (const DWORD flags : {DWORD{0}, DWORD{WSF_VISIBLE}}) {
        user32.fake.station_flags = flags;
        user32.fake.boxes = 0;
        EXPECT_EQ(run_here(home, L"tool"), 126);
        EXPECT_EQ(user32.fake.boxes, flags ? 1 : 0) << "window station flags " << flags;
    }
}

// A second run in one process finds the session window's class registered
// by the first, and makes its window all the same.
TEST(Windowed, ASecondRunMakesItsSessionWindowToo) {
    WindowedHome home("second-run");
    ReplacedUser32 user32;
    EXPECT_EQ(run_here(home, L"tool --sleep 300 --exit 3"), 3);
    for (int i = 0; i < 200 && user32.fake.windows == 0; ++i) Sleep(10);
    EXPECT_EQ(user32.fake.windows.load(), 1);
    EXPECT_EQ(user32.fake.window_class, kiv::kSessionWindowClass);
}

// The Job's limits as a fake system sets them: each call recorded, the
// first armings after a lift refused.
struct LimitCall {
    bool kill_on_close, breakaway, done;
};
std::vector<LimitCall> g_limit_calls;
std::atomic<int> g_refusals{0};
bool g_lifted = false;
bool record_limits(void *job, bool kill_on_close, bool breakaway) {
    bool done = false;
    if (kill_on_close && g_lifted && g_refusals > 0) {
        --g_refusals;
    } else {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        if (kill_on_close) limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (breakaway) limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        done = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    if (!kill_on_close && breakaway && done) g_lifted = true;
    g_limit_calls.push_back({kill_on_close, breakaway, done});
    return done;
}

// A session end that is called off arms the Job again; when the system
// refuses that, the run's wait loop arms it, so that ending the forwarder by
// force still ends the tree.
TEST(Windowed, ARefusedArmingIsMadeLater) {
    WindowedHome home("rearm");
    ReplacedUser32 user32;
    g_limit_calls.clear();
    g_lifted = false;
    g_refusals = 2;
    const kiv::JobLimitsCall saved = kiv::set_job_limits_call(record_limits);
    std::thread session([] {
        for (int i = 0; i < 500 && !kiv_job; ++i) Sleep(5);
        intptr_t answer = 0;
        kiv::session_message(WM_QUERYENDSESSION, 0, &answer);
        kiv::session_message(WM_ENDSESSION, FALSE, &answer);
    });
    EXPECT_EQ(run_here(home, L"tool --sleep 500 --exit 3"), 3);
    session.join();
    kiv::set_job_limits_call(saved);
    EXPECT_EQ(g_refusals.load(), 0) << "both refusals were met";
    // Armed, lifted, refused twice, armed, released.
    ASSERT_GE(g_limit_calls.size(), 6u);
    size_t i = 0;
    EXPECT_TRUE(g_limit_calls[i].kill_on_close && g_limit_calls[i].done);
    ++i;
    EXPECT_TRUE(!g_limit_calls[i].kill_on_close && g_limit_calls[i].done) << "lifted";
    for (++i; i < g_limit_calls.size() && !g_limit_calls[i].done; ++i) EXPECT_TRUE(g_limit_calls[i].kill_on_close);
    EXPECT_EQ(i, 4u) << "two refused armings";
    ASSERT_LT(i + 1, g_limit_calls.size());
    EXPECT_TRUE(g_limit_calls[i].kill_on_close && g_limit_calls[i].done) << "armed by the wait loop";
    EXPECT_TRUE(!g_limit_calls.back().kill_on_close && !g_limit_calls.back().breakaway && g_limit_calls.back().done)
        << "released after the normal end";
}

// ---- Processes and windows, for the tests that need a display ----

bool have_display() {
    HWND probe = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!probe) return false;
    DestroyWindow(probe);
    return true;
}

#define NEED_DISPLAY()                                                                                                 \
    if (!have_display()) GTEST_SKIP() << "no display: wine cannot create windows here (scripts/test runs Xvfb)"

DWORD child_of(DWORD parent) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == parent && entry.th32ProcessID != parent) found = entry.th32ProcessID;
    CloseHandle(snapshot);
    return found;
}

// A top-level window of the process with the class (or, with a null class,
// the title) asked for.
struct WindowSearch {
    DWORD pid;
    const wchar_t *type, *title;
    HWND found = nullptr;
};
BOOL CALLBACK match_window(HWND window, LPARAM context) {
    auto *search = reinterpret_cast<WindowSearch *>(context);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t text[256] = {};
    if (search->type)
        GetClassNameW(window, text, 256);
    else
        GetWindowTextW(window, text, 256);
    if (pid == search->pid && std::wstring(text) == (search->type ? search->type : search->title)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}
HWND window_of(DWORD pid, const wchar_t *type, const wchar_t *title, int wait_ms = 20000) {
    WindowSearch search{pid, type, title};
    for (int i = 0; i < wait_ms / 20 && !search.found; ++i) {
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
        if (!search.found) Sleep(20);
    }
    return search.found;
}

// The windowed forwarder started as Explorer, a shortcut or the Run box
// starts a program: with no standard handles. (Wine hands a windowed child
// its starter's handles unless told otherwise, so the null handles are
// given.)
bool start_detached(const fs::path &program, const std::wstring &tail, PROCESS_INFORMATION &pi) {
    std::wstring line = kiv_test::quote_argument(program.wstring()) + tail;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    return CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
}

DWORD finish(PROCESS_INFORMATION &pi) {
    WaitForSingleObject(pi.hProcess, 20000);
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return status;
}

BOOL CALLBACK collect_text(HWND child, LPARAM context) {
    wchar_t type[64] = {}, text[1024] = {};
    GetClassNameW(child, type, 64);
    GetWindowTextW(child, text, 1024);
    if (_wcsicmp(type, L"Static") == 0 && text[0]) *reinterpret_cast<std::wstring *>(context) += text;
    return TRUE;
}

TEST(Windowed, AMessageBoxShowsTheDiagnostic) {
    NEED_DISPLAY();
    WindowedHome home("real-box");
    const fs::path broken = home.forwarder.parent_path() / "broken.exe";
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::windowed_forwarder_exe(), broken));
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(start_detached(broken, L"", pi));
    const HWND box = window_of(pi.dwProcessId, nullptr, L"kiv");
    std::wstring text;
    if (box) {
        EnumChildWindows(box, collect_text, reinterpret_cast<LPARAM>(&text));
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    } else {
        TerminateProcess(pi.hProcess, 1);
    }
    EXPECT_EQ(finish(pi), 126u);
    ASSERT_NE(box, nullptr) << "no message box titled kiv";
    EXPECT_EQ(utf8(text).rfind("kiv: Command program is missing or inaccessible: tools/missing.exe\nkiv: Cause: ", 0),
              0u)
        << utf8(text);
}

// The windowed forwarder and its running program: the program's pid once it
// runs.
struct Running {
    PROCESS_INFORMATION pi{};
    DWORD program = 0;
    explicit Running(const WindowedHome &home) {
        if (!start_detached(home.forwarder, L" --sleep 60000", pi)) return;
        for (int i = 0; i < 2000 && !program; ++i) {
            program = child_of(pi.dwProcessId);
            if (!program) Sleep(10);
        }
        // The program is listed from its creation, suspended, before the
        // forwarder has checked its image and let it run. Wine does not
        // survive a forwarder killed in that moment: the half-made child's
        // process stays, holding the test's pipes. Let the start finish.
        if (program) Sleep(300);
    }
    ~Running() {
        if (program) end(program);
        if (pi.hProcess) {
            TerminateProcess(pi.hProcess, 1);
            finish(pi);
        }
    }
};

TEST(Windowed, KillingTheForwarderEndsTheTree) {
    WindowedHome home("killed");
    Running run(home);
    ASSERT_NE(run.program, 0u);
    TerminateProcess(run.pi.hProcess, 1);
    EXPECT_TRUE(gone_within(run.program, 5000)) << "kill on close ends the program";
}

// At a logoff or shutdown the program closes itself: the session end lifts
// kill-on-close, so the forwarder's end takes nothing with it; a session end
// that is called off arms it again.
TEST(Windowed, ASessionEndLetsTheProgramOutliveTheForwarder) {
    NEED_DISPLAY();
    for (const bool called_off : {false, true}) {
        SCOPED_TRACE(called_off ? "called off" : "ending");
        WindowedHome home(called_off ? "session-kept" : "session-ends");
        Running run(home);
        ASSERT_NE(run.program, 0u);
        const HWND window = window_of(run.pi.dwProcessId, kiv::kSessionWindowClass, nullptr);
        ASSERT_NE(window, nullptr) << "the forwarder's hidden window";
        EXPECT_FALSE(IsWindowVisible(window));
        EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE) << "the session may end";
        SendMessageW(window, WM_ENDSESSION, called_off ? FALSE : TRUE, 0);
        TerminateProcess(run.pi.hProcess, 1);
        WaitForSingleObject(run.pi.hProcess, 5000);
        if (called_off) {
            EXPECT_TRUE(gone_within(run.program, 5000)) << "the Job is armed again";
        } else {
            Sleep(500);
            EXPECT_TRUE(alive(run.program)) << "the program closes itself, not through the Job";
        }
    }
}

} // namespace
