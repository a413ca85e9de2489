// Whole-file operations on real files under wine: temporary names and their
// uniqueness across threads, whole-file writes, atomic publishing (also with
// replacements that Windows leaves half-done, and with the writer killed at
// random moments), copying, moving across volumes, and resizing by path.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/random.h>

#include "build_files_win.h"
#include "file_win_fixture.h"
#include "fs/file_calls_win.h"
#include "publish_content.h"
#include "test_support.h"

namespace {

using zul_test::CallsSwap;
using zul_test::list_dir;
using zul_test::own;
using zul_test::widen;

void expect_error(zul_code code, uint32_t reason, const char *operation, const char *message) {
    zul_test::expect_last_error("zul.file", code, reason, operation, message);
}

zul_span span(const std::string &s) { return zul_span{s.data(), s.size()}; }

bool is_hex16(const std::string &s) {
    return s.size() == 16 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether some open handle keeps the file from being opened exclusively.
bool held_open(const std::string &path) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return zul_native_to_code(GetLastError()) == ZUL_NO_CAPACITY;
    CloseHandle(h);
    return false;
}

class FileWrite : public zul_test::FsDir {
  protected:
    // The names in the test directory other than the given ones.
    std::vector<std::string> others(std::initializer_list<std::string> known) const {
        std::vector<std::string> rest;
        for (const std::string &name : list_dir(dir))
            if (std::find(known.begin(), known.end(), name) == known.end()) rest.push_back(name);
        return rest;
    }
};

TEST_F(FileWrite, TemporaryNamesAndFiles) {
    char *raw = nullptr;
    zul_file *f = zul_file_create_temp(dir.c_str(), "pre-", ".suf", &raw);
    ASSERT_NE(f, nullptr) << zul_test::describe_last_error();
    const std::string p = own(raw);
    ASSERT_EQ(p.rfind(dir + "\\pre-", 0), 0u) << p;
    ASSERT_EQ(p.size(), dir.size() + 1 + 4 + 16 + 4) << p;
    EXPECT_TRUE(is_hex16(p.substr(dir.size() + 5, 16))) << p;
    EXPECT_EQ(p.substr(p.size() - 4), ".suf");
    uint64_t size = 99;
    EXPECT_TRUE(zul_file_size(f, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(zul_file_write_full(f, "abc", 3, nullptr)) << "open for writing";
    char back[3];
    EXPECT_TRUE(zul_file_read_at_full(f, 0, back, 3, nullptr)) << "and for reading";
    EXPECT_TRUE(zul_file_close(f));
    EXPECT_EQ(slurp(p), "abc");

    f = zul_file_create_temp(dir.c_str(), "", "", &raw);
    ASSERT_NE(f, nullptr);
    zul_file_close(f);
    EXPECT_TRUE(is_hex16(own(zul_path_name(raw)))) << raw;
    zul_free(raw);

    // The defaults: the temporary directory, ".zul-" and ".tmp".
    f = zul_file_create_temp(nullptr, nullptr, nullptr, &raw);
    ASSERT_NE(f, nullptr);
    zul_file_close(f);
    const std::string q = own(raw);
    EXPECT_EQ(own(zul_path_parent(q.c_str())), own(zul_path_temp()));
    const std::string name = own(zul_path_name(q.c_str()));
    EXPECT_EQ(name.substr(0, 5), ".zul-");
    EXPECT_TRUE(is_hex16(name.substr(5, 16))) << name;
    EXPECT_EQ(name.substr(21), ".tmp");
    EXPECT_TRUE(zul_file_delete(q.c_str()));

    EXPECT_EQ(zul_file_create_temp(path("missing").c_str(), nullptr, nullptr, &raw), nullptr);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_NOT_FOUND)) << "not retried";
}

TEST_F(FileWrite, TemporaryNamesAreUniqueAcrossThreads) {
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                char *p = nullptr;
                zul_file *f = zul_file_create_temp(dir.c_str(), "mt-", nullptr, &p);
                if (!f) break;
                zul_file_close(f);
                made[t].push_back(own(p));
            }
        });
    }
    for (std::thread &t : threads) t.join();
    std::set<std::string> names;
    for (const auto &list : made) {
        EXPECT_EQ(list.size(), size_t{kEach});
        names.insert(list.begin(), list.end());
    }
    EXPECT_EQ(names.size(), size_t{kThreads * kEach});
    EXPECT_EQ(list_dir(dir).size(), size_t{kThreads * kEach});
}

