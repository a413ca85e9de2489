// Who may change a Home: init gives a Home folder it makes an access list
// that leaves that to the owner, SYSTEM and Administrators; protect does so
// for a Home that was there and says what it changed; check names a path
// that others may change. The access lists that Windows would hand a folder
// made below a drive's root are handed in through the manager's calls; wine
// keeps an access list in a file's mode bits, which the check of a registry
// that Everyone may change uses for real.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <zul/errors.h>

#include "cli.h"
#include "permissions.h"
#include "tools_home.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::utf8;
using Home = kiv_test::ToolsHome;

const std::string kMe = "S-1-5-21-1-2-3-1001";

// Access lists by path (lower case), as a fake system keeps them: a folder
// made below a drive's root inherits Authenticated Users' modify rights.
std::map<std::wstring, std::wstring> g_lists;
std::vector<std::pair<std::wstring, std::wstring>> g_written;
bool g_keeps_old_list = false; // a system that takes a list and keeps the old one

std::wstring key_of(const wchar_t *path) {
    std::wstring key = path;
    for (wchar_t &c : key) c = static_cast<wchar_t>(towlower(c));
    return key;
}

unsigned long fake_read(const wchar_t *path, std::wstring &sddl) {
    const auto found = g_lists.find(key_of(path));
    sddl = found != g_lists.end() ? found->second
                                  : kiv_test::wide("O:" + kMe + "D:AI(A;ID;FA;;;" + kMe +
                                                   ")(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"
                                                   "(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)");
    return 0;
}

unsigned long fake_write(const wchar_t *path, const wchar_t *dacl) {
    g_written.emplace_back(path, dacl);
    if (g_keeps_old_list) return 0;
    g_lists[key_of(path)] = kiv_test::wide("O:" + kMe) + dacl;
    return 0;
}

struct FakeAccessLists {
    kiv_tools::SecurityCalls saved;
    FakeAccessLists() {
        g_lists.clear();
        g_written.clear();
        g_keeps_old_list = false;
        saved = kiv_tools::set_security_calls({fake_read, fake_write});
    }
    ~FakeAccessLists() {
        kiv_tools::set_security_calls(saved);
        g_keeps_old_list = false;
    }
};

int run_here(const std::vector<std::string> &args, kiv_tools::Output &out) {
    kiv_tools::Invocation invocation;
    invocation.own_program = utf8(kiv_test::tools_exe());
    const int status = kiv_tools::run_tools(args, invocation, out);
    zul_clear_error();
    return status;
}

std::vector<std::string> writers_of(const std::wstring &sddl) {
    std::vector<std::string> writers;
    EXPECT_TRUE(kiv_tools::foreign_writers(utf8(sddl), writers)) << utf8(sddl);
    return writers;
}

TEST(HomeAccess, InitProtectsTheHomeFolderItMakes) {
    const fs::path made = kiv_test::test_directory() / "access-homes" / "made";
    fs::remove_all(made);
    {
        FakeAccessLists lists;
        kiv_tools::Output out;
        ASSERT_EQ(run_here({"--home", utf8(made.wstring()), "init"}, out), 0) << out.err;
        ASSERT_EQ(g_written.size(), 1u) << out.out;
        EXPECT_EQ(key_of(g_written[0].first.c_str()), key_of(made.wstring().c_str()));
        const std::string dacl = utf8(g_written[0].second);
        EXPECT_EQ(dacl.rfind("D:PAI", 0), 0u) << dacl << ": protected, nothing from above";
        EXPECT_EQ(writers_of(L"O:" + kiv_test::wide(kMe) + g_written[0].second), std::vector<std::string>{});
        EXPECT_NE(dacl.find("(A;OICI;0x1200a9;;;S-1-5-32-545)"), std::string::npos) << "Users keep read and execute";
        EXPECT_NE(dacl.find("(A;;0x1200a9;;;S-1-5-11)"), std::string::npos) << dacl;
        EXPECT_NE(out.out.find("protected " + utf8(made.wstring()) +
                               ": only you, SYSTEM and Administrators can change it (NT AUTHORITY\\Authenticated "
                               "Users keep read and execute)"),
                  std::string::npos)
            << out.out;
    }
    // A Home folder that was there keeps its list; --keep-permissions keeps
    // a new one's.
    fs::remove_all(made);
    fs::create_directories(made);
    const fs::path kept = kiv_test::test_directory() / "access-homes" / "kept";
    fs::remove_all(kept);
    FakeAccessLists lists;
    kiv_tools::Output out;
    ASSERT_EQ(run_here({"--home", utf8(kept.wstring()), "init", "--keep-permissions"}, out), 0) << out.err;
    EXPECT_TRUE(g_written.empty());
    g_written.clear();
    ASSERT_EQ(run_here({"--home", utf8(made.wstring()), "init"}, out), 0) << out.err;
    ASSERT_EQ(g_written.size(), 1u) << "only data\\cli-tools, which init made";
    EXPECT_EQ(key_of(g_written[0].first.c_str()), key_of((made / "data" / "cli-tools").wstring().c_str()));
}

