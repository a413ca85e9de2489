// Path operations on real files under wine: metadata and type tests on files,
// directories and missing paths, times at the edges of the FILETIME range,
// attributes, deletion (of read-only and of open files) and renaming.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>

#include "file_win_fixture.h"
#include "fs/file_calls_win.h"
#include "fs/file_internal.h"
#include "real_windows.h"
#include "test_support.h"

namespace {

using zul::detail::kFiletimeEpoch;
using zul::detail::kFiletimeMaxMs;
using zul_test::FsDir;

// Checks the Windows number on top of the usual fields. Callers pass 0 where the library refuses
// by itself, so that no stale Windows error is reported as the cause.
void expect_error(zul_code code, uint32_t reason, const char *operation, const char *message, uint32_t native) {
    zul_test::expect_last_error("zul.file", code, reason, operation, message);
    EXPECT_EQ(zul_error_native(zul_last_error()), native);
}

using FilePath = FsDir;

TEST_F(FilePath, MetadataAndTypesOfFilesDirectoriesAndMissingPaths) {
    // Five bytes of content, the size that both the stat and the later probe must report.
    const std::string file = make("a.txt", "12345");
    zul_file_metadata m{};
    ASSERT_TRUE(zul_file_stat_path(file.c_str(), true, &m)) << zul_test::describe_last_error();
    EXPECT_EQ(m.type, uint32_t{ZUL_FILE_TYPE_REGULAR});
    // The whole mask is compared rather than single bits, so a field that gains or loses its
    // validity makes the test fail.
    EXPECT_EQ(m.valid, 0xDDu);
    EXPECT_EQ(m.size, 5u);
    EXPECT_EQ(m.link_count, 1u);
    EXPECT_TRUE(zul_file_exists(file.c_str()));
    EXPECT_TRUE(zul_file_is_regular(file.c_str()));
    EXPECT_FALSE(zul_file_is_directory(file.c_str()));

    ASSERT_TRUE(zul_file_stat_path(dir.c_str(), false, &m));
    EXPECT_EQ(m.type, uint32_t{ZUL_FILE_TYPE_DIRECTORY});
    EXPECT_TRUE(zul_file_exists(dir.c_str()));
    EXPECT_TRUE(zul_file_is_directory(dir.c_str()));
    EXPECT_FALSE(zul_file_is_regular(dir.c_str()));

    // Starts as true, so the first missing path shows that the probe writes false and does not
    // just leave the flag alone.
    bool exists = true;
    // The first path lacks its last part, the second lacks the directory as well. Windows tells
    // these apart as ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND; both have to come out as the
    // same code.
    for (const std::string &missing : {path("missing.txt"), path("no-dir\\missing.txt")}) {
        // The silent tests leave the last error alone.
        zul_raise_exists();
        // An error is left pending on purpose. With none pending, a test function that cleared the
        // last error would go unnoticed.
        const zul_error *before = zul_last_error();
        EXPECT_FALSE(zul_file_exists(missing.c_str()));
        EXPECT_FALSE(zul_file_is_regular(missing.c_str()));
        EXPECT_FALSE(zul_file_is_directory(missing.c_str()));
        EXPECT_EQ(zul_last_error(), before);

        // Unlike the silent tests, a stat of a missing path is a failure and raises an error.
        EXPECT_FALSE(zul_file_stat_path(missing.c_str(), true, &m));
        EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_NOT_FOUND)) << missing;
        EXPECT_STREQ(zul_error_message(zul_last_error()), "failed to open the path for metadata");
        EXPECT_EQ(zul_error_reason(zul_last_error()), uint32_t{ZUL_FILE_R_STAT});