// A generator that repeats one value: every name after the first collides.
LONG WINAPI same_bytes(void *, unsigned char *buffer, ULONG length, ULONG) {
    std::fill(buffer, buffer + length, 0x5a);
    return 0;
}

TEST_F(FileWrite, ExistingNamesAreRefusedAndRetried) {
    CallsSwap swap;
    zul::detail::random_generate_override = same_bytes;
    char *raw = nullptr;
    zul_file *f = zul_file_create_temp(dir.c_str(), "x", nullptr, &raw);
    ASSERT_NE(f, nullptr);
    zul_file_close(f);
    EXPECT_EQ(own(raw), path("x5a5a5a5a5a5a5a5a.tmp"));

    EXPECT_EQ(zul_file_create_temp(dir.c_str(), "x", nullptr, &raw), nullptr);
    EXPECT_EQ(raw, nullptr);
    expect_error(ZUL_NO_CAPACITY, ZUL_FILE_R_TEMP, "temp", "could not create a unique temporary file");

    // Collisions give way to the next fresh name, and leave no error behind.
    static int calls;
    calls = 0;
    zul::detail::random_generate_override = [](void *, unsigned char *buffer, ULONG length, ULONG) -> LONG {
        std::fill(buffer, buffer + length, ++calls < 5 ? 0x5a : 0x11);
        return 0;
    };
    zul_clear_error();
    f = zul_file_create_temp(dir.c_str(), "x", nullptr, &raw);
    ASSERT_NE(f, nullptr) << zul_test::describe_last_error();
    zul_file_close(f);
    EXPECT_EQ(own(raw), path("x1111111111111111.tmp"));
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(zul_last_error(), nullptr);

    zul::detail::random_generate_override = [](void *, unsigned char *, ULONG, ULONG) -> LONG {
        return static_cast<LONG>(0xC0000001); // STATUS_UNSUCCESSFUL
    };
    EXPECT_EQ(zul_file_create_temp(dir.c_str(), nullptr, nullptr, &raw), nullptr);
    const zul_error *e = zul_last_error();
    zul_test::expect_last_error("zul.random", ZUL_IO_FAILED, ZUL_RANDOM_SYSTEM, "secure-random",
                                "Windows secure random generation failed");
    EXPECT_EQ(zul_error_native(e), 0xC0000001u);
    unsigned char bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(zul_random_bytes(bytes, 4));
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0) << "a failed fill leaves zeros";
}

TEST_F(FileWrite, WriteAllAndResizeByPath) {
    const std::string p = path("w.txt");
    ASSERT_TRUE(zul_file_write_all(p.c_str(), span("hello"))) << zul_test::describe_last_error();
    EXPECT_EQ(slurp(p), "hello");
    ASSERT_TRUE(zul_file_write_all(p.c_str(), zul_span{nullptr, 0}));
    EXPECT_EQ(slurp(p), "") << "an empty span truncates";
    ASSERT_TRUE(zul_file_write_all_with(p.c_str(), span("abc"), ZUL_FILE_WRITE | ZUL_FILE_APPEND));
    ASSERT_TRUE(zul_file_write_all_with(p.c_str(), span("def"), ZUL_FILE_WRITE | ZUL_FILE_APPEND));
    EXPECT_EQ(slurp(p), "abcdef");
    EXPECT_FALSE(zul_file_write_all_with(path("none").c_str(), span("x"), ZUL_FILE_WRITE));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_NOT_FOUND));

    ASSERT_TRUE(zul_file_resize_path(p.c_str(), 2));
    EXPECT_EQ(slurp(p), "ab");
    ASSERT_TRUE(zul_file_resize_path(p.c_str(), 4));
    EXPECT_EQ(slurp(p), std::string("ab\0\0", 4));
    EXPECT_FALSE(zul_file_resize_path(p.c_str(), uint64_t{1} << 63));
    expect_error(ZUL_OUT_OF_RANGE, ZUL_FILE_R_RESIZE, "resize",
                 "the requested file size is outside the supported range");
    EXPECT_FALSE(held_open(p)) << "closed after a failed resize";
    EXPECT_FALSE(zul_file_resize_path(path("none").c_str(), 1));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_NOT_FOUND));
}

