// The doctor over Homes that each get one thing wrong, and one that gets
// nothing wrong: each finding once, in text and in JSON, with the exit
// status; the self-test's throw-away Home gone afterwards, also when the
// self-test fails. The doctor runs in this process (its long-path question
// and its probe given here); the user's PATH is the wine prefix's one, so
// CTest runs these one at a time with the other tests that change it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zul/errors.h>

#include "cli.h"
#include "doctor.h"
#include "tools_home.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::EnvironmentValue;
using kiv_test::utf8;
using kiv_test::write_file;
using Home = kiv_test::ToolsHome;

bool g_long_paths = true;
bool long_paths() { return g_long_paths; }

struct Report {
    int status = -1;
    std::string out, json;
};

// The doctor, in text and in JSON, with a probe of the test's choosing.
Report doctor(const Home &home, const std::string &probe) {
    kiv_tools::Invocation invocation;
    invocation.own_program = probe;
    const std::string root = utf8(home.root.wstring());
    const std::vector<std::string> args = {"--home", root, "--forwarder", utf8(kiv_test::forwarder_exe()), "doctor"};
    Report run;
    kiv_tools::Output text, json;
    run.status = kiv_tools::run_tools(args, invocation, text);
    std::vector<std::string> with_json = args;
    with_json.push_back("--json");
    EXPECT_EQ(kiv_tools::run_tools(with_json, invocation, json), run.status);
    run.out = text.out;
    run.json = json.out;
    zul_clear_error();
    return run;
}

// "area: subject" of each finding in the JSON report, but for the speed,
// which the machine's load decides.
std::multiset<std::string> findings(const std::string &json) {
    std::multiset<std::string> found;
    zul_value *root = zul_doc_parse_default(zul_span{json.data(), json.size()});
    EXPECT_NE(root, nullptr) << json;
    const zul_value *list = zul_value_get(root, zul_span_from_cstr("findings"));
    for (uint64_t i = 0; i < zul_value_count(list); ++i) {
        const zul_value *f = zul_value_at(list, i);
        zul_span area{}, subject{};
        zul_value_string(zul_value_get(f, zul_span_from_cstr("area")), &area);
        zul_value_string(zul_value_get(f, zul_span_from_cstr("subject")), &subject);
        const std::string a(area.data, area.len);
        if (a != "speed") found.insert(a + ": " + std::string(subject.data, subject.len));
    }
    zul_doc_free(root);
    zul_clear_error();
    return found;
}

std::vector<std::string> throw_away_homes() {
    std::vector<std::string> names;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(temp, ec)) {
        const std::string name = utf8(entry.path().filename().wstring());
        if (name.rfind("kiv-doctor-", 0) == 0) names.push_back(name);
    }
    return names;
}