        // The result says whether the question could be answered, and the flag holds the answer.
        // The stat just above left an error behind, so finding none afterwards shows that a
        // successful probe clears it.
        EXPECT_TRUE(zul_file_probe(missing.c_str(), false, &exists, &m)) << missing;
        EXPECT_FALSE(exists);
        EXPECT_EQ(zul_last_error(), nullptr) << "a missing path is an answer, not an error";
    }
    EXPECT_TRUE(zul_file_probe(file.c_str(), false, &exists, &m));
    EXPECT_TRUE(exists);
    EXPECT_EQ(m.size, 5u);

    // The bytes C0 80 are an overlong form of zero and not valid UTF-8. The failure comes from
    // converting the path, hence the domain of the Unicode part and not of the file part.
    EXPECT_FALSE(zul_file_stat_path("bad \xC0\x80", true, &m));
    EXPECT_STREQ(zul_error_domain(zul_last_error()), "zul.unicode");
}

TEST_F(FilePath, TimesAreSetAndReadBack) {
    const std::string file = make("t.txt", "x");
    struct Case {
        zul_time access, write;
    };
    const zul_time y2000 = 63082281600000;
    // Access and write time differ in each row, so swapping the two would be noticed. The second
    // row adds one day and 123 ms to the access time and puts the write time on the last
    // millisecond of 1999.
    const Case cases[] = {
        {y2000, y2000 + 1},
        {y2000 + 86400123, y2000 - 1},          // milliseconds survive
        {62135596800000, 62135596800000 + 999}, // 1970-01-01
    };
    zul_file_metadata m{};
    for (const Case &c : cases) {
        ASSERT_TRUE(zul_file_set_times(file.c_str(), true, &c.access, &c.write)) << zul_test::describe_last_error();
        ASSERT_TRUE(zul_file_stat_path(file.c_str(), true, &m));
        // Exact equality is fair here because a millisecond is a whole number of FILETIME units,
        // so nothing is rounded on the way in or out.
        EXPECT_EQ(m.access_time, c.access);
        EXPECT_EQ(m.write_time, c.write);
    }
    // An absent time stays as it was.
    const zul_time later = y2000 + 5000;
    // Only the write time is given. The access time must still be the one that the last round of
    // the loop set.
    ASSERT_TRUE(zul_file_set_times(file.c_str(), false, nullptr, &later));
    ASSERT_TRUE(zul_file_stat_path(file.c_str(), true, &m));
    EXPECT_EQ(m.write_time, later);
    EXPECT_EQ(m.access_time, cases[2].access);

    // The time itself is in range, so this gets as far as opening the path and reports the Windows
    // error from there.
    EXPECT_FALSE(zul_file_set_times(path("missing").c_str(), true, &later, nullptr));
    expect_error(ZUL_NOT_FOUND, ZUL_FILE_R_ATTRIBUTES, "set-times", "failed to open the path for timestamp update",
                 ERROR_FILE_NOT_FOUND);

    ASSERT_TRUE(zul_file_touch(file.c_str())) << zul_test::describe_last_error();
    ASSERT_TRUE(zul_file_stat_path(file.c_str(), true, &m));
    // Twenty times 365 days after the start of 2000 falls in late December 2019, so any time that
    // the loop or the later update had set is far too early to pass. The test relies on a machine
    // clock set later than that.
    EXPECT_GT(m.write_time, y2000 + 20LL * 365 * 86400000) << "touch sets the time to now";
}