TEST_F(FileWrite, PublishCreatesAndReplaces) {
    const std::string p = path("state.json");
    ASSERT_TRUE(zul_file_publish(p.c_str(), span("first"))) << zul_test::describe_last_error();
    EXPECT_EQ(slurp(p), "first");
    ASSERT_TRUE(zul_file_publish(p.c_str(), span("second, longer")));
    EXPECT_EQ(slurp(p), "second, longer");
    ASSERT_TRUE(zul_file_publish(p.c_str(), zul_span{nullptr, 0}));
    EXPECT_EQ(slurp(p), "");
    EXPECT_EQ(others({"state.json"}), std::vector<std::string>{}) << "no temporary left";
}

TEST_F(FileWrite, PublishKeepsTheReplacedFilesAttributes) {
    const std::string p = make("hidden.txt", "old");
    ASSERT_TRUE(zul_file_set_attributes(p.c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(zul_file_publish(p.c_str(), span("new"))) << zul_test::describe_last_error();
    EXPECT_EQ(slurp(p), "new");
    zul_file_metadata m{};
    ASSERT_TRUE(zul_file_stat_path(p.c_str(), false, &m));
    EXPECT_TRUE(m.attributes & FILE_ATTRIBUTE_HIDDEN) << "the replacement takes the replaced file's attributes";
}

TEST_F(FileWrite, PublishRefusalsLeaveNothingBehind) {
    const std::string sub = path("sub");
    ASSERT_TRUE(CreateDirectoryW(widen(sub).c_str(), nullptr));
    EXPECT_FALSE(zul_file_publish(sub.c_str(), span("x")));
    expect_error(ZUL_TYPE_MISMATCH, ZUL_FILE_R_RENAME, "publish", "the atomic write target is not a regular file");

    EXPECT_FALSE(zul_file_publish(path("no-dir\\x").c_str(), span("x")));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_NOT_FOUND));

    // Windows will not replace a read-only file; the old content stays.
    const std::string ro = make("ro.txt", "old");
    ASSERT_TRUE(zul_file_set_attributes(ro.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(zul_file_publish(ro.c_str(), span("new")));
    EXPECT_STREQ(zul_error_operation(zul_last_error()), "publish");
    EXPECT_STREQ(zul_error_message(zul_last_error()), "failed to atomically replace the target file");
    EXPECT_NE(zul_error_native(zul_last_error()), 0u);
    EXPECT_EQ(slurp(ro), "old");
    EXPECT_EQ(others({"sub", "ro.txt"}), std::vector<std::string>{});
}

TEST_F(FileWrite, BareNamesUseTheCurrentDirectory) {
    const std::string saved = own(zul_path_cwd());
    ASSERT_TRUE(zul_path_set_cwd(dir.c_str()));
    const bool published = zul_file_publish("out.json", span("{}"));
    const std::string why = zul_test::describe_last_error();
    const bool copied = zul_file_copy("out.json", "copy.json", false, true);
    zul_path_set_cwd(saved.c_str());
    ASSERT_TRUE(published) << why;
    ASSERT_TRUE(copied) << zul_test::describe_last_error();
    EXPECT_EQ(slurp(path("out.json")), "{}");
    EXPECT_EQ(slurp(path("copy.json")), "{}");
    EXPECT_EQ(others({"out.json", "copy.json"}), std::vector<std::string>{});
}

TEST_F(FileWrite, PublishWhileAReaderHoldsTheTargetOpen) {
    const std::string p = make("shared.json", "old");
    zul_file *reader = zul_file_open(p.c_str(), ZUL_FILE_READ);
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(zul_file_publish(p.c_str(), span("new"))) << zul_test::describe_last_error();
    char buffer[8] = {};
    size_t n = 0;
    EXPECT_TRUE(zul_file_read(reader, buffer, sizeof buffer, &n));
    EXPECT_EQ(std::string(buffer, n), "old") << "the reader keeps the file it opened";
    EXPECT_TRUE(zul_file_close(reader));
    EXPECT_EQ(slurp(p), "new");
    for (const std::string &name : others({"shared.json"})) ADD_FAILURE() << "left behind: " << name;
}

// The plain rename is refused, as while a reader holds the target open for
// longer than the renames are retried, so the replacement call does the
// work; it then stops half-way as Windows may leave it: 1176 after deleting
// the old target, 1177 after moving it aside; in both the new content keeps
// its temporary name.
struct HalfDone {
    static inline DWORD code;
    static inline int renames; // refused until the replacement call came
    static inline bool rename_fails;

    static BOOL WINAPI replace(LPCWSTR replaced, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
        renames = 1;
        if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT || code == ERROR_FILE_NOT_FOUND) DeleteFileW(replaced);
        if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
            MoveFileExW(replaced, (std::wstring(replaced) + L".aside").c_str(), 0);
        SetLastError(code);
        return FALSE;
    }
    static BOOL WINAPI move(LPCWSTR from, LPCWSTR to, DWORD flags) {
        if (renames == 0) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        if (!rename_fails) return MoveFileExW(from, to, flags);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
};

TEST_F(FileWrite, PublishNeverLosesDataWhenReplacementStopsHalfWay) {
    CallsSwap swap;
    zul::detail::file_calls.replace_file = HalfDone::replace;
    zul::detail::file_calls.move_file = HalfDone::move;
    const std::string p = path("registry.json");
    for (DWORD code : {ERROR_UNABLE_TO_MOVE_REPLACEMENT, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2}) {
        SCOPED_TRACE(code);
        zul_test::remove_tree(dir);
        ASSERT_TRUE(CreateDirectoryW(widen(dir).c_str(), nullptr));
        make("registry.json", "old");
        HalfDone::code = code;

        // The rename finishes what the replacement began.
        HalfDone::renames = 0;
        HalfDone::rename_fails = false;
        ASSERT_TRUE(zul_file_publish(p.c_str(), span("new"))) << zul_test::describe_last_error();
        EXPECT_EQ(slurp(p), "new");
        for (const std::string &name : others({"registry.json", "registry.json.aside"}))
            ADD_FAILURE() << "left behind: " << name;

        // The rename fails too: the temporary is kept and named in the error.
        HalfDone::renames = 0;
        HalfDone::rename_fails = true;
        EXPECT_FALSE(zul_file_publish(p.c_str(), span("newer")));
        expect_error(ZUL_IO_FAILED, ZUL_FILE_R_RENAME, "publish", "failed to atomically replace the target file");
        const zul_error *e = zul_last_error();
        EXPECT_EQ(zul_error_native(e), code);
        EXPECT_STREQ(zul_error_message(zul_error_cause(e)), "failed to rename the file");
        const std::string kept = zul_error_detail(e);
        EXPECT_EQ(own(zul_path_parent(kept.c_str())), dir);
        EXPECT_EQ(own(zul_path_name(kept.c_str())).substr(0, 11), ".zul-write-");
        EXPECT_EQ(slurp(kept), "newer") << "the new content survives under the temporary name";
    }
}

TEST_F(FileWrite, PublishFallsBackWhenTheTargetVanishedOrFails) {
    CallsSwap swap;
    zul::detail::file_calls.replace_file = HalfDone::replace;
    zul::detail::file_calls.move_file = HalfDone::move;
    HalfDone::rename_fails = false;
    HalfDone::code = ERROR_FILE_NOT_FOUND; // someone else removed it meanwhile
    HalfDone::renames = 0;
    const std::string p = make("t.txt", "old");
    ASSERT_TRUE(zul_file_publish(p.c_str(), span("new"))) << zul_test::describe_last_error();
    EXPECT_EQ(slurp(p), "new");

    // A replacement that changed nothing fails without leaving the temporary.
    HalfDone::code = ERROR_UNABLE_TO_REMOVE_REPLACED;
    HalfDone::renames = 0;
    EXPECT_FALSE(zul_file_publish(p.c_str(), span("newer")));
    expect_error(ZUL_IO_FAILED, ZUL_FILE_R_RENAME, "publish", "failed to atomically replace the target file");
    EXPECT_EQ(zul_error_native(zul_last_error()), uint32_t{ERROR_UNABLE_TO_REMOVE_REPLACED});
    EXPECT_EQ(slurp(p), "new");
    EXPECT_EQ(others({"t.txt"}), std::vector<std::string>{});

    // Any other refusal of the rename is the publish's failure.
    zul::detail::file_calls.move_file = [](LPCWSTR, LPCWSTR, DWORD) -> BOOL {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    };
    EXPECT_FALSE(zul_file_publish(p.c_str(), span("newest")));
    EXPECT_EQ(zul_error_native(zul_last_error()), uint32_t{ERROR_DISK_FULL});
    EXPECT_EQ(slurp(p), "new");
    EXPECT_EQ(others({"t.txt"}), std::vector<std::string>{});
}

// While readers come and go, a refused rename is tried again and gets
// through between them, so the target's name is never absent (the
// replacement call leaves a moment without it). Where the system can rename
// over an open file in one step, that comes first.
struct Refusing {
    static inline int refusals;     // renames refused before one gets through
    static inline bool posix_works; // the one-step rename over an open file
    static inline int posix_calls, replaces;

    static BOOL WINAPI move(LPCWSTR from, LPCWSTR to, DWORD flags) {
        if (refusals > 0) {
            --refusals;
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        return MoveFileExW(from, to, flags);
    }
    static BOOL rename_over_open(LPCWSTR from, LPCWSTR to) {
        ++posix_calls;
        if (posix_works) return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING);
        SetLastError(ERROR_INVALID_PARAMETER); // as before Windows 10 1709, and under wine
        return FALSE;
    }
    static BOOL WINAPI replace(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
        ++replaces;
        SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
        return FALSE;
    }
};

TEST_F(FileWrite, PublishRetriesARenameThatReadersRefuse) {
    CallsSwap swap;
    zul::detail::file_calls.move_file = Refusing::move;
    zul::detail::file_calls.rename_over_open = Refusing::rename_over_open;
    zul::detail::file_calls.replace_file = Refusing::replace;
    const std::string p = make("registry.json", "old");
    const struct {
        bool posix_works;
        int refusals;
        int posix_calls;
        int replaces;
        bool ok;
    } rows[] = {
        {true, 1, 1, 0, true},      // one step over the open file
        {false, 5, 1, 0, true},     // refused a few times, then through
        {false, 1000, 1, 1, false}, // a holder that stays: the replacement call's turn
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.refusals);
        Refusing::posix_works = row.posix_works;
        Refusing::refusals = row.refusals;
        Refusing::posix_calls = Refusing::replaces = 0;
        EXPECT_EQ(zul_file_publish(p.c_str(), span("new")), row.ok) << zul_test::describe_last_error();
        EXPECT_EQ(Refusing::posix_calls, row.posix_calls);
        EXPECT_EQ(Refusing::replaces, row.replaces);
        EXPECT_EQ(slurp(p), row.ok ? "new" : "old");
        EXPECT_EQ(others({"registry.json"}), std::vector<std::string>{});
        make("registry.json", "old");
    }
}

// Starts the writing program with its standard output in a pipe whose read
// end comes back.
bool start_writer_program(const std::vector<std::string> &args, HANDLE &read, PROCESS_INFORMATION &pi) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    const std::wstring program = zul_test::build_file(ZUL_PUBLISH_WRITER_EXE);
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string &a : args) line += L" \"" + widen(a) + L"\"";
    const BOOL started =
        CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(write);
    if (!started) {
        CloseHandle(read);
        read = nullptr;
    }
    return started;
}

