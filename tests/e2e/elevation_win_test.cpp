// A program whose manifest asks for administrator rights: CreateProcessW
// refuses it (740), and the forwarder starts the same checked program through
// the shell, which shows the system's prompt. Wine never refuses so: the
// forwarder runs in a copy of this program that a Home has as its command's
// forwarder, with CreateProcessW made to refuse, and the shell's start either
// a stand-in that records what it was handed (and starts the program, or
// says the user declined) or wine's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "elevated_win.h"
#include "harness.h"
#include "kiv.h"
#include "os/process_win.h"
#include "real_windows.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t *kMode = L"KIV_ELEVATION_MODE";
constexpr DWORD kElevationRequired = 740;

std::wstring g_target; // the program CreateProcessW refuses

BOOL WINAPI needs_elevation(LPCWSTR program, LPWSTR line, LPSECURITY_ATTRIBUTES p, LPSECURITY_ATTRIBUTES t,
                            BOOL inherit, DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si,
                            LPPROCESS_INFORMATION pi) {
    if (program && _wcsicmp(program, g_target.c_str()) == 0) {
        SetLastError(kElevationRequired);
        return FALSE;
    }
    return CreateProcessW(program, line, p, t, inherit, flags, env, dir, si, pi);
}

std::string text(const wchar_t *w) { return w ? kiv_test::utf8(w) : "(null)"; }

// The shell's start as the stand-in sees it, printed for the test outside;
// then the program itself, started here, or the user's "no".
bool g_declined = false;
BOOL WINAPI record_shell(SHELLEXECUTEINFOW *info) {
    wchar_t value[256] = L"(unset)";
    GetEnvironmentVariableW(L"KIV_ELEVATED_VAR", value, 256);
    std::printf("verb: %s\nmask: %lx\nfile: %s\nparameters: %s\ndirectory: %s\nvariable: %s\n",
                text(info->lpVerb).c_str(), info->fMask, text(info->lpFile).c_str(), text(info->lpParameters).c_str(),
                text(info->lpDirectory).c_str(), kiv_test::utf8(value).c_str());
    std::fflush(stdout);
    if (g_declined) {
        SetLastError(ERROR_CANCELLED);
        return FALSE;
    }
    std::wstring line = L"\"" + std::wstring(info->lpFile) + L"\" " + info->lpParameters;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(info->lpFile, line.data(), nullptr, nullptr, FALSE, 0, nullptr, info->lpDirectory, &si, &pi))
        return FALSE;
    CloseHandle(pi.hThread);
    info->hProcess = pi.hProcess;
    return TRUE;
}

// In the copy: one run of the forwarder on a line of the test's own.
int run_inside(const std::wstring &mode) {
    wchar_t target[MAX_PATH];
    GetEnvironmentVariableW(L"KIV_ELEVATION_TARGET", target, MAX_PATH);
    g_target = target;
    g_declined = mode == L"declined";
    zul::detail::LaunchCalls calls = zul::detail::launch_calls();
    calls.create_process = needs_elevation;
    if (mode != L"real") calls.shell_execute = record_shell;
    zul::detail::launch_set_calls(calls);
    wchar_t name[] = L"elevated";
    wchar_t *argv[] = {name, nullptr};
    return kiv_forward_run(1, argv, L"elevated a \"b c\" --exit 0x1234ABCD");
}

struct ElevationHome {
    fs::path root, copy, target, marker;
    explicit ElevationHome(const std::string &label) : root(kiv_test::test_directory() / "elevation-homes" / label) {
        std::error_code ec;
        fs::remove_all(root, ec);
        copy = root / "data" / "cli-tools" / "forwarders" / "elevated.exe";
        target = (root / "tools" / "show.exe").make_preferred();
        marker = root / "marker.txt";
        fs::create_directories(copy.parent_path());
        fs::create_directories(root / "work");
        EXPECT_TRUE(CopyFileW(kiv_test::own_program().c_str(), copy.c_str(), FALSE));
        EXPECT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_LINE_TARGET_EXE), target));
        kiv_test::write_file(root / "data" / "cli-tools" / "state.json",
                             R"({"commands":{"elevated":{"target":"tools/show.exe","args":["-p","two words"],)"
                             R"("env":{"KIV_ELEVATED_VAR":"yes"},"cwd":"work"}}})");
    }
    // The copy, run in the mode, with the test's name as its filter.
    kiv_test::Outcome run(const wchar_t *mode, const wchar_t *test) const {
        SetEnvironmentVariableW(kMode, mode);
        SetEnvironmentVariableW(L"KIV_ELEVATION_TARGET", kiv_test::physical_path(target.wstring()).substr(4).c_str());
        SetEnvironmentVariableW(L"KIV_MARKER", marker.c_str());
        const kiv_test::Outcome o = kiv_test::run(copy.wstring(), {std::wstring(L"--gtest_filter=Elevation.") + test});
        for (const wchar_t *name : {kMode, L"KIV_ELEVATION_TARGET", L"KIV_MARKER"})
            SetEnvironmentVariableW(name, nullptr);
        return o;
    }
};

std::string after(const std::string &out, const std::string &label) {
    const size_t at = out.find(label);
    if (at == std::string::npos) return "<no " + label + ">";
    const size_t end = out.find_first_of("\r\n", at);
    return out.substr(at + label.size(), end - at - label.size());
}

