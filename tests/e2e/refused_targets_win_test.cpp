// The manager never opens a registered target that its forwarder copy would
// refuse: not a pipe (whose server would see a client, and keep it waiting),
// not a device, not a path outside the Home. Each command ends at once with
// the forwarder's own refusal, and add leaves the registry as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools_home.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::utf8;
using kiv_test::write_file;
using Home = kiv_test::ToolsHome;

// A named pipe whose server counts the clients that connect.
struct PipeServer {
    std::wstring name;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED waiting{};
    explicit PipeServer(const std::wstring &pipe_name) : name(L"\\\\.\\pipe\\" + pipe_name) {
        pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        waiting.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (pipe != INVALID_HANDLE_VALUE && !ConnectNamedPipe(pipe, &waiting) && GetLastError() == ERROR_PIPE_CONNECTED)
            SetEvent(waiting.hEvent);
    }
    bool ready() const { return pipe != INVALID_HANDLE_VALUE; }
    // Whether a client has connected since the server started.
    bool connected() const { return WaitForSingleObject(waiting.hEvent, 0) == WAIT_OBJECT_0; }
    ~PipeServer() {
        if (pipe != INVALID_HANDLE_VALUE) {
            CancelIo(pipe);
            CloseHandle(pipe);
        }
        CloseHandle(waiting.hEvent);
    }
};

// JSON text of a string.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A hung command fails its case in this time instead of holding the run.
constexpr DWORD kAtOnceMs = 30000;

TEST(RefusedTargets, AreNeverOpenedByAnyCommand) {
    Home home("RefusedTargets");
    const PipeServer server(L"kiv-refused-" + std::to_wstring(GetCurrentProcessId()));
    ASSERT_TRUE(server.ready()) << GetLastError();
    // A program outside the Home, which the forwarder would never run.
    const fs::path outside = home.root.parent_path() / "RefusedTargets-outside" / "x.exe";
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), outside));
    const std::string pipe = utf8(server.name);
    std::string pipe_slashes = pipe;
    for (char &c : pipe_slashes)
        if (c == '\\') c = '/';
    const struct {
        const char *what;
        std::string target;
    } cases[] = {
        {"a pipe", pipe},
        {"a pipe, spelled with slashes", pipe_slashes},
        {"an absolute path", utf8(outside.wstring())},
        {"a path out of the Home", "../RefusedTargets-outside/x.exe"},
        {"a device", "tools/con.exe"},
        {"a device with a stream", "tools/CONIN$"},
    };
    const std::string refusal = "Command target escapes kiv Home";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(home.registry_path(), "{\"commands\":{\"cmd\":{\"target\":" + json_string(c.target) + "}}}");
        const std::string before = home.registry();

        kiv_test::Outcome o = kiv_test::run(kiv_test::tools_exe(), home.home_args({"list"}), L"", kAtOnceMs);
        EXPECT_EQ(o.status, 0u) << o.err;
        o = kiv_test::run(kiv_test::tools_exe(), home.home_args({"list", "--json"}), L"", kAtOnceMs);
        EXPECT_NE(o.out.find("\"message\": \"" + refusal + "\""), std::string::npos) << o.out;
        o = kiv_test::run(kiv_test::tools_exe(), home.home_args({"check"}), L"", kAtOnceMs);
        EXPECT_EQ(o.status, 1u);
        EXPECT_NE(o.out.find("cmd: " + refusal + ": cmd"), std::string::npos) << o.out;
        o = kiv_test::run(kiv_test::tools_exe(), home.home_args({"sync"}), L"", kAtOnceMs);
        EXPECT_EQ(o.status, 0u) << o.err;
        // The copy is there, and says what is wrong when it runs.
        EXPECT_EQ(home.forward("cmd").err.rfind("kiv: " + refusal + ": cmd\n", 0), 0u);

        o = kiv_test::run(kiv_test::tools_exe(), home.home_args({"add", "other", c.target}), L"", kAtOnceMs);
        EXPECT_EQ(o.status, 1u);
        EXPECT_EQ(o.err, "kiv-tools: other: " + refusal + ": other; the registry is left as it is\n");
        EXPECT_EQ(home.registry(), before);
        EXPECT_FALSE(fs::exists(home.copy("other")));
        EXPECT_FALSE(server.connected()) << "a command opened the pipe";
    }
}

} // namespace