// The writing program in one of its modes, its standard output collected.
struct Helper {
    PROCESS_INFORMATION pi{};
    HANDLE read = nullptr;
    std::string out;
    std::thread reader;
    bool start(const std::vector<std::string> &args) {
        if (!start_writer_program(args, read, pi)) return false;
        reader = std::thread([this] {
            char buffer[256];
            DWORD got = 0;
            while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got) out.append(buffer, got);
        });
        return true;
    }
    std::string finish() {
        WaitForSingleObject(pi.hProcess, INFINITE);
        if (reader.joinable()) reader.join();
        CloseHandle(read);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return out;
    }
};

// Readers in processes of their own open and read the target in a loop, as
// forwarders open their registry (every sharing mode, and an open that finds
// it missing or refused tried again for up to 50 ms), while a third process
// publishes it again and again: no read fails, and the retried rename carries
// the publishes, so the replacement call (whose moment without the name is
// what readers met before) is rare. It cannot be ruled out: a reader that is
// descheduled for longer than the retry while it holds the file without
// delete sharing leaves the publisher no other way, which a loaded machine
// shows a few times in 400 (the retry itself is pinned down above). Without
// the retry every publish needs it. (Under wine a rename over an existing
// file unlinks the old name first, a gap of microseconds that Windows does
// not have, which first tries now and then meet.)
TEST_F(FileWrite, ReadersNeverFindAPublishedFileMissing) {
    constexpr int kPublishes = 400;
    const std::string p = make("state.json", zul_test::publish_content(0));
    const std::string stop = path("stop");
    std::vector<Helper> readers(2);
    for (Helper &r : readers) ASSERT_TRUE(r.start({"read", p, stop}));
    Helper publisher;
    ASSERT_TRUE(publisher.start({"publish", p, std::to_string(kPublishes)}));
    const std::string published = publisher.finish();
    make("stop", "");
    unsigned publishes = 0, replaced = kPublishes;
    ASSERT_EQ(std::sscanf(published.c_str(), "published %u replaced %u", &publishes, &replaced), 2) << published;
    std::printf("publisher: %s", published.c_str());
    EXPECT_EQ(publishes, unsigned{kPublishes});
    EXPECT_LT(replaced, unsigned{kPublishes / 4}) << "the rename retry should carry the publishes";
    for (Helper &r : readers) {
        const std::string line = r.finish();
        unsigned long opens = 0, missing = 0, refused = 0, failed = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "opens %lu missing %lu refused %lu failed %lu", &opens, &missing, &refused,
                              &failed),
                  4)
            << line;
        std::printf("reader: %s", line.c_str());
        EXPECT_GT(opens, 0ul);
        EXPECT_EQ(failed, 0ul) << line;
    }
}

