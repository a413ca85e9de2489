// The file interface over an in-memory backend: option rules, the order of
// the checks in front of every slot, ranges, full transfers, caller backends,
// close hooks, and whole-file reading when the reported size is wrong.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>

#include "fs/file_internal.h"
#include "test_support.h"

namespace {

// A byte store with a shared cursor, a size it may misreport, and a budget of
// calls after which reads fail.
struct Memory {
    std::string data;
    // Reads and writes move the same cursor, so a write after a read starts where the read
    // stopped. The positional functions borrow it and put it back.
    size_t cursor = 0;
    long long reported = -1; // what stat says; -1 tells the truth
    // Controls the validity bit alone; the size field is filled in either way.
    bool stat_has_size = true;
    // The most bytes one read hands out. Small values force the full and whole-file reads to loop.
    size_t max_chunk = SIZE_MAX;
    // Counts down with each read and makes reads fail once it is 0. A negative value never runs
    // out.
    int reads_before_failure = -1;
    bool close_fails = false;
    size_t write_progress = SIZE_MAX; // bytes a write accepts
    // Points to a counter that belongs to the test and has to outlive the file; null means that
    // closes are not counted.
    int *closed = nullptr;
    // Counts reads and writes, the positional ones included. Stat and close leave it alone, so 0
    // means that no data was moved.
    int backend_calls = 0;
};

Memory *mem(void *c) { return static_cast<Memory *>(c); }

bool m_read(void *c, void *buffer, size_t length, size_t *count) {
    Memory *m = mem(c);
    ++m->backend_calls;
    // Tested before it is lowered: a budget of 3 lets three reads through and fails the fourth. It
    // then stays at 0, so later reads fail too.
    if (m->reads_before_failure == 0) {
        zul::detail::file_raise(ZUL_IO_FAILED, ZUL_FILE_R_READ, "read", "failed to read the file");
        return false;
    }
    if (m->reads_before_failure > 0) --m->reads_before_failure;
    // The smallest of the request, the chunk limit and what is left. The inner minimum keeps the
    // subtraction from wrapping when the cursor is past the end: with 10 bytes and a cursor of
    // 2^63-10 it is 10 - 10 = 0, which is reported as end of file.
    size_t n = std::min({length, m->max_chunk, m->data.size() - std::min(m->cursor, m->data.size())});
    std::memcpy(buffer, m->data.data() + m->cursor, n);
    m->cursor += n;
    *count = n;
    return true;
}

bool m_write(void *c, const void *buffer, size_t length, size_t *count) {
    Memory *m = mem(c);
    ++m->backend_calls;
    // May accept less than was asked and still report success; with a write_progress of 0 it
    // succeeds and takes nothing.
    const size_t n = std::min(length, m->write_progress);
    // Grows the store but never shrinks it. If the cursor lies past the end, the gap is filled
    // with zero bytes; a write inside the data keeps what follows it.
    if (m->cursor + n > m->data.size()) m->data.resize(m->cursor + n);
    std::memcpy(m->data.data() + m->cursor, buffer, n);
    m->cursor += n;
    *count = n;
    return true;
}

// Moves the cursor to the offset and runs the plain read, so the chunk limit, the failure budget
// and the call count apply to positional reads as well.
bool m_read_at(void *c, uint64_t offset, void *buffer, size_t length, size_t *count) {
    Memory *m = mem(c);
    const size_t saved = m->cursor;
    m->cursor = static_cast<size_t>(offset);
    const bool ok = m_read(c, buffer, length, count);
    // Restored before the result is returned, on failure too, so a positional call has no effect
    // on the next sequential one.
    m->cursor = saved;
    return ok;
}

// The counterpart for writing: the plain write does the work under its progress limit, and the
// shared cursor is put back afterwards.
bool m_write_at(void *c, uint64_t offset, const void *buffer, size_t length, size_t *count) {
    Memory *m = mem(c);
    const size_t saved = m->cursor;
    m->cursor = static_cast<size_t>(offset);
    const bool ok = m_write(c, buffer, length, count);
    m->cursor = saved;
    return ok;
}

bool m_stat(void *c, zul_file_metadata *md) {
    Memory *m = mem(c);
    md->type = ZUL_FILE_TYPE_REGULAR;
    // Without the bit the size below is still a believable number, which exposes a caller who
    // reads it without looking at the mask.
    md->valid = m->stat_has_size ? ZUL_FILE_HAS_SIZE : 0;
    md->size = m->reported >= 0 ? static_cast<uint64_t>(m->reported) : m->data.size();
    return true;
}

bool m_close(void *c) {
    Memory *m = mem(c);
    // Counted before the failure is decided, so a close that fails is counted as well. The store
    // itself belongs to the test and is not freed.
    if (m->closed) ++*m->closed;
    if (m->close_fails) {
        zul::detail::file_raise(ZUL_IO_FAILED, ZUL_FILE_R_CLOSE, "close", "failed to close the file");
        return false;
    }
    return true;
}

// The capability bits match the slots that are set, as the library demands. Tests make bad tables
// by copying this one and breaking a single thing; the operations behind the null slots give the
// "does not support" errors.
constexpr zul_file_backend kMemory{sizeof(zul_file_backend),
                                   ZUL_FILE_BACKEND_VERSION,
                                   ZUL_FILE_CAN_READ | ZUL_FILE_CAN_WRITE | ZUL_FILE_CAN_READ_AT |
                                       ZUL_FILE_CAN_WRITE_AT | ZUL_FILE_CAN_STAT,
                                   m_read,
                                   m_write,
                                   m_read_at,
                                   m_write_at,
                                   nullptr,
                                   m_stat,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   m_close};

// The fixture lends its store to each file it opens, so a file with its own data or cursor needs a
// separate Memory. No teardown closes files; each test closes its own or hands it to a function
// that does.
class File : public ::testing::Test {
  protected:
    zul_file *open(uint32_t flags) {
        zul_file *f = zul_file_from_backend(&kMemory, &m, flags);
        EXPECT_NE(f, nullptr) << zul_test::describe_last_error();
        return f;
    }
    void expect_error(zul_code code, uint32_t reason, const char *operation, const char *message) {
        zul_test::expect_last_error("zul.file", code, reason, operation, message);
        // Clearing here lets several failures be checked in one test without an old record
        // satisfying the next check.
        zul_clear_error();
    }
    // The static records of the argument and state checks.
    void expect_static(zul_code code, const char *operation, const char *message) {
        // Argument and state errors are told apart by their static flag. The record may be missing
        // altogether, so the flag is read only after a null check.
        const zul_error *e = zul_last_error();
        EXPECT_EQ(zul_error_code(e), code) << zul_test::describe_last_error();
        EXPECT_TRUE(e && (e->flags & ZUL_ERROR_STATIC));
        EXPECT_STREQ(zul_error_operation(e), operation);
        EXPECT_STREQ(zul_error_message(e), message);
        zul_clear_error();
    }
    Memory m;
    zul_test::CleanError clean_;
};

TEST_F(File, OptionRules) {
    struct Case {
        uint32_t flags, mode, share;
        bool valid;
    };
    // Each refused row breaks one rule: no access at all, create without write, exclusive without
    // create, append together with overlapped, a flag bit that is not accepted, a mode above
    // 07777, a share value above 7, and write-through without write.
    const Case cases[] = {
        {ZUL_FILE_READ, 0666, 7, true},
        {ZUL_FILE_WRITE | ZUL_FILE_CREATE | ZUL_FILE_EXCLUSIVE, 07777, 0, true},
        {ZUL_FILE_READ | ZUL_FILE_OVERLAPPED, 0, 7, true},
        {0, 0666, 7, false},
        {ZUL_FILE_READ | ZUL_FILE_CREATE, 0666, 7, false},
        {ZUL_FILE_WRITE | ZUL_FILE_EXCLUSIVE, 0666, 7, false},
        {ZUL_FILE_WRITE | ZUL_FILE_APPEND | ZUL_FILE_OVERLAPPED, 0666, 7, false},
        {ZUL_FILE_READ | 0x200, 0666, 7, false},
        {ZUL_FILE_READ, 010000, 7, false},
        {ZUL_FILE_READ, 0666, 8, false},
        {ZUL_FILE_READ | ZUL_FILE_WRITE_THROUGH, 0666, 7, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zul::detail::file_options_valid({c.flags, c.mode, c.share}), c.valid) << std::hex << c.flags;
    // Zeroed first, so each expected value must have been written by the init call. The result
    // equals the first row of the table, which is valid.
    zul_file_options defaults{};
    zul_file_options_init(&defaults);
    EXPECT_EQ(defaults.flags, uint32_t{ZUL_FILE_READ});
    EXPECT_EQ(defaults.mode, 0666u);
    EXPECT_EQ(defaults.share, 7u);
}

// The library takes over the context once the table has the right size, and it then closes the
// context even when it refuses the rest. A caller must not close it again after such a refusal.
TEST_F(File, CallerBackendsAreValidatedAndOwnTheirContext) {
    int closed = 0;
    m.closed = &closed;
    EXPECT_EQ(zul_file_from_backend(nullptr, &m, ZUL_FILE_READ), nullptr);
    zul_file_backend wrong_size = kMemory;
    // Close is the last slot, so in a table of another size it may not be where the library
    // expects it. The context therefore stays with the caller.
    wrong_size.size = 100;
    EXPECT_EQ(zul_file_from_backend(&wrong_size, &m, ZUL_FILE_READ), nullptr);
    EXPECT_EQ(closed, 0) << "a table of the wrong size is not trusted with the context";

    zul_file_backend missing_read = kMemory;
    missing_read.read = nullptr; // capability bit 0 still set
    zul_file_backend extra_slot = kMemory;
    // Any function with a fitting signature would do; it serves as a non-null slot and is not
    // meant to run as a flush.
    extra_slot.flush = m_close; // slot present without its bit
    zul_file_backend version_2 = kMemory;
    version_2.version = 2;
    zul_file_backend too_many = kMemory;
    too_many.capabilities |= 0x800;
    for (const zul_file_backend *b : {&missing_read, &extra_slot, &version_2, &too_many}) {
        zul_clear_error();
        // Reset in each round so that the count shows exactly one close for each refused table,
        // neither a leak nor a double close.
        closed = 0;
        EXPECT_EQ(zul_file_from_backend(b, &m, ZUL_FILE_READ), nullptr);
        EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
        EXPECT_EQ(closed, 1) << "the refused context is closed";
    }
    // Even with a good table, a null context is refused.
    EXPECT_EQ(zul_file_from_backend(&kMemory, nullptr, ZUL_FILE_READ), nullptr);
}

TEST_F(File, ChecksRunInOrderBeforeTheBackend) {
    zul_file *ro = open(ZUL_FILE_READ);
    char buffer[8];
    // Starts at a value no read here could return, so the zero below shows that the count is
    // cleared even when the call is refused.
    size_t count = 99;
    EXPECT_FALSE(zul_file_read(ro, nullptr, 4, &count));
    EXPECT_EQ(count, 0u);
    expect_static(ZUL_INVALID_ARGUMENT, "validate", "invalid argument");
    EXPECT_FALSE(zul_file_read(nullptr, buffer, 4, &count));
    expect_static(ZUL_INVALID_ARGUMENT, "validate", "invalid argument");
    // The backend can write, but the file was opened for reading. The open flags decide, and the
    // backend is not asked.
    EXPECT_FALSE(zul_file_write(ro, "x", 1, &count));
    expect_static(ZUL_INVALID_STATE, "state", "operation is not valid in the current state");
    // This backend has no flush slot either, yet the error is about the state: the access check
    // comes before the question of whether the backend supports the call.
    EXPECT_FALSE(zul_file_flush(ro));
    expect_static(ZUL_INVALID_STATE, "state", "operation is not valid in the current state");
    // Seeking needs neither read nor write access in particular, so it gets past the state check
    // and meets the missing slot.
    EXPECT_FALSE(zul_file_seek(ro, 0, ZUL_SEEK_SET, nullptr));
    expect_error(ZUL_UNSUPPORTED, ZUL_FILE_R_POSITION, "seek", "the file backend does not support a shared cursor");
    // The same call with an origin that does not exist gives the argument error, so arguments are
    // checked before the backend's abilities.
    EXPECT_FALSE(zul_file_seek(ro, 0, 3, nullptr));
    expect_static(ZUL_INVALID_ARGUMENT, "validate", "invalid argument");
    EXPECT_EQ(zul_file_native_handle(ro), ZUL_INVALID_HANDLE);
    expect_error(ZUL_UNSUPPORTED, ZUL_FILE_R_OPEN, "native-handle", "the file backend does not expose a native handle");
    EXPECT_EQ(zul_file_control_handle(ro), ZUL_INVALID_HANDLE);
    expect_error(ZUL_UNSUPPORTED, ZUL_FILE_R_CONTROL, "control-native",
                 "the file backend does not expose a native control handle");
    m.backend_calls = 0;
    EXPECT_TRUE(zul_file_read(ro, buffer, 0, &count)) << "length 0 succeeds without the backend";
    EXPECT_EQ(m.backend_calls, 0);
    zul_file_close(ro);

    Memory other;
    zul_file *wo = zul_file_from_backend(&kMemory, &other, ZUL_FILE_WRITE);
    EXPECT_FALSE(zul_file_read(wo, buffer, 1, &count));
    expect_static(ZUL_INVALID_STATE, "state", "operation is not valid in the current state");
    // The file is open for writing, so resize passes the state check that stopped the flush above
    // and fails on the missing slot.
    EXPECT_FALSE(zul_file_resize(wo, 1));
    expect_error(ZUL_UNSUPPORTED, ZUL_FILE_R_RESIZE, "resize", "the file backend does not support resize");
    zul_file_close(wo);

    Memory third;
    // The file may read and the backend has a read slot, but a plain read is refused on an
    // overlapped file all the same.
    zul_file *overlapped = zul_file_from_backend(&kMemory, &third, ZUL_FILE_READ | ZUL_FILE_OVERLAPPED);
    EXPECT_FALSE(zul_file_read(overlapped, buffer, 1, &count));
    expect_static(ZUL_INVALID_STATE, "state", "operation is not valid in the current state");
    zul_file_close(overlapped);
}

TEST_F(File, PositionalRanges) {
    m.data = "0123456789";
    zul_file *f = open(ZUL_FILE_READ);
    char buffer[32];
    size_t count = 0;
    EXPECT_FALSE(zul_file_read_at(f, UINT64_MAX, buffer, 1, &count)); // -1 as a signed offset
    expect_error(ZUL_OUT_OF_RANGE, ZUL_FILE_R_POSITION, "offset",
                 "the absolute file range is outside the supported range");
    // The start is in range, but 2^63-10 plus 20 ends at 2^63+10. The end of the range has to be
    // checked, not just the offset.
    EXPECT_FALSE(zul_file_read_at(f, (uint64_t{1} << 63) - 10, buffer, 20, &count));
    expect_error(ZUL_OUT_OF_RANGE, ZUL_FILE_R_POSITION, "offset",
                 "the absolute file range is outside the supported range");
    EXPECT_TRUE(zul_file_read_at(f, UINT64_MAX, buffer, 0, &count)) << "no range check for length 0";
    // The range ends exactly at 2^63, which is still allowed. The store holds ten bytes, so the
    // read succeeds with a count of 0.
    EXPECT_TRUE(zul_file_read_at(f, (uint64_t{1} << 63) - 10, buffer, 10, &count)) << "last byte at 2^63-1";
    // One byte too many: 2^63-5 plus 6 is 2^63+1. If the whole range were not checked, the read
    // would find no data there and report an early end instead.
    EXPECT_FALSE(zul_file_read_at_full(f, (uint64_t{1} << 63) - 5, buffer, 6, &count));
    expect_error(ZUL_OUT_OF_RANGE, ZUL_FILE_R_POSITION, "offset",
                 "the absolute file range is outside the supported range");
    EXPECT_TRUE(zul_file_read_at(f, 3, buffer, 4, &count));
    EXPECT_EQ(std::string(buffer, count), "3456");
    zul_file_close(f);
}

TEST_F(File, FullTransfersReportWhatTheyDid) {
    m.data = "abcdef";
    // With two bytes per read, the four-byte request below needs at least two calls to the
    // backend.
    m.max_chunk = 2;
    zul_file *f = open(ZUL_FILE_READ | ZUL_FILE_WRITE);
    char buffer[16];
    size_t total = 0;
    EXPECT_TRUE(zul_file_read_full(f, buffer, 4, &total));
    EXPECT_EQ(total, 4u);
    // The cursor is at 4, so one read gets "ef" and the next gets nothing. The total is still
    // reported, so a caller can use the part that arrived.
    EXPECT_FALSE(zul_file_read_full(f, buffer, 4, &total));
    EXPECT_EQ(total, 2u) << "the bytes it got before the end";
    expect_error(ZUL_IO_FAILED, ZUL_FILE_R_ENDED_EARLY, "read-full",
                 "the file ended before the requested bytes were read");
    size_t count = 9;
    EXPECT_TRUE(zul_file_read(f, buffer, 4, &count));
    EXPECT_EQ(count, 0u) << "end of file is a read of 0 bytes";

    // The positional form behaves the same way from offset 4, whatever the shared cursor says.
    EXPECT_FALSE(zul_file_read_at_full(f, 4, buffer, 4, &total));
    EXPECT_EQ(total, 2u);
    expect_error(ZUL_IO_FAILED, ZUL_FILE_R_ENDED_EARLY, "read-at-full",
                 "the file ended before the requested bytes were read");

    m.write_progress = 3;
    // Seven bytes at three per call go out as 3, 3 and 1 at offsets 0, 3 and 6; the last one makes
    // the store grow from six bytes to seven.
    EXPECT_TRUE(zul_file_write_at_full(f, 0, "ABCDEFG", 7, &total));
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(m.data, "ABCDEFG");
    // The backend now reports success without taking anything. The full writes have to treat that
    // as a failure, or they would loop for ever.
    m.write_progress = 0;
    EXPECT_FALSE(zul_file_write_full(f, "xy", 2, &total));
    expect_error(ZUL_IO_FAILED, ZUL_FILE_R_WRITE, "write-full", "the file made no write progress");
    EXPECT_FALSE(zul_file_write_at_full(f, 0, "xy", 2, &total));
    expect_error(ZUL_IO_FAILED, ZUL_FILE_R_WRITE, "write-at-full", "the file made no positional write progress");
    zul_file_close(f);
}

TEST_F(File, AppendFilesRefusePositionalWritesAndResize) {
    zul_file *f = open(ZUL_FILE_WRITE | ZUL_FILE_APPEND);
    size_t count = 0;
    // The backend has a positional write slot, so the refusal comes from the append flag: data
    // that goes to the end cannot also go to a chosen offset.
    EXPECT_FALSE(zul_file_write_at(f, 0, "x", 1, &count));
    expect_static(ZUL_INVALID_STATE, "state", "operation is not valid in the current state");
    EXPECT_FALSE(zul_file_write_at_full(f, 0, "x", 1, &count));
    expect_static(ZUL_INVALID_STATE, "state", "operation is not valid in the current state");
    // Plain writes remain allowed on the same file.
    EXPECT_TRUE(zul_file_write(f, "x", 1, &count));
    zul_file_close(f);
}

TEST_F(File, SizeNeedsTheSizeBit) {
    m.stat_has_size = false;
    zul_file *f = open(ZUL_FILE_READ);
    // A start value other than 0 shows that the size is cleared on failure, although the backend
    // did fill in a number.
    uint64_t size = 7;
    EXPECT_FALSE(zul_file_size(f, &size));
    EXPECT_EQ(size, 0u);
    expect_error(ZUL_UNSUPPORTED, ZUL_FILE_R_STAT, "size", "the file object does not expose a byte size");
    zul_file_close(f);
}

void count_hook(void *data) { ++*static_cast<int *>(data); }

TEST_F(File, CloseRunsTheHookAfterTheBackend) {
    int closed = 0, hooked = 0;
    m.closed = &closed;
    // The close slot reports a failure, and the hook must run even so: whatever it releases would
    // otherwise leak.
    m.close_fails = true;
    zul_file *f = open(ZUL_FILE_READ);
    EXPECT_TRUE(zul_file_set_close_hook(f, &hooked, count_hook));
    // A file takes one hook. The second attempt is refused and does not replace the first.
    EXPECT_FALSE(zul_file_set_close_hook(f, &hooked, count_hook));
    expect_static(ZUL_INVALID_STATE, "state", "operation is not valid in the current state");
    EXPECT_FALSE(zul_file_set_close_hook(f, nullptr, count_hook));
    zul_clear_error();
    EXPECT_FALSE(zul_file_close(f)) << "the close slot's result";
    EXPECT_EQ(closed, 1);
    // One call, from the first registration; the refused attempts added none.
    EXPECT_EQ(hooked, 1);
    EXPECT_FALSE(zul_file_close(nullptr));
}

// ---- Whole-file reading --------------------------------------------------------

struct ReadAllCase {
    const char *what;
    std::string data;
    // Passed on to the store, where -1 means that stat tells the true size.
    long long reported;
    // The largest size that is still accepted.
    uint64_t limit;
    size_t chunk;
    bool ok;
};

class ReadAll : public File {};

TEST_F(ReadAll, ReadsToTheRealEndUnderTheLimit) {
    const std::string mib(1 << 20, 'j');
    // The length is given because a string built from the literal alone would end at its first
    // zero byte and the case would test a single "a".
    const std::string with_zeros("a\0b\0\0c", 6);
    // The reported size is just a first guess. With 3 reported and a limit of 1000, the size check
    // passes and the excess shows up when byte 1001 is read; with 0 reported, the one byte must
    // still be found. In the row without a limit, UINT64_MAX plus one would wrap to 0.
    const ReadAllCase cases[] = {
        {"exact limit", mib, -1, 1 << 20, SIZE_MAX, true},
        {"one over the limit", mib + "x", -1, 1 << 20, SIZE_MAX, false},
        {"empty", "", -1, 10, SIZE_MAX, true},
        {"zero bytes inside", with_zeros, -1, 100, SIZE_MAX, true},
        {"grows after the size query", std::string(1000, 'g'), 10, 5000, 7, true},
        {"grows to exactly the limit", std::string(1000, 'g'), 3, 1000, 64, true},
        {"grows past the limit", std::string(1001, 'g'), 3, 1000, 64, false},
        {"shrinks after the size query", "short", 100, 5000, 2, true},
        {"reported empty, holds one byte", "1", 0, 1, SIZE_MAX, true},
        {"no limit", "abc", -1, UINT64_MAX, SIZE_MAX, true},
    };
    for (const ReadAllCase &c : cases) {
        SCOPED_TRACE(c.what);
        Memory store;
        store.data = c.data;
        store.reported = c.reported;
        store.max_chunk = c.chunk;
        zul_file *f = zul_file_from_backend(&kMemory, &store, ZUL_FILE_READ);
        size_t size = 99;
        // The function takes the file over and closes it on success and on failure, so the tests
        // that call it do not close it.
        auto *text = static_cast<char *>(zul::detail::file_read_all_from(f, c.limit, &size));
        if (!c.ok) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(size, 0u);
            expect_error(ZUL_OUT_OF_RANGE, ZUL_FILE_R_LIMIT, "read-all", "the file exceeds the configured read limit");
            continue;
        }
        ASSERT_NE(text, nullptr) << zul_test::describe_last_error();
        EXPECT_EQ(size, c.data.size());
        EXPECT_EQ(std::string(text, size), c.data);
        // A zero byte follows the data and is not part of the size. An empty file therefore gives
        // a non-null result, which keeps it apart from a failure.
        EXPECT_EQ(text[size], '\0');
        // The buffer belongs to the caller and goes back through the library's own free.
        zul_free(text);
    }
}

TEST_F(ReadAll, ReportedSizeOverTheLimitFailsBeforeAnyRead) {
    // The real content would fit easily; the refusal rests on the reported size, 1000 against a
    // limit of 999.
    m.data = "tiny";
    m.reported = 1000;
    zul_file *f = open(ZUL_FILE_READ);
    size_t size = 1;
    EXPECT_EQ(zul::detail::file_read_all_from(f, 999, &size), nullptr);
    // Stat is not counted by the store, so 0 is right even though the size was asked for.
    EXPECT_EQ(m.backend_calls, 0);
    EXPECT_EQ(size, 0u);
    expect_error(ZUL_OUT_OF_RANGE, ZUL_FILE_R_LIMIT, "read-all", "the file exceeds the configured read limit");
}

TEST_F(ReadAll, TheFirstFailureSurvivesTheClose) {
    m.data = std::string(100, 'r');
    m.max_chunk = 10;
    // Three reads deliver 30 of the 100 bytes and the fourth fails, so a partly filled buffer has
    // to be given up.
    m.reads_before_failure = 3;
    m.close_fails = true; // raises a different error while the read error is pending
    zul_file *f = open(ZUL_FILE_READ);
    size_t size = 5;
    EXPECT_EQ(zul::detail::file_read_all_from(f, 1000, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // The close ran after the read failure and raised its own error. The caller must still see the
    // read error, which is the cause.
    expect_error(ZUL_IO_FAILED, ZUL_FILE_R_READ, "read", "failed to read the file");
}

TEST_F(ReadAll, AFailedCloseFailsTheRead) {
    m.data = "ok";
    m.close_fails = true;
    zul_file *f = open(ZUL_FILE_READ);
    // All the data was read, but the failed close turns the result into null. The size pointer may
    // be null when the caller does not want the size.
    EXPECT_EQ(zul::detail::file_read_all_from(f, 10, nullptr), nullptr);
    expect_error(ZUL_IO_FAILED, ZUL_FILE_R_CLOSE, "close", "failed to close the file");
}

// Every allocation of a whole-file read fails in turn, the file object's own
// included, while the buffer grows past a size the backend under-reported.
TEST(ReadAllWalk, EachAllocationFailureIsReportedAndReleasesAll) {
    const uint64_t walked = zul_test::walk_allocation_failures([] {
        // The store is built inside the function so that each run starts with a fresh cursor
        // instead of where the last run stopped.
        Memory store;
        store.data = std::string(5000, 'g');
        store.reported = 10;
        // 5000 bytes at 700 per read take eight reads, so the buffer has to grow well past the ten
        // bytes that were reported.
        store.max_chunk = 700;
        zul_file *f = zul_file_from_backend(&kMemory, &store, ZUL_FILE_READ);
        // The file object itself could not be allocated, so there is nothing to read or to close.
        if (!f) return false;
        size_t size = 0;
        void *text = zul::detail::file_read_all_from(f, UINT64_MAX, &size);
        // The read has closed the file by now, and the text is all that is left to release; on a
        // failed run it is null.
        zul_free(text);
        return text != nullptr;
    });
    // The file object and a first buffer could account for two allocations, so asking for more
    // makes sure that growth was walked too.
    EXPECT_GT(walked, 2u);
}

} // namespace