TEST(HomeAccess, ProtectSaysWhatItChanged) {
    Home home("Protect");
    ASSERT_EQ(home.tools({"add", "hello", "tools/x.exe"}).status, 0u);
    FakeAccessLists lists;
    // The registry also lets Everyone write, by an entry of its own.
    g_lists[key_of(home.registry_path().c_str())] =
        kiv_test::wide("O:" + kMe + "D:(A;;FA;;;" + kMe + ")(A;;FA;;;SY)(A;;FA;;;WD)");
    kiv_tools::Output checked;
    EXPECT_EQ(run_here({"--home", utf8(home.root.wstring()), "check"}, checked), 1);
    EXPECT_NE(checked.out.find(utf8(home.registry_path().wstring()) + ": Others can change it: Everyone ("),
              std::string::npos)
        << checked.out;
    EXPECT_NE(
        checked.out.find(utf8(home.root.wstring()) + ": Others can change it: NT AUTHORITY\\Authenticated Users ("),
        std::string::npos)
        << checked.out;

    kiv_tools::Output out;
    ASSERT_EQ(run_here({"--home", utf8(home.root.wstring()), "protect"}, out), 0) << out.err;
    EXPECT_NE(out.out.find("protected " + utf8(home.root.wstring()) +
                           ": NT AUTHORITY\\Authenticated Users can no longer change it"),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("protected " + utf8(home.registry_path().wstring()) + ": Everyone can no longer change it"),
              std::string::npos)
        << out.out;
    for (const auto &[path, list] : g_lists) EXPECT_EQ(writers_of(list), std::vector<std::string>{}) << utf8(path);
    // The fake hands what it was given back; what it was never given still
    // inherits from a drive's root, and each such folder is protected too.
    kiv_tools::Output again;
    ASSERT_EQ(run_here({"--home", utf8(home.root.wstring()), "protect"}, again), 0) << again.err;
    kiv_tools::Output clean;
    EXPECT_EQ(run_here({"--home", utf8(home.root.wstring()), "check"}, clean), 0) << clean.out;
    EXPECT_NE(again.out.find("only you, SYSTEM and Administrators can change the Home"), std::string::npos)
        << again.out;
}

// A system may take an access list and keep another (a file system without
// them; wine, whose mode bits let a folder inherit from a folder everyone may
// write): protection is what the list read back says, never the call's success.
TEST(HomeAccess, AListTheSystemDidNotKeepIsNoProtection) {
    const fs::path made = kiv_test::test_directory() / "access-homes" / "not-kept";
    fs::remove_all(made);
    FakeAccessLists lists;
    g_keeps_old_list = true;
    kiv_tools::Output out;
    ASSERT_EQ(run_here({"--home", utf8(made.wstring()), "init"}, out), 0) << out.err;
    const std::string still = utf8(made.wstring()) + ": still lets others change it after its access list was "
                                                     "changed: NT AUTHORITY\\Authenticated Users";
    EXPECT_NE(out.out.find("note: " + still + "; `kiv-tools protect` tries again"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("protected "), std::string::npos) << out.out;
    kiv_tools::Output protect;
    EXPECT_NE(run_here({"--home", utf8(made.wstring()), "protect"}, protect), 0) << protect.out;
    EXPECT_NE(protect.err.find(still), std::string::npos) << protect.err;
    EXPECT_EQ(protect.out.find("protected "), std::string::npos) << protect.out;
}

// For real: a registry whose access list lets Everyone write.
TEST(HomeAccess, CheckNamesARegistryThatEveryoneMayChange) {
    Home home("Everyone");
    ASSERT_EQ(home.tools({"add", "hello", "tools/x.exe"}).status, 0u);
    ASSERT_EQ(home.tools({"check"}).status, 0u);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t *>(home.registry_path().c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(sd);
    kiv_test::Outcome o = home.tools({"check"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_NE(o.out.find(utf8(home.registry_path().wstring()) + ": Others can change it: Everyone ("),
              std::string::npos)
        << o.out;
    o = home.tools({"protect"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(home.tools({"check"}).status, 0u);
}

} // namespace