// Starts the writer on the target and waits until its loop runs.
struct Writer {
    PROCESS_INFORMATION pi{};
    bool start(const std::string &target, unsigned generation) {
        HANDLE read = nullptr;
        if (!start_writer_program({target, std::to_string(generation)}, read, pi)) return false;
        char ready = 0;
        DWORD got = 0;
        const bool ok = ReadFile(read, &ready, 1, &got, nullptr) && got == 1;
        CloseHandle(read);
        return ok;
    }
    void kill() {
        TerminateProcess(pi.hProcess, 9);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
};

TEST_F(FileWrite, PublishKilledAtRandomMomentsLeavesTheTargetWhole) {
    constexpr int kKills = 200;
    const std::string p = path("target.bin");
    ASSERT_TRUE(zul_file_publish(p.c_str(), span(zul_test::publish_content(0))));
    std::mt19937 random(12345);
    int progressed = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        Writer writer;
        const unsigned start = static_cast<unsigned>(kill + 1) * 1000000u;
        ASSERT_TRUE(writer.start(p, start)) << GetLastError();
        // Spin a random time: a publish takes some milliseconds under wine, so
        // the kill lands before the first one, inside one or after a few.
        const double wait = std::uniform_real_distribution<double>(0, 20e-3)(random);
        LARGE_INTEGER f, t0, t;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&t0);
        do QueryPerformanceCounter(&t);
        while (static_cast<double>(t.QuadPart - t0.QuadPart) / static_cast<double>(f.QuadPart) < wait);
        writer.kill();
        const std::string seen = slurp(p);
        const long long generation = zul_test::publish_generation(seen);
        ASSERT_GE(generation, 0) << "kill " << kill << ": the target is not one whole generation: " << seen.size()
                                 << " bytes: " << seen.substr(0, 40);
        if (generation > start + 1) ++progressed;
    }
    EXPECT_GT(progressed, kKills / 10) << "the kills mostly landed before a second publish";
    std::printf("%d of %d kills came after more than one publish\n", progressed, kKills);
}

