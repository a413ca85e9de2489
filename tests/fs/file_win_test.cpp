// The native backend on real files under a temporary directory: opening and
// its failures, append mode, positional reads that keep the cursor, files
// deleted or renamed while open, stat, resize, and whole-file reading.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Gives the tests one directory per process, named by the process id. It is removed after each
// test and made again for the next, so tests may reuse file names, but two of them must not run at
// once within a process.
class NativeFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zul-file-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of TearDown.
        fs::remove_all(dir_, ec);
        zul_clear_error();
    }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    std::string make(const std::string &name, const std::string &bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return path(name);
    }
    static std::string slurp(const std::string &p) {
        // A missing file also reads as "" here, so comparing with an empty string would not prove
        // that the file exists.
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

TEST_F(NativeFile, OpenFailuresCarryTheWindowsError) {
    EXPECT_EQ(zul_file_open(path("missing.txt").c_str(), ZUL_FILE_READ), nullptr);
    zul_test::expect_last_error("zul.file", ZUL_NOT_FOUND, ZUL_FILE_R_OPEN, "open", "failed to open the file");
    // The portable code and the untouched Windows error are both checked, since callers can read
    // either from the same error object.
    EXPECT_EQ(zul_error_native(zul_last_error()), uint32_t{ERROR_FILE_NOT_FOUND});

    EXPECT_EQ(zul_file_open(dir_.string().c_str(), ZUL_FILE_READ), nullptr) << "a directory is not a file";
    EXPECT_NE(zul_error_code(zul_last_error()), ZUL_OK);

    EXPECT_EQ(zul_file_open("", ZUL_FILE_READ), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    // Creating is asked for without write access, a combination that must be refused as an
    // argument error.
    const zul_file_options bad{ZUL_FILE_READ | ZUL_FILE_CREATE, 0666, 7};
    EXPECT_EQ(zul_file_open_ex(path("x").c_str(), &bad), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    // C0 80 is an overlong form of the zero character, which UTF-8 forbids. The error comes from
    // the text conversion, hence another domain than "zul.file".
    EXPECT_EQ(zul_file_open("bad \xC0\x80 utf-8", ZUL_FILE_READ), nullptr);
    EXPECT_STREQ(zul_error_domain(zul_last_error()), "zul.unicode");

    const std::string p = make("exists.txt", "x");
    // With the exclusive flag, creation must fail on a file that is already there instead of
    // opening it.
    const zul_file_options exclusive{ZUL_FILE_WRITE | ZUL_FILE_CREATE | ZUL_FILE_EXCLUSIVE, 0666, 7};
    EXPECT_EQ(zul_file_open_ex(p.c_str(), &exclusive), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_ALREADY_EXISTS);
}

TEST_F(NativeFile, AppendModeWritesAtTheEndWhateverTheCursor) {
    const std::string p = make("log.txt", "abc");
    zul_file *f = zul_file_open(p.c_str(), ZUL_FILE_READ | ZUL_FILE_WRITE | ZUL_FILE_APPEND);
    ASSERT_NE(f, nullptr) << zul_test::describe_last_error();
    // The cursor goes to 0 on purpose: a write that followed it would leave "def" in the file
    // instead of "abcdef".
    EXPECT_TRUE(zul_file_seek(f, 0, ZUL_SEEK_SET, nullptr));
    size_t n = 0;
    EXPECT_TRUE(zul_file_write_full(f, "def", 3, &n));
    // A write at a chosen offset contradicts append mode, so it is refused as a wrong state.
    EXPECT_FALSE(zul_file_write_at(f, 0, "x", 1, &n));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);
    EXPECT_FALSE(zul_file_resize(f, 0));
    EXPECT_STREQ(zul_error_message(zul_last_error()), "an append-only file cannot be resized");
    EXPECT_NE(zul_file_control_handle(f), zul_file_native_handle(f)) << "the unrestricted handle is kept aside";
    EXPECT_TRUE(zul_file_close(f));
    // This also shows that the refused write and the refused resize changed nothing.
    EXPECT_EQ(slurp(p), "abcdef");
}

TEST_F(NativeFile, PositionalReadsKeepTheCursorAndEndOfFileIsZero) {
    const std::string p = make("data.bin", "0123456789");
    zul_file *f = zul_file_open(p.c_str(), ZUL_FILE_READ);
    ASSERT_NE(f, nullptr);
    char buffer[16] = {};
    size_t n = 0;
    // Moves the cursor from 0 to 2, the value the tell below must still find after the positional
    // read.
    ASSERT_TRUE(zul_file_read(f, buffer, 2, &n));
    ASSERT_TRUE(zul_file_read_at(f, 5, buffer, 3, &n));
    EXPECT_EQ(std::string(buffer, n), "567");
    uint64_t at = 99;
    EXPECT_TRUE(zul_file_tell(f, &at));
    // Had the read of 3 bytes at 5 moved the cursor, this would be 8.
    EXPECT_EQ(at, 2u);
    // Ten bytes are asked for at offset 8 of a ten-byte file, so only "89" is left: a short count,
    // not an error.
    ASSERT_TRUE(zul_file_read_at(f, 8, buffer, 10, &n));
    EXPECT_EQ(n, 2u) << "a short positional read at the end";
    EXPECT_TRUE(zul_file_seek(f, 0, ZUL_SEEK_END, &at));
    EXPECT_EQ(at, 10u);
    // At the end a plain read succeeds with a count of 0, while the full read below treats the
    // same position as a failure because it promises all 4 bytes.
    EXPECT_TRUE(zul_file_read(f, buffer, 4, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(zul_file_read_full(f, buffer, 4, &n));
    EXPECT_STREQ(zul_error_message(zul_last_error()), "the file ended before the requested bytes were read");
    EXPECT_FALSE(zul_file_write(f, "x", 1, &n));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);
    // A file opened for reading has no writing slots at all: every writing
    // operation is refused by the access check in front of them.
    EXPECT_FALSE(zul_file_write_at(f, 0, "x", 1, &n));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);
    EXPECT_FALSE(zul_file_resize(f, 0));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);
    EXPECT_FALSE(zul_file_flush(f));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);

    zul_file_metadata m{};
    ASSERT_TRUE(zul_file_stat(f, &m));
    EXPECT_EQ(m.type, uint32_t{ZUL_FILE_TYPE_REGULAR});
    EXPECT_EQ(m.valid, 0xDDu);
    EXPECT_EQ(m.size, 10u);
    EXPECT_GT(m.write_time, 63000000000000LL) << "milliseconds since year 1: after 1997";
    EXPECT_TRUE(zul_file_close(f));
}