#define RUN_INSIDE_OR(test)                                                                                            \
    wchar_t mode[32] = L"";                                                                                            \
    if (GetEnvironmentVariableW(kMode, mode, 32)) {                                                                    \
        const int status = run_inside(mode);                                                                           \
        std::fflush(stdout);                                                                                           \
        ExitProcess(static_cast<UINT>(status));                                                                        \
    }

// The shell is handed exactly the checked program, the prefix (quoted) and
// the caller's words as typed, the entry's folder, its variables in the
// forwarder's own environment, and asked to let the manifest decide (no
// verb), to give the process back and to show no error box of its own; the
// program's exit code, all 32 bits, is the forwarder's.
TEST(Elevation, TheShellStartsTheCheckedProgram) {
    RUN_INSIDE_OR();
    const ElevationHome home("fake");
    const kiv_test::Outcome o = home.run(L"fake", L"TheShellStartsTheCheckedProgram");
    EXPECT_EQ(o.status, 0x1234ABCDu) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(after(o.out, "verb: "), "(null)");
    EXPECT_EQ(after(o.out, "mask: "), "540") << "SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI";
    EXPECT_EQ(after(o.out, "file: "), kiv_test::utf8(kiv_test::physical_path(home.target.wstring()).substr(4)));
    EXPECT_EQ(after(o.out, "parameters: "), "-p \"two words\" a \"b c\" --exit 0x1234ABCD");
    EXPECT_EQ(after(o.out, "directory: "),
              kiv_test::utf8(kiv_test::physical_path((home.root / "work").wstring()).substr(4)));
    EXPECT_EQ(after(o.out, "variable: "), "yes");
}

TEST(Elevation, ADeclinedPromptIsAFailureOfTheForwarder) {
    RUN_INSIDE_OR();
    const ElevationHome home("declined");
    const kiv_test::Outcome o = home.run(L"declined", L"ADeclinedPromptIsAFailureOfTheForwarder");
    EXPECT_EQ(o.status, 126u);
    // The system's own words for ERROR_CANCELLED follow.
    EXPECT_EQ(o.err.rfind("kiv: Cannot start command program: tools/show.exe\n"
                          "kiv: Cause: the user declined to let the program run with administrator rights (",
                          0),
              0u)
        << o.err;
}

// Wine's own shell starts the program: its line arrives as typed after the
// program (which the shell quotes itself), with the prefix first.
TEST(Elevation, WinesShellStartsTheProgramWithItsLine) {
    RUN_INSIDE_OR();
    const ElevationHome home("real");
    const kiv_test::Outcome o = home.run(L"real", L"WinesShellStartsTheProgramWithItsLine");
    EXPECT_EQ(o.status, 0x1234ABCDu) << o.out << o.err;
    std::ifstream in(home.marker, std::ios::binary);
    std::stringstream seen;
    seen << in.rdbuf();
    const std::string line = after(seen.str(), "line ");
    // The line's units in hex: after the first word, the words as typed.
    std::string expected;
    for (const char c : std::string(" -p \"two words\" a \"b c\" --exit 0x1234ABCD")) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c));
        expected += unit;
    }
    ASSERT_GE(line.size(), expected.size()) << seen.str();
    EXPECT_EQ(line.substr(line.size() - expected.size()), expected) << seen.str();
}

// For real: the forwarder itself and a program whose manifest asks for
// administrator rights. Windows shows its prompt, which somebody at the
// machine accepts; so the test runs only where asked to and only where the
// prompt comes at all (an elevated runner starts the program directly).
TEST(Elevation, AProgramThatAsksForAdministratorRightsRunsElevated) {
    ZUL_SKIP_UNDER_WINE("it starts a program that asks for administrator rights like any other "
                        "(TheShellStartsTheCheckedProgram stands CreateProcessW's refusal in)");
    if (zul_test::running_elevated())
        GTEST_SKIP() << "the runner is elevated: Windows starts the program without a prompt";
    wchar_t allowed[8] = L"";
    if (!GetEnvironmentVariableW(L"KIV_TEST_ALLOW_UAC", allowed, 8) || std::wstring(allowed) != L"1")
        GTEST_SKIP() << "it shows Windows' administrator prompt: set KIV_TEST_ALLOW_UAC=1 to run it, and accept "
                        "the prompt";
    const fs::path root = kiv_test::test_directory() / "elevation-homes" / "for-real";
    std::error_code ec;
    fs::remove_all(root, ec);
    const fs::path copy = root / "data" / "cli-tools" / "forwarders" / "admin.exe";
    const fs::path marker = root / "marker.txt";
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::forwarder_exe(), copy));
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_ADMIN_TARGET_EXE), root / "tools" / "admin.exe"));
    std::string quoted_marker;
    for (const char c : kiv_test::utf8(marker.wstring())) quoted_marker += c == '\\' ? "\\\\" : std::string(1, c);
    kiv_test::write_file(root / "data" / "cli-tools" / "state.json",
                         R"({"commands":{"admin":{"target":"tools/admin.exe","args":[")" + quoted_marker + "\"]}}}");
    const kiv_test::Outcome o = kiv_test::run(copy.wstring(), {L"0x2A"});
    EXPECT_EQ(o.status, 0x2Au) << "the forwarder's output: " << o.out << o.err;
    std::ifstream in(marker, std::ios::binary);
    std::stringstream seen;
    seen << in.rdbuf();
    EXPECT_EQ(seen.str(), "elevated 1\n") << "what the program wrote (nothing: it did not run)";
}

} // namespace