TEST_F(FileWrite, CopyBytesThroughATemporary) {
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    const std::string src = make("src.bin", data);
    ASSERT_TRUE(zul_file_set_attributes(src.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string dst = path("dst.bin");
    ASSERT_TRUE(zul_file_copy(src.c_str(), dst.c_str(), false, true)) << zul_test::describe_last_error();
    EXPECT_EQ(slurp(dst), data);
    zul_file_metadata m{};
    ASSERT_TRUE(zul_file_stat_path(dst.c_str(), false, &m));
    EXPECT_FALSE(m.attributes & FILE_ATTRIBUTE_READONLY) << "only the bytes are copied";

    const std::string old = make("old.txt", "old");
    EXPECT_FALSE(zul_file_copy(src.c_str(), old.c_str(), false, true));
    expect_error(ZUL_ALREADY_EXISTS, ZUL_FILE_R_COPY, "copy", "the copy target already exists");
    EXPECT_EQ(slurp(old), "old");
    ASSERT_TRUE(zul_file_copy(src.c_str(), old.c_str(), true, false)) << zul_test::describe_last_error();
    EXPECT_EQ(slurp(old), data);
    EXPECT_EQ(others({"src.bin", "dst.bin", "old.txt"}), std::vector<std::string>{});
}

TEST_F(FileWrite, CopyRefusalsCloseTheSource) {
    const std::string src = make("src.txt", "data");
    const std::string other = make("other.txt", "other");
    const std::string sub = path("sub");
    ASSERT_TRUE(CreateDirectoryW(widen(sub).c_str(), nullptr));
    const std::string link = path("link.txt");
    const bool linked = CreateHardLinkW(widen(link).c_str(), widen(src).c_str(), nullptr);

    struct Case {
        std::string source, target;
        bool overwrite;
        zul_code code;
        const char *message;
    };
    std::vector<Case> cases = {
        {sub, path("x"), true, ZUL_TYPE_MISMATCH, "the copy source path is not a regular file"},
        {path("missing"), path("x"), true, ZUL_NOT_FOUND, "failed to open the path for metadata"},
        {src, sub, true, ZUL_TYPE_MISMATCH, "the copy target is not a regular file"},
        {src, src, true, ZUL_INVALID_ARGUMENT, "source and target refer to the same file"},
        {src, other, false, ZUL_ALREADY_EXISTS, "the copy target already exists"},
        {src, path("no-dir\\x"), true, ZUL_NOT_FOUND, "failed to open the file"}, // the temporary
    };
    if (linked) cases.push_back({src, link, true, ZUL_INVALID_ARGUMENT, "source and target refer to the same file"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        EXPECT_FALSE(zul_file_copy(c.source.c_str(), c.target.c_str(), c.overwrite, true));
        EXPECT_EQ(zul_error_code(zul_last_error()), c.code) << zul_test::describe_last_error();
        EXPECT_STREQ(zul_error_message(zul_last_error()), c.message);
        EXPECT_FALSE(held_open(src)) << "the source was left open";
    }
    EXPECT_EQ(slurp(src), "data");
    EXPECT_EQ(slurp(other), "other");
    EXPECT_EQ(others({"src.txt", "other.txt", "sub", "link.txt"}), std::vector<std::string>{});
    if (!linked) GTEST_SKIP() << "no hard links here; the same-file refusal was shown on the path itself";
}

// A rename that reports another volume for the given source, as a move
// between drives would.
struct OtherVolume {
    static inline std::wstring source;
    static inline bool every_rename;
    static BOOL WINAPI move(LPCWSTR from, LPCWSTR to, DWORD flags) {
        if (every_rename || from == source) {
            SetLastError(ERROR_NOT_SAME_DEVICE);
            return FALSE;
        }
        return MoveFileExW(from, to, flags);
    }
};

TEST_F(FileWrite, MoveRenamesOrCopiesAcrossVolumes) {
    const std::string a = make("a.txt", "moving");
    zul_file_metadata before{}, after{};
    ASSERT_TRUE(zul_file_stat_path(a.c_str(), false, &before));
    const std::string b = path("b.txt");
    ASSERT_TRUE(zul_file_move(a.c_str(), b.c_str(), false)) << zul_test::describe_last_error();
    ASSERT_TRUE(zul_file_stat_path(b.c_str(), false, &after));
    EXPECT_EQ(after.file_index, before.file_index) << "within a volume the file itself moves";
    EXPECT_FALSE(zul_file_exists(a.c_str()));

    CallsSwap swap;
    zul::detail::file_calls.move_file = OtherVolume::move;
    OtherVolume::source = widen(b);
    OtherVolume::every_rename = false;
    const std::string c = make("c.txt", "in the way");
    ASSERT_TRUE(zul_file_move(b.c_str(), c.c_str(), true)) << zul_test::describe_last_error();
    EXPECT_EQ(slurp(c), "moving");
    EXPECT_FALSE(zul_file_exists(b.c_str())) << "the source is deleted after the copy";
    EXPECT_EQ(zul_last_error(), nullptr) << "the cross-volume error was cleared";
    EXPECT_EQ(others({"c.txt"}), std::vector<std::string>{});

    // The copy's own rename fails too: the source stays where it was.
    OtherVolume::source = widen(c);
    OtherVolume::every_rename = true;
    EXPECT_FALSE(zul_file_move(c.c_str(), path("d.txt").c_str(), false));
    EXPECT_EQ(zul_error_native(zul_last_error()), uint32_t{ERROR_NOT_SAME_DEVICE});
    EXPECT_EQ(slurp(c), "moving");
    EXPECT_EQ(others({"c.txt"}), std::vector<std::string>{});

    // Other rename failures are returned as they are.
    EXPECT_FALSE(zul_file_move(path("gone.txt").c_str(), path("e.txt").c_str(), false));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_NOT_FOUND));
}

TEST_F(FileWrite, MoveRefusals) {
    const std::string src = make("src.txt", "data");
    const std::string other = make("other.txt", "other");
    const std::string sub = path("sub");
    ASSERT_TRUE(CreateDirectoryW(widen(sub).c_str(), nullptr));
    struct Case {
        std::string source, target;
        bool overwrite;
        zul_code code;
        const char *message;
    };
    const Case cases[] = {
        {sub, path("x"), true, ZUL_TYPE_MISMATCH, "the move source path is not a regular file"},
        {src, sub, true, ZUL_TYPE_MISMATCH, "the move target path is not a regular file"},
        {src, src, true, ZUL_INVALID_ARGUMENT, "source and target refer to the same file"},
        {src, other, false, ZUL_ALREADY_EXISTS, "the move target already exists"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        EXPECT_FALSE(zul_file_move(c.source.c_str(), c.target.c_str(), c.overwrite));
        expect_error(c.code, ZUL_FILE_R_RENAME, "move", c.message);
    }
    ASSERT_TRUE(zul_file_move(src.c_str(), other.c_str(), true));
    EXPECT_EQ(slurp(other), "data");
}

} // namespace