// Windows can set a file's end through its file pointer, so a resize could easily leave the cursor
// at the new end. The cursor is put at 1 and must still be there after growing from 3 to 100
// bytes.
TEST_F(NativeFile, ResizeKeepsTheCursor) {
    const std::string p = make("grow.bin", "abc");
    zul_file *f = zul_file_open(p.c_str(), ZUL_FILE_READ | ZUL_FILE_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(zul_file_seek(f, 1, ZUL_SEEK_SET, nullptr));
    EXPECT_TRUE(zul_file_resize(f, 100));
    uint64_t size = 0, at = 0;
    EXPECT_TRUE(zul_file_size(f, &size));
    EXPECT_EQ(size, 100u);
    EXPECT_TRUE(zul_file_tell(f, &at));
    EXPECT_EQ(at, 1u);
    // Bytes 50 to 52 lie in the grown part. The later resize to 2 cuts them off along with the
    // "c", which leaves "ab".
    EXPECT_TRUE(zul_file_write_at_full(f, 50, "xyz", 3, nullptr));
    EXPECT_TRUE(zul_file_flush(f));
    EXPECT_TRUE(zul_file_resize(f, 2));
    EXPECT_TRUE(zul_file_close(f));
    EXPECT_EQ(slurp(p), "ab");
}

TEST_F(NativeFile, DeletedOrRenamedWhileOpenStaysReadable) {
    const std::string p = make("doomed.txt", "still here");
    zul_file *f = zul_file_open(p.c_str(), ZUL_FILE_READ);
    ASSERT_NE(f, nullptr);
    const std::wstring wide = fs::path(p).wstring();
    const std::wstring moved = (dir_ / "moved.txt").wstring();
    // Renaming and deleting both need every open handle to share delete access, so these calls
    // succeed only if zul_file_open granted it.
    EXPECT_TRUE(MoveFileW(wide.c_str(), moved.c_str())) << GetLastError();
    EXPECT_TRUE(DeleteFileW(moved.c_str())) << GetLastError();
    char buffer[32];
    size_t n = 0;
    // The name is gone, but the file's data lives until its last handle is closed. Ten is the
    // exact length of "still here".
    EXPECT_TRUE(zul_file_read_full(f, buffer, 10, &n));
    EXPECT_EQ(std::string(buffer, n), "still here");
    EXPECT_TRUE(zul_file_close(f));
}

TEST_F(NativeFile, WrappedHandlesAreOwned) {
    const std::string p = make("wrapped.txt", "hi");
    // Share mode 7 is read, write and delete sharing together (1 + 2 + 4).
    HANDLE h = CreateFileW(fs::path(p).wstring().c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // From here the zul_file owns the handle, so the test must not close it itself.
    zul_file *f = zul_file_from_handle(h, ZUL_FILE_READ);
    EXPECT_EQ(zul_file_native_handle(f), h);
    // Both accessors return the one wrapped handle, unlike append mode above, where they differ.
    EXPECT_EQ(zul_file_control_handle(f), h);
    EXPECT_EQ(zul_file_flags(f), uint32_t{ZUL_FILE_READ});
    EXPECT_TRUE(zul_file_close(f));
    // Nothing may open a handle between the two closes, or Windows could reuse the value and this
    // call would close the wrong object.
    EXPECT_FALSE(CloseHandle(h)) << "closing the file closed the handle";
}

TEST_F(NativeFile, ReadAllUnderTheLimit) {
    // The limit is inclusive: a file of exactly 1048576 bytes is read, and one byte more is
    // refused.
    const std::string exact = make("exact.json", std::string(1 << 20, 'j'));
    const std::string over = make("over.json", std::string((1 << 20) + 1, 'j'));
    const std::string empty = make("empty.json", "");
    // The explicit length keeps the embedded zeros, where a plain C string would end after "a".
    const std::string zeros = make("zeros.bin", std::string("a\0b\0", 4));
    size_t size = 7;
    char *text = static_cast<char *>(zul_file_read_all(exact.c_str(), 1 << 20, &size));
    ASSERT_NE(text, nullptr) << zul_test::describe_last_error();
    EXPECT_EQ(size, 1u << 20);
    // The buffer holds one zero byte past the reported size, so text can be used as a C string.
    EXPECT_EQ(text[size], '\0');
    zul_free(text);

    EXPECT_EQ(zul_file_read_all(over.c_str(), 1 << 20, &size), nullptr);
    // The size still held 1048576 from the read before, so the 0 shows that a refused read resets
    // it.
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "the file exceeds the configured read limit");
    EXPECT_EQ(zul_error_reason(zul_last_error()), uint32_t{ZUL_FILE_R_LIMIT});

    text = static_cast<char *>(zul_file_read_all(empty.c_str(), 10, &size));
    // An empty file still gives a buffer to be freed, so null stands for failure alone.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(text[0], '\0');
    zul_free(text);

    text = static_cast<char *>(zul_file_read_all_unlimited(zeros.c_str(), &size));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, size), std::string("a\0b\0", 4));
    zul_free(text);

    EXPECT_EQ(zul_file_read_all(path("absent.json").c_str(), 10, &size), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_NOT_FOUND);
    EXPECT_EQ(zul_file_read_all(dir_.string().c_str(), 10, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

} // namespace