TEST_F(FilePath, TimesAtTheEdgesOfTheFiletimeRange) {
    const std::string file = make("edge.txt", "x");
    // An ordinary date in late December 2024, far from both ends of the range. It is the known
    // state against which an unwanted change, or a missing one, is recognised.
    const zul_time now_ish = 63082281600000 + 25LL * 365 * 86400000;
    ASSERT_TRUE(zul_file_set_times(file.c_str(), true, &now_ish, &now_ish));

    // FILETIME 0 would be taken as "leave unchanged" and report success; it
    // is refused before the file is opened (the path does not even exist).
    for (zul_time bad :
         {zul_time{0}, kFiletimeEpoch, kFiletimeEpoch + kFiletimeMaxMs + 1, kFiletimeEpoch + 0x68DB8BAC710CBLL}) {
        // The missing path tells the order of the checks: if the range were checked after the
        // open, the error would be ZUL_NOT_FOUND.
        EXPECT_FALSE(zul_file_set_times(path("missing").c_str(), true, &bad, nullptr)) << bad;
        expect_error(ZUL_OUT_OF_RANGE, ZUL_FILE_R_ATTRIBUTES, "set-times",
                     "the timestamp is outside the Windows FILETIME range", 0);
        // Here the file exists and the access time is good, with the bad value in the other
        // position. One bad time has to refuse the whole call.
        EXPECT_FALSE(zul_file_set_times(file.c_str(), true, &now_ish, &bad)) << bad;
    }
    zul_file_metadata m{};
    ASSERT_TRUE(zul_file_stat_path(file.c_str(), true, &m));
    EXPECT_EQ(m.write_time, now_ish) << "a refused time changes nothing";

    // The first and last representable milliseconds are handed to Windows.
    // The host file system under wine clamps times that far out (to 1901 and
    // 2446 on ext4); what matters is that the call is made and never succeeds
    // while leaving the file as it was.
    for (zul_time edge : {kFiletimeEpoch + 1, kFiletimeEpoch + kFiletimeMaxMs}) {
        // Each round starts again from the known time; otherwise the second edge would be compared
        // with whatever the first one had left behind.
        ASSERT_TRUE(zul_file_set_times(file.c_str(), true, &now_ish, &now_ish));
        const bool set = zul_file_set_times(file.c_str(), true, nullptr, &edge);
        ASSERT_TRUE(zul_file_stat_path(file.c_str(), true, &m));
        // A failure is accepted at the edges, but it has to come from Windows. Both values are
        // inside the range, so the library's own range message would mean that its limits are off
        // by one.
        if (!set) {
            EXPECT_STRNE(zul_error_message(zul_last_error()), "the timestamp is outside the Windows FILETIME range");
        }
        // Of the four combinations, only success with an unchanged time is wrong. A clamped time
        // passes, and so does a reported failure.
        EXPECT_FALSE(set && m.write_time == now_ish) << "success must not leave the time unchanged: " << edge;
    }
}

