// The rules of the path and whole-file operations that hold on every
// platform: a refusal by another user of the file, temporary-name affixes
// and digits, the FILETIME range, and the
// argument refusals that come before any file is touched.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>
#include <zul/random.h>

#include "fs/file_internal.h"
#include "test_support.h"

namespace {

using zul::detail::kFiletimeEpoch;

// Another user of the file in the way is told by the code alone, whatever
// Windows number gave it: a sharing or lock violation, or a refusal (which a
// running program's file and a file being deleted give).
TEST(FileOps, InUseIsToldByTheCode) {
    // Only the native number changes from row to row; the domain, the reason and the operation
    // given to the raise stay the same, so a different answer can come from nothing else.
    const struct {
        uint32_t native;
        bool in_use;
    } cases[] = {{32, true}, {33, true}, {5, true}, {2, false}, {3, false}, {123, false}, {0, false}};
    for (const auto &c : cases) {
        zul_raise_native("zul.test", 1, "open", c.native, "refused");
        EXPECT_EQ(zul_file_error_in_use(zul_last_error()), c.in_use) << c.native;
    }
    // A null error is a valid question with the answer "no", so a caller can pass the last error
    // on without first checking that there is one.
    EXPECT_FALSE(zul_file_error_in_use(nullptr));
    // The record of the last row is still set here, and without this a later test would start with
    // it.
    zul_clear_error();
}

TEST(FileOps, TemporaryAffixes) {
    struct Case {
        const char *text;
        bool as_prefix, as_suffix;
    };
    // Each row is tried in both roles. They differ only for a trailing dot or space: "end." may
    // begin a name because more characters follow it, but as a suffix it would end the name, where
    // Windows drops dots and spaces and the file would get another name than the one reported.
    const Case cases[] = {
        {"", true, true},
        {".zul-", true, true},
        {".tmp", true, true},
        {"name with spaces-", true, true},
        {"\xC3\xA9t\xC3\xA9", true, true}, // non-ASCII UTF-8 is fine
        {"a:b", false, false},
        {"a/b", false, false},
        {"a\\b", false, false},
        {"a\"b", false, false},
        {"*", false, false},
        {"?", false, false},
        {"<", false, false},
        {">", false, false},
        {"|", false, false},
        {"tab\there", false, false},
        {"\x1f", false, false},
        {"\x7f", true, true}, // DEL is not a control byte Windows refuses
        {"end.", true, false},
        {"end ", true, false},
        {".", true, false},
    };
    for (const Case &c : cases) {
        // The second argument picks the role: false checks the text as a prefix, true as a suffix.
        EXPECT_EQ(zul::detail::file_affix_valid(c.text, false), c.as_prefix) << "prefix '" << c.text << "'";
        EXPECT_EQ(zul::detail::file_affix_valid(c.text, true), c.as_suffix) << "suffix '" << c.text << "'";
    }
}

TEST(FileOps, TemporaryDigitsSpellTheBytesMostSignificantFirst) {
    const unsigned char bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // Eight bytes give 16 digits, and the 17th place stays zero from the initialiser, so the
    // string comparisons have an end even though the digits function is not asked for one.
    char out[17] = {};
    zul::detail::file_temp_digits(bytes, out);
    EXPECT_STREQ(out, "0123456789abcdef");
    // Small and zero bytes must keep their leading zero: 0x0a has to give "0a". With "a" alone the
    // result would be shorter than 16 digits and two different inputs could spell the same name.
    const unsigned char high[8] = {0xff, 0, 0, 0, 0, 0, 0, 0x0a};
    zul::detail::file_temp_digits(high, out);
    EXPECT_STREQ(out, "ff0000000000000a");
}

TEST(FileOps, FiletimeRangeExcludesZeroAndTheTopBit) {
    // A millisecond is 10000 FILETIME units. The division drops a remainder of 5807 units, so
    // kMaxMs * 10000 is 9223372036854770000, still below 2^63, while one millisecond more gives
    // 9223372036854780000, which is above it.
    constexpr int64_t kMaxMs = 0x7fffffffffffffffLL / 10000; // 922337203685477
    struct Case {
        zul_time time;
        bool ok;
        uint64_t filetime;
    };
    // The conversion subtracts the epoch and multiplies by 10000. For the last row, 63082281600000
    // less the epoch 50491123200000 is 12591158400000 ms, which makes 125911584000000000 units.
    const Case cases[] = {
        {0, false, 0},                     // year 1
        {INT64_MIN, false, 0},             //
        {kFiletimeEpoch - 1, false, 0},    //
        {kFiletimeEpoch, false, 0},        // FILETIME 0 means "leave unchanged"
        {kFiletimeEpoch + 1, true, 10000}, // the first representable millisecond
        {kFiletimeEpoch + kMaxMs, true, kMaxMs * 10000ull},
        {kFiletimeEpoch + kMaxMs + 1, false, 0},      // would set bit 63
        {kFiletimeEpoch + 0x68DB8BAC710CB, false, 0}, // all 64 bits: not a time
        {INT64_MAX, false, 0},
        {63082281600000, true, 125911584000000000ull}, // 2000-01-01
    };
    for (const Case &c : cases) {
        // The start value equals no expected result, so a conversion that returns true without
        // writing its output is caught.
        uint64_t ft = 0xdead;
        EXPECT_EQ(zul::detail::file_time_to_filetime(c.time, &ft), c.ok) << c.time;
        // After a refusal the output is not looked at; callers should go by the result alone.
        if (c.ok) {
            EXPECT_EQ(ft, c.filetime) << c.time;
            EXPECT_LE(ft, 0x7fffffffffffffffull);
        }
    }
}

TEST(FileOps, ArgumentFaultsComeFirst) {
    zul_test::CleanError clean;
    // Clearing the record after each check matters: otherwise a call that fails without raising
    // anything would pass on the record left by the call before it.
    auto expect_invalid = [](bool result, const char *what) {
        EXPECT_FALSE(result) << what;
        EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT)) << what;
        zul_clear_error();
    };
    zul_file_metadata m{};
    // Starts as true so that the check after the probe shows the flag being written even when the
    // arguments are refused.
    bool exists = true;
    const zul_time t = kFiletimeEpoch + 1;
    // A null pointer with a length above zero, the combination that the data checks below must
    // refuse.
    const zul_span none{nullptr, 3};
    expect_invalid(zul_file_stat_path("", true, &m), "stat empty");
    expect_invalid(zul_file_stat_path("x", true, nullptr), "stat without a record");
    expect_invalid(zul_file_probe(nullptr, false, &exists, &m), "probe null");
    EXPECT_FALSE(exists);
    expect_invalid(zul_file_touch(""), "touch");
    // With both times absent there is nothing to set, and that counts as a caller's mistake rather
    // than as a success that does nothing.
    expect_invalid(zul_file_set_times("x", false, nullptr, nullptr), "set-times without times");
    expect_invalid(zul_file_set_times(nullptr, false, &t, nullptr), "set-times null");
    // Octal 010000 is one above 07777, the largest mode accepted.
    expect_invalid(zul_file_set_mode("x", 010000), "set-mode 0o10000");
    expect_invalid(zul_file_set_mode("", 0644), "set-mode empty");
    expect_invalid(zul_file_set_attributes("", 0), "set-attributes");
    expect_invalid(zul_file_delete(nullptr), "delete");
    expect_invalid(zul_file_delete_open(nullptr, "x"), "delete-open without a file");
    expect_invalid(zul_file_rename("a", "", true), "rename");
    expect_invalid(zul_file_publish("", zul_span{"x", 1}), "publish empty path");
    expect_invalid(zul_file_publish("x", none), "publish null data");
    expect_invalid(zul_file_write_all("x", none), "write-all null data");
    expect_invalid(zul_file_copy("a", nullptr, false, true), "copy");
    expect_invalid(zul_file_move("", "b", false), "move");

    // A non-null value that is never followed. It is there so that the later comparison with null
    // proves that the call wrote to it.
    char *path = reinterpret_cast<char *>(1);
    // The function returns a file pointer, so the comparison turns "got a file" into the bool that
    // the helper expects to be false.
    expect_invalid(zul_file_create_temp(nullptr, nullptr, nullptr, nullptr) != nullptr, "temp without out path");
    expect_invalid(zul_file_create_temp("", nullptr, nullptr, &path) != nullptr, "temp in an empty directory");
    EXPECT_EQ(path, nullptr) << "the out path is cleared first";
    // The colon and the trailing dot are refused here through the public call, in line with the
    // rows of the affix table above.
    expect_invalid(zul_file_create_temp(nullptr, "a:b", nullptr, &path) != nullptr, "prefix with a colon");
    expect_invalid(zul_file_create_temp(nullptr, nullptr, ".tmp.", &path) != nullptr, "suffix ending in a dot");

    // Null is a fault only when there are bytes to write: a length of 0 succeeds, a length of 1
    // does not.
    EXPECT_TRUE(zul_random_bytes(nullptr, 0));
    expect_invalid(zul_random_bytes(nullptr, 1), "random into null");
}

TEST(FileOps, PermissionModesAreUnsupported) {
    zul_test::CleanError clean;
    // 0644 is within the mode range, so the call gets past the argument check, which answers
    // 010000 with an invalid-argument error, and reaches the refusal that belongs to the platform.
    EXPECT_FALSE(zul_file_set_mode("anything", 0644));
    zul_test::expect_last_error("zul.file", ZUL_UNSUPPORTED, ZUL_FILE_R_ATTRIBUTES, "set-mode",
                                "POSIX permission modes are not available on Windows");
}

} // namespace