// Lets Everyone change the file, as an access list may (wine keeps it in
// the file's mode bits).
bool writable_by_everyone(const fs::path &path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    const DWORD error = SetNamedSecurityInfoW(const_cast<wchar_t *>(path.c_str()), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    LocalFree(sd);
    return error == ERROR_SUCCESS;
}

std::wstring device_path(const fs::path &path) { return L"\\\\?\\" + fs::absolute(path).make_preferred().wstring(); }

TEST(Doctor, EachThingAHomeGetsWrongIsFoundOnce) {
    const std::string probe = utf8(kiv_test::tools_exe());
    const std::string mangling = utf8(kiv_test::built(KIV_MANGLING_PROBE_EXE));
    kiv_test::UserPath user;
    const kiv_tools::LongPathsCall saved = kiv_tools::set_long_paths_call(long_paths);
    const std::vector<std::string> before = throw_away_homes();
    struct Case {
        const char *what;
        std::multiset<std::string> expected; // "area: subject", with HOME and FORWARDERS for the Home's paths
        const char *probe;                   // "mangling" for the probe that gets the line wrong
    };
    const Case cases[] = {
        {"nothing wrong", {}, ""},
        {"not on PATH", {"PATH: FORWARDERS"}, ""},
        {"a name that cmd.exe takes", {"PATH: dir"}, ""},
        {"the wrong variant", {"copies: hello"}, ""},
        {"an outdated copy", {"copies: hello"}, ""},
        {"a long path while long paths are off", {"long paths: deep"}, ""},
        {"a registry that Everyone may change", {"permissions: REGISTRY"}, ""},
        {"a self-test whose line arrives changed", {"self-test: the command line as typed"}, "mangling"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string label = std::string("Doctor-") + std::to_string(&c - cases);
        kiv_test::remove_tree(device_path(kiv_test::test_directory() / "tools-homes" / label));
        Home home(label);
        ASSERT_EQ(home.tools({"init"}).status, 0u);
        ASSERT_EQ(home.tools({"add", "hello", "tools/x.exe"}).status, 0u);
        const std::wstring forwarders = home.forwarders().wstring();
        user.set(forwarders, REG_EXPAND_SZ);
        wchar_t path[32768];
        GetEnvironmentVariableW(L"PATH", path, 32768);
        const EnvironmentValue console_path(L"PATH", (forwarders + L";" + path).c_str());
        g_long_paths = true;
        const std::string what = c.what;
        if (what == "not on PATH") user.clear();
        if (what == "a name that cmd.exe takes") {
            ASSERT_EQ(home.tools({"add", "dir", "tools/x.exe"}).status, 0u);
        }
        if (what == "the wrong variant") {
            ASSERT_TRUE(kiv_test::copy_program(kiv_test::windowed_forwarder_exe(), home.copy("hello")));
        }
        if (what == "an outdated copy") kiv_test::write_other_build(home.copy("hello"));
        if (what == "a long path while long paths are off") {
            g_long_paths = false;
            const std::string deep = "tools/" + std::string(150, 'd') + "/" + std::string(100, 'e') + "/x.exe";
            // In the device namespace, where Windows takes paths of any length.
            const fs::path at = device_path(home.root / deep);
            fs::create_directories(at.parent_path());
            ASSERT_TRUE(CopyFileW(kiv_test::built(KIV_ECHO_TARGET_EXE).c_str(), at.c_str(), FALSE));
            write_file(home.registry_path(),
                       R"({"commands":{"hello":{"target":"tools/x.exe"},"deep":{"target":")" + deep + "\"}}}");
            ASSERT_TRUE(kiv_test::copy_program(kiv_test::forwarder_exe(), home.copy("deep")));
        }
        if (what == "a registry that Everyone may change") {
            ASSERT_TRUE(writable_by_everyone(home.registry_path()));
        }
        const Report run = doctor(home, std::string(c.probe) == "mangling" ? mangling : probe);
        std::multiset<std::string> expected;
        // Where the system cannot find the long one's physical path (wine,
        // or Windows without long paths), the command fails as missing too.
        if (what == "a long path while long paths are off" && home.tools({"which", "deep"}).status != 0)
            expected.insert("registry: deep");
        for (std::string e : c.expected) {
            for (const auto &[name, value] : {std::pair<std::string, std::string>{"FORWARDERS", utf8(forwarders)},
                                              {"REGISTRY", utf8(home.registry_path().wstring())}})
                if (e.find(name) != std::string::npos) e.replace(e.find(name), name.size(), value);
            expected.insert(e);
        }
        EXPECT_EQ(findings(run.json), expected) << run.out;
        const bool slow = run.json.find("\"area\": \"speed\"") != std::string::npos;
        if (!slow) {
            EXPECT_EQ(run.status, expected.empty() ? 0 : 1) << run.out;
        }
        if (expected.empty() && !slow) {
            EXPECT_NE(run.out.find("\nnothing to fix\n"), std::string::npos) << run.out;
        }
        for (const std::string &e : expected) {
            const size_t at = run.out.find("\n" + e + ": ");
            EXPECT_NE(at, std::string::npos) << e << "\n" << run.out;
            if (at != std::string::npos) {
                EXPECT_EQ(run.out.find("\n" + e + ": ", at + 1), std::string::npos) << e;
            }
        }
        EXPECT_NE(run.out.find("  self-test: "), std::string::npos) << run.out;
        kiv_test::remove_tree(device_path(home.root));
    }
    kiv_tools::set_long_paths_call(saved);
    EXPECT_EQ(throw_away_homes(), before) << "the self-test's Homes are gone";
}

} // namespace