TEST_F(FilePath, AttributesAndReadOnlyDeletion) {
    const std::string file = make("ro.txt", "keep");
    // Read-only is set through the library itself, and the stat that follows confirms that the bit
    // reached the file before the deletion is tried.
    ASSERT_TRUE(zul_file_set_attributes(file.c_str(), FILE_ATTRIBUTE_READONLY)) << zul_test::describe_last_error();
    zul_file_metadata m{};
    ASSERT_TRUE(zul_file_stat_path(file.c_str(), true, &m));
    EXPECT_TRUE(m.attributes & FILE_ATTRIBUTE_READONLY);

    // Deletion takes the file as it is: a read-only file is refused.
    EXPECT_FALSE(zul_file_delete(file.c_str()));
    expect_error(ZUL_ACCESS_DENIED, ZUL_FILE_R_DELETE, "delete", "failed to delete the file", ERROR_ACCESS_DENIED);
    // The refused deletion must leave the content whole, not just the name.
    EXPECT_EQ(slurp(file), "keep");

    // FILE_ATTRIBUTE_NORMAL stands for "no other attributes", so setting it takes the read-only
    // bit away, and the deletion that was refused above now goes through.
    ASSERT_TRUE(zul_file_set_attributes(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(zul_file_stat_path(file.c_str(), true, &m));
    EXPECT_FALSE(m.attributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(zul_file_delete(file.c_str())) << zul_test::describe_last_error();
    EXPECT_FALSE(zul_file_exists(file.c_str()));

    // Deleting a file that is already gone is an error here, so a caller who does not mind has to
    // look at the code.
    EXPECT_FALSE(zul_file_delete(file.c_str()));
    expect_error(ZUL_NOT_FOUND, ZUL_FILE_R_DELETE, "delete", "failed to delete the file", ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(zul_file_set_attributes(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    expect_error(ZUL_NOT_FOUND, ZUL_FILE_R_ATTRIBUTES, "set-attributes", "failed to update Windows path attributes",
                 ERROR_FILE_NOT_FOUND);

    const std::string touched = path("new.txt");
    // On a missing path touch creates the file; on an existing one it moves the time, as the time
    // test shows.
    ASSERT_TRUE(zul_file_touch(touched.c_str()));
    EXPECT_TRUE(zul_file_is_regular(touched.c_str()));
    EXPECT_EQ(slurp(touched), "") << "touch creates the file empty";
    // Touch creates the file but not its directory. Windows reports the missing parent as
    // ERROR_PATH_NOT_FOUND, which still maps to ZUL_NOT_FOUND.
    EXPECT_FALSE(zul_file_touch(path("no-dir\\x").c_str()));
    expect_error(ZUL_NOT_FOUND, ZUL_FILE_R_TOUCH, "touch", "failed to create or open the touched file",
                 ERROR_PATH_NOT_FOUND);
}

TEST_F(FilePath, RenameReplacesOnlyWhenAsked) {
    const std::string a = make("a.txt", "A");
    const std::string b = make("b.txt", "B");
    // The last argument allows replacing. Without it an existing target stops the rename, and both
    // files must keep their content.
    EXPECT_FALSE(zul_file_rename(a.c_str(), b.c_str(), false));
    expect_error(ZUL_ALREADY_EXISTS, ZUL_FILE_R_RENAME, "rename", "failed to rename the file", ERROR_ALREADY_EXISTS);
    EXPECT_EQ(slurp(a), "A");
    EXPECT_EQ(slurp(b), "B");

    // The content shows which file survived: the target's name now holds "A", the old "B" is gone,
    // and so is the source's name.
    ASSERT_TRUE(zul_file_rename(a.c_str(), b.c_str(), true)) << zul_test::describe_last_error();
    EXPECT_FALSE(zul_file_exists(a.c_str()));
    EXPECT_EQ(slurp(b), "A");

    const std::string c = path("c.txt");
    // With no file at the target, the rename needs no permission to replace.
    ASSERT_TRUE(zul_file_rename(b.c_str(), c.c_str(), false));
    EXPECT_EQ(slurp(c), "A");
    // The source was renamed away just above. Permission to replace concerns the target and does
    // not help when the source is missing.
    EXPECT_FALSE(zul_file_rename(b.c_str(), c.c_str(), true));
    expect_error(ZUL_NOT_FOUND, ZUL_FILE_R_RENAME, "rename", "failed to rename the file", ERROR_FILE_NOT_FOUND);
}

// Open-file deletion reopens the file with ReOpenFile, which kernel32 has
// since Windows Vista and some wines lack.
void require_reopen() {
    // The lookup goes through the same entry that DeleteOpenRefusals replaces, so it asks about
    // the function that the library would use and not about the Windows version.
    if (zul::detail::file_calls.find_reopen()) return;
    ZUL_SKIP_UNDER_WINE("this wine has no ReOpenFile");
    FAIL() << "kernel32 has no ReOpenFile (Windows Vista and later have it)";
}

TEST_F(FilePath, DeleteOpenMarksTheFileForDeletionOnLastClose) {
    // A skip or failure inside a helper returns from the helper only. The test needs the assertion
    // to stop on a failure and the next line to stop on a skip.
    ASSERT_NO_FATAL_FAILURE(require_reopen());
    if (IsSkipped()) return;
    const std::string victim = make("open.txt", "data");
    zul_file *f = zul_file_open(victim.c_str(), ZUL_FILE_READ);
    ASSERT_NE(f, nullptr);
    // Succeeds while the file is still open. The mark takes effect when the last handle goes,
    // which here is the close of f.
    ASSERT_TRUE(zul_file_delete_open(f, victim.c_str())) << zul_test::describe_last_error();
    char buffer[8];
    size_t n = 0;
    // The mark does not disturb the handle that is already open: all four bytes can still be read
    // through it.
    EXPECT_TRUE(zul_file_read_full(f, buffer, 4, &n)) << "still readable while open";
    EXPECT_TRUE(zul_file_close(f));
    EXPECT_FALSE(zul_file_exists(victim.c_str()));
}

// The reopen asks for delete access, which another open of the file that
// shares no deletion denies: Windows refuses the reopen, and the file stays.
TEST_F(FilePath, DeleteOpenIsRefusedWhileAnotherOpenSharesNoDeletion) {
    ASSERT_NO_FATAL_FAILURE(require_reopen());
    if (IsSkipped()) return;
    const std::string victim = make("held.txt", "data");
    zul_file *f = zul_file_open(victim.c_str(), ZUL_FILE_READ);
    ASSERT_NE(f, nullptr);
    // The share mode leaves out FILE_SHARE_DELETE. This open and the earlier one can exist side by
    // side because both just read; the conflict arises when the deletion asks for delete access.
    HANDLE other = CreateFileW(zul_test::widen(victim).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_FALSE(zul_file_delete_open(f, victim.c_str())) << "the file was marked for deletion";
    // A sharing violation is carried by ZUL_NO_CAPACITY. It is native number 32, one of those for
    // which zul_file_error_in_use is expected to answer yes.
    expect_error(ZUL_NO_CAPACITY, ZUL_FILE_R_DELETE, "delete-open", "failed to mark the open file for deletion",
                 ERROR_SHARING_VIOLATION);
    CloseHandle(other);
    EXPECT_TRUE(zul_file_close(f));
    // Checked after both handles are closed. A file that had been marked in spite of the refusal
    // would have vanished with the last close, so an earlier check could miss it.
    EXPECT_TRUE(zul_file_exists(victim.c_str()));
}

// A caller backend with nothing but close, for the refusal of foreign files.
bool close_nothing(void *) { return true; }

TEST_F(FilePath, DeleteOpenRefusals) {
    const std::string victim = make("stay.txt", "data");
    // No capability bits and no slots but close. The two have to agree, since a slot without its
    // bit, or a bit without its slot, gets the table refused.
    static const zul_file_backend kBare{sizeof(zul_file_backend),
                                        ZUL_FILE_BACKEND_VERSION,
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        close_nothing};
    int context = 0;
    zul_file *foreign = zul_file_from_backend(&kBare, &context, ZUL_FILE_READ);
    ASSERT_NE(foreign, nullptr);
    // The path names a real file, so the refusal can only be about the backend: there is no native
    // handle that could be reopened. No Windows call failed, hence the native number 0.
    EXPECT_FALSE(zul_file_delete_open(foreign, victim.c_str()));
    expect_error(ZUL_UNSUPPORTED, ZUL_FILE_R_DELETE, "delete-open", "open-file deletion requires a native backend", 0);
    zul_file_close(foreign);

    zul_file *f = zul_file_open(victim.c_str(), ZUL_FILE_READ);
    ASSERT_NE(f, nullptr);
    // Now the file object is a native one and the path is at fault.
    EXPECT_FALSE(zul_file_delete_open(f, ""));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));

    // The call table is shared by the whole process, so the guard has to be in place before the
    // entries below are replaced.
    zul_test::CallsSwap swap;
    // An empty function pointer plays a system without ReOpenFile. That is reported as
    // unsupported, not as a Windows failure.
    zul::detail::file_calls.find_reopen = [] { return zul::detail::ReOpenFileFn{}; };
    EXPECT_FALSE(zul_file_delete_open(f, victim.c_str()));
    expect_error(ZUL_UNSUPPORTED, ZUL_FILE_R_DELETE, "delete-open", "native handle reopening is unavailable", 0);

    // A reopen that Windows refuses.
    zul::detail::file_calls.find_reopen = [] {
        return zul::detail::ReOpenFileFn{[](HANDLE, DWORD, DWORD, DWORD) -> HANDLE {
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }};
    };
    EXPECT_FALSE(zul_file_delete_open(f, victim.c_str()));
    expect_error(ZUL_NO_CAPACITY, ZUL_FILE_R_DELETE, "delete-open", "failed to mark the open file for deletion",
                 ERROR_SHARING_VIOLATION);
    zul_file_close(f);
    // After the refusals and the close of f, the file must still be there: none of the failed
    // attempts may leave it marked.
    EXPECT_TRUE(zul_file_exists(victim.c_str()));
}

} // namespace
