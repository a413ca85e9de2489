// Error records: creation, sharing, the last-error slot, raising, wrapping,
// the hook, the native mapping, the readers, and the system's reason.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>

#include "test_support.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

// Follows error records from creation through sharing, chaining and release, and checks at each
// step who holds a reference by reading the count in the record itself. Records reach the
// last-error slot by being raised, set, reraised or swapped in, and leave it when taken, swapped
// out, cleared or replaced. The slot, its redirection and the error hook persist between calls, so
// a test that redirects the slot or installs a hook undoes that before it returns. The last tests
// cover the mapping of native codes and the text that describes a failure.
zul_span sp(const char *s) { return zul_span{s, std::strlen(s)}; }

// Builds a valid descriptor in which reason and native differ, so that a mix-up between them would
// show. Its spans only point at the texts, so message must live until the record is created.
zul_error_info info(zul_code code, const char *message = "boom") {
    zul_error_info i{};
    i.code = code;
    i.reason = 7;
    i.native = 5;
    i.domain = sp("zul.test");
    i.operation = sp("op");
    i.message = sp(message);
    i.detail = sp("offset=1");
    return i;
}

class Errors : public ::testing::Test {
    zul_test::CleanError clean_;
};

TEST_F(Errors, StaticRecordsMatchTheTaxonomy) {
    struct Case {
        zul_code code;
        uint32_t reason;
        const char *domain, *operation, *message;
    };
    // Codes 1 to 17 each have one shared record. Only code 4 carries ZUL_SHARED_INDEX as its
    // reason; the others carry ZUL_SHARED_RECORD.
    const Case cases[] = {
        {1, ZUL_SHARED_RECORD, "zul.core", "validate", "invalid argument"},
        {2, ZUL_SHARED_RECORD, "zul.core", "type", "value has an incompatible type"},
        {3, ZUL_SHARED_RECORD, "zul.core", "value", "value is not valid for this operation"},
        {4, ZUL_SHARED_INDEX, "zul.core", "index", "index or range is out of bounds"},
        {5, ZUL_SHARED_RECORD, "zul.core", "state", "operation is not valid in the current state"},
        {6, ZUL_SHARED_RECORD, "zul.memory", "allocate", "memory allocation failed"},
        {7, ZUL_SHARED_RECORD, "zul.io", "io", "input or output operation failed"},
        {8, ZUL_SHARED_RECORD, "zul.core", "lookup", "requested value was not found"},
        {9, ZUL_SHARED_RECORD, "zul.core", "insert", "value already exists"},
        {10, ZUL_SHARED_RECORD, "zul.core", "access", "operation is not permitted"},
        {11, ZUL_SHARED_RECORD, "zul.core", "capacity", "operation cannot continue without available capacity"},
        {12, ZUL_SHARED_RECORD, "zul.core", "wait", "operation timed out"},
        {13, ZUL_SHARED_RECORD, "zul.core", "cancel", "operation was cancelled"},
        {14, ZUL_SHARED_RECORD, "zul.core", "close", "resource is closed"},
        {15, ZUL_SHARED_RECORD, "zul.core", "protocol", "protocol contract was violated"},
        {16, ZUL_SHARED_RECORD, "zul.core", "operation", "operation is not supported"},
        {17, ZUL_SHARED_RECORD, "zul.core", "invariant", "internal contract was violated"},
    };
    for (const Case &c : cases) {
        zul_raise_code(c.code);
        const zul_error *e = zul_last_error();
        ASSERT_NE(e, nullptr) << c.code;
        EXPECT_EQ(zul_error_code(e), c.code);
        EXPECT_EQ(zul_error_reason(e), c.reason) << c.code;
        EXPECT_STREQ(zul_error_domain(e), c.domain);
        EXPECT_STREQ(zul_error_operation(e), c.operation);
        EXPECT_STREQ(zul_error_message(e), c.message);
        EXPECT_STREQ(zul_error_detail(e), "");
        // The highest 32-bit signed count; in a static record it is a fixed mark, not a number of
        // holders.
        EXPECT_EQ(e->refcount, 0x7fffffff);
        EXPECT_EQ(e->flags & ZUL_ERROR_STATIC, ZUL_ERROR_STATIC);
    }
    // Has the same code as row 4 but is a separate record, told apart by its domain, reason and
    // message.
    zul_raise_size_overflow();
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_OUT_OF_RANGE);
    EXPECT_EQ(zul_error_reason(zul_last_error()), ZUL_SHARED_RECORD);
    EXPECT_STREQ(zul_error_domain(zul_last_error()), "zul.memory");
    EXPECT_STREQ(zul_error_message(zul_last_error()), "memory size overflow");

    // Code 0 means no error, so raising it empties the slot; a code beyond the table, such as 99,
    // is itself reported as an invalid argument.
    zul_raise_code(0);
    EXPECT_EQ(zul_last_error(), nullptr);
    zul_raise_code(99);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
}

TEST_F(Errors, RaisingAStaticRecordTwiceChangesNoCount) {
    zul_raise_invalid_argument();
    zul_error *first = zul_last_error();
    zul_raise_invalid_argument();
    EXPECT_EQ(zul_last_error(), first);
    EXPECT_EQ(first->refcount, 0x7fffffff);
    // A static record is handed back although its count is at the limit. An ordinary record with
    // the same count is refused, as RetainRefusesDeadAndSaturatedCounts shows, so the static flag
    // makes the difference.
    EXPECT_EQ(zul_error_retain(first), first);
    zul_error_release(first);
    EXPECT_EQ(first->refcount, 0x7fffffff);
}

TEST_F(Errors, CreateCopiesEveryTextIntoTheRecord) {
    // A writable array rather than a literal, so that the source can be overwritten once the
    // record exists.
    char message[] = "transient";
    zul_error_info i = info(ZUL_NOT_FOUND, message);
    zul_error_origin origin{sp("file.cpp"), 12, 3};
    zul_error *e = zul_error_create_at(&i, &origin);
    ASSERT_NE(e, nullptr);
    std::memset(message, 'x', std::strlen(message)); // the record kept its own copy
    EXPECT_EQ(e->refcount, 1);
    EXPECT_EQ(zul_error_code(e), ZUL_NOT_FOUND);
    EXPECT_EQ(zul_error_reason(e), 7u);
    EXPECT_EQ(zul_error_native(e), 5u);
    EXPECT_STREQ(zul_error_message(e), "transient");
    EXPECT_STREQ(zul_error_detail(e), "offset=1");
    EXPECT_STREQ(zul_error_origin_text(e), "file.cpp");
    EXPECT_EQ(zul_error_origin_first(e), 12);
    EXPECT_EQ(zul_error_origin_second(e), 3);
    zul_span m = zul_error_message_span(e);
    // The length leaves out the terminator, which still follows the text: "transient" has 9
    // characters and data[9] is the NUL.
    EXPECT_EQ(m.len, 9u);
    EXPECT_EQ(m.data[m.len], '\0');
    zul_error_release(e);
}

TEST_F(Errors, EmptyAndNullTextsReadAsEmptyStrings) {
    // Only the code is set, so every text is a null pointer and there is no origin; readers must
    // still return a string that can be used without a check.
    zul_error_cinfo c{};
    c.code = ZUL_INVALID_VALUE;
    zul_error *e = zul_error_create_c(&c);
    ASSERT_NE(e, nullptr);
    for (const char *t : {zul_error_domain(e), zul_error_operation(e), zul_error_message(e), zul_error_detail(e),
                          zul_error_origin_text(e)}) {
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, "");
    }
    zul_error_release(e);
    // Readers accept null.
    EXPECT_EQ(zul_error_code(nullptr), 0u);
    EXPECT_STREQ(zul_error_message(nullptr), "");
    EXPECT_EQ(zul_error_message_span(nullptr).len, 0u);
    EXPECT_EQ(zul_error_cause(nullptr), nullptr);
}

TEST_F(Errors, CreateRefusesBadDescriptors) {
    struct Case {
        const char *what;
        zul_error_info info;
        const zul_error_origin *origin;
        zul_code expected;
    };
    zul_error_info bad_span = info(ZUL_INVALID_VALUE);
    // A null text is refused only because its length is 3; with length 0 it counts as empty.
    bad_span.detail = zul_span{nullptr, 3};
    zul_error_info huge = info(ZUL_INVALID_VALUE);
    // The domain, operation and detail add 18 bytes to SIZE_MAX - 8, so the total wraps. The
    // refusal must come before copying, since the text behind the span is one character long.
    huge.message = zul_span{"x", SIZE_MAX - 8};
    const zul_error_origin negative{sp(""), -1, 0};
    // 0 and 18 are the nearest codes on either side of the valid range 1 to 17.
    const Case cases[] = {
        {"code 0", info(0), nullptr, ZUL_INVALID_ARGUMENT},
        {"code 18", info(18), nullptr, ZUL_INVALID_ARGUMENT},
        {"null text with length", bad_span, nullptr, ZUL_INVALID_ARGUMENT},
        {"negative origin", info(ZUL_INVALID_VALUE), &negative, ZUL_INVALID_ARGUMENT},
        {"size overflow", huge, nullptr, ZUL_OUT_OF_RANGE},
    };
    for (const Case &c : cases) {
        // Empties the slot so that an error left by the previous case cannot satisfy this one.
        zul_clear_error();
        EXPECT_EQ(zul_error_create_at(&c.info, c.origin), nullptr) << c.what;
        EXPECT_EQ(zul_error_code(zul_last_error()), c.expected) << c.what;
    }
    zul_clear_error();
    EXPECT_EQ(zul_error_create(nullptr), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
}

TEST_F(Errors, ReleasingTheHeadOfAChainFreesTheWholeChain) {
    zul_error *a = zul_error_new(ZUL_NOT_FOUND, "zul.test", 1, "a");
    // The new record adds its own reference to the cause, so a stands at 2 here and at 1 after the
    // caller's release. The caller must still release what it created.
    zul_error *b = zul_error_new_caused(a, ZUL_INVALID_VALUE, "zul.test", 2, "b");
    zul_error_release(a); // now held only by b
    zul_error *c = zul_error_new_caused(b, ZUL_IO_FAILED, "zul.other", 3, "c");
    zul_error_release(b);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(zul_error_find_code(c, ZUL_NOT_FOUND), a);
    EXPECT_EQ(zul_error_find(c, "zul.test", 2), b);
    // Domain and reason must match on the same record: reason 3 is in the chain, but under
    // "zul.other". A null domain matches nothing.
    EXPECT_EQ(zul_error_find(c, "zul.test", 3), nullptr);
    EXPECT_EQ(zul_error_find(c, nullptr, 3), nullptr);
    // The search begins with the record it is given, not with its cause.
    EXPECT_EQ(zul_error_find(c, "zul.other", 3), c);
    zul_error_release(c); // AddressSanitizer reports a leak if any of the three survives
}

TEST_F(Errors, RetainRefusesDeadAndSaturatedCounts) {
    zul_error *e = zul_error_new(ZUL_NOT_FOUND, "zul.test", 1, "e");
    // Written straight into the record to reach the limit without two thousand million retains.
    // One more reference would overflow the count, so retain returns null and leaves it alone.
    e->refcount = 0x7fffffff;
    EXPECT_EQ(zul_error_retain(e), nullptr);
    EXPECT_EQ(e->refcount, 0x7fffffff);
    // Back to the true count, so that the two releases below, one for the creation and one for the
    // retain, free the record.
    e->refcount = 1;
    EXPECT_EQ(zul_error_retain(e), e);
    EXPECT_EQ(e->refcount, 2);
    zul_error_release(e);
    zul_error_release(e);
    EXPECT_EQ(zul_error_retain(nullptr), nullptr);
    zul_error_release(nullptr);
}

TEST_F(Errors, LastErrorOwnershipMoves) {
    zul_error *e = zul_error_new(ZUL_NOT_FOUND, "zul.test", 1, "e");
    zul_set_error(e); // the slot now owns the creator's reference
    EXPECT_EQ(zul_last_error(), e);
    EXPECT_EQ(e->refcount, 1);

    zul_error *kept = zul_error_new(ZUL_INVALID_VALUE, "zul.test", 3, "kept");
    zul_reraise(kept); // the caller keeps its reference; the slot adds one
    EXPECT_EQ(kept->refcount, 2);
    EXPECT_EQ(zul_last_error(), kept); // e was released by the slot
    // Gives up the caller's reference; the slot's keeps the record alive until it is taken.
    zul_error_release(kept);

    // Moves the slot's reference to the caller: the count stays at 1 and the slot is left empty.
    zul_error *taken = zul_error_take();
    EXPECT_EQ(taken, kept);
    EXPECT_EQ(taken->refcount, 1);
    EXPECT_EQ(zul_last_error(), nullptr);

    zul_error *other = zul_error_new(ZUL_IO_FAILED, "zul.test", 2, "other");
    // A swap moves references both ways: the slot takes over the one passed in and the caller
    // receives the one returned. That is why other, once swapped out, is released by hand, while
    // taken is left to zul_clear_error.
    EXPECT_EQ(zul_error_swap(other), nullptr);
    EXPECT_EQ(zul_error_swap(taken), other);
    EXPECT_EQ(zul_last_error(), taken);
    zul_error_release(other);
    zul_clear_error();
}

TEST_F(Errors, RedirectCellReceivesTheLastError) {
    zul_error *cell = nullptr;
    // Returns the cell that was in use before, and null stands for the thread's own slot. While
    // the redirection lasts, raising and reading both go through cell.
    EXPECT_EQ(zul_error_redirect(&cell), nullptr);
    zul_raise_timeout();
    EXPECT_EQ(zul_error_code(cell), ZUL_TIMED_OUT);
    EXPECT_EQ(zul_last_error(), cell);
    // Must happen before the test returns, because cell is a local variable and later errors would
    // be written to a dead address.
    EXPECT_EQ(zul_error_redirect(nullptr), &cell);
    EXPECT_EQ(zul_last_error(), nullptr); // the thread's own slot was untouched
    EXPECT_EQ(zul_error_code(cell), ZUL_TIMED_OUT);
}

TEST_F(Errors, RaiseFormsFillTheRecord) {
    // No code is passed: native code 5 is mapped to ZUL_ACCESS_DENIED, the row {5, 10} in the
    // mapping test below.
    zul_raise_native("zul.file", 4, "open", 5, "cannot open file");
    const zul_error *e = zul_last_error();
    EXPECT_EQ(zul_error_code(e), ZUL_ACCESS_DENIED);
    EXPECT_EQ(zul_error_native(e), 5u);
    EXPECT_STREQ(zul_error_operation(e), "open");

    zul_raise_new(ZUL_INVALID_VALUE, "zul.test", 9, "bad");
    EXPECT_EQ(zul_error_reason(zul_last_error()), 9u);
    // This form takes no operation, which then reads as an empty string.
    EXPECT_STREQ(zul_error_operation(zul_last_error()), "");
}

TEST_F(Errors, WrappingTakesTheCauseAndItsCode) {
    // With the slot empty there is nothing to wrap, so the code passed in stands.
    zul_raise_wrapped(ZUL_INVALID_VALUE, "zul.json", 1, "parse", "no cause");
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_VALUE);
    EXPECT_EQ(zul_error_cause(zul_last_error()), nullptr);

    zul_raise_native("zul.file", 2, "read", 2, "file not found");
    zul_error *file_error = zul_last_error();
    zul_raise_wrapped(ZUL_INVALID_VALUE, "zul.json", 3, "parse", "cannot read input");
    const zul_error *wrapped = zul_last_error();
    // The cause's code wins over the ZUL_INVALID_VALUE passed in: native code 2 had been mapped to
    // ZUL_NOT_FOUND, and wrapping keeps that visible to the caller.
    EXPECT_EQ(zul_error_code(wrapped), ZUL_NOT_FOUND);
    EXPECT_EQ(zul_error_cause(wrapped), file_error);
    EXPECT_EQ(file_error->refcount, 1); // held by the wrapper only
}

// What the hook records. The pointer in seen is borrowed: the hook takes no reference, so it is
// good only while the slot holds the record.
struct HookLog {
    int calls = 0;
    zul_error *seen = nullptr;
    bool raise_inside = false;
};

void hook(zul_error *e, void *context) {
    auto *log = static_cast<HookLog *>(context);
    ++log->calls;
    log->seen = e;
    // Raises from within the hook on purpose. If this error reached the hook too, the calls would
    // nest without end; if it stayed in the slot, it would hide the one being reported.
    if (log->raise_inside) zul_raise_new(ZUL_INVARIANT, "zul.test", 1, "raised by the hook");
}

TEST_F(Errors, HookSeesEveryErrorAndCannotReplaceIt) {
    HookLog log;
    log.raise_inside = true;
    zul_set_error_hook(hook, &log);
    zul_raise_new(ZUL_NOT_FOUND, "zul.test", 1, "first");
    // The hook holds a pointer to log, a local variable, so it is removed before the test ends.
    zul_set_error_hook(nullptr, nullptr);
    EXPECT_EQ(log.calls, 1);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "first");
    EXPECT_EQ(log.seen, zul_last_error());
    // Showing the record to the hook leaves no extra reference behind; the slot is the sole
    // holder.
    EXPECT_EQ(zul_last_error()->refcount, 1);

    zul_clear_error(); // a cleared error is not shown to the hook
    zul_set_error_hook(hook, &log);
    zul_clear_error();
    zul_set_error_hook(nullptr, nullptr);
    EXPECT_EQ(log.calls, 1);
}

TEST(NativeMapping, TableAndDefault) {
    // Native codes on the left, zul_code values on the right. The last two, 4 and 0xffffffff,
    // check the default, 7 (ZUL_IO_FAILED); native code 0 gives 7 as well and is not taken as
    // success.
    const std::pair<uint32_t, zul_code> cases[] = {
        {0, 7},   {1, 7},    {2, 8},    {3, 8},    {5, 10},    {8, 6},     {14, 6},    {15, 8},  {19, 10},
        {32, 11}, {33, 11},  {50, 16},  {80, 9},   {87, 1},    {120, 16},  {123, 1},   {160, 1}, {170, 11},
        {183, 9}, {258, 12}, {995, 13}, {997, 11}, {1237, 11}, {1314, 10}, {1460, 12}, {4, 7},   {0xffffffffu, 7},
    };
    for (auto [native, code] : cases) EXPECT_EQ(zul_native_to_code(native), code) << native;
}

// A Cause line says why a system call failed: the message, then the native
// code and the system's own text for it, from the first record on the cause
// chain that has a native code.
TEST(ErrorDescribe, TheSystemsReasonFollowsTheMessage) {
    // Copies the text and frees the original, so the checks can compare strings without owning
    // memory. A null result becomes "<null>", which differs from the empty text expected for a
    // null record.
    auto described = [](const zul_error *e) {
        char *text = zul_error_describe(e);
        std::string out = text ? text : "<null>";
        zul_free(text);
        return out;
    };
    EXPECT_EQ(described(nullptr), "");
    zul_raise_timeout();
    EXPECT_EQ(described(zul_last_error()), "operation timed out") << "no system call, no reason";

    zul_raise_native("zul.test", 1, "spawn", 5, "process could not be started");
    const std::string denied = described(zul_last_error());
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(denied.rfind("process could not be started (Windows error 5", 0), 0u) << denied;
    EXPECT_EQ(denied.back(), ')');
    zul_raise_wrapped(ZUL_IO_FAILED, "zul.test", 2, "run", "command could not run");
    // "process could not be started" has 28 characters, so the rest is the bracketed reason. The
    // wrapper has no native code of its own and borrows the reason from its cause.
    EXPECT_EQ(described(zul_last_error()), "command could not run" + denied.substr(28)) << "the cause's reason";

    char *plain = zul_native_describe(5);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ("process could not be started (" + std::string(plain) + ")", denied);
    zul_free(plain);
#if defined(_WIN32)
    // The system's own text, in English where it has one; under wine these.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
        EXPECT_EQ(denied, "process could not be started (Windows error 5: Access denied.)");
        char *sharing = zul_native_describe(32);
        EXPECT_STREQ(sharing, "Windows error 32: Sharing violation.");
        zul_free(sharing);
    } else {
        // Elsewhere the wording belongs to the system, so only the code and the colon before the
        // text are checked.
        EXPECT_NE(denied.find("(Windows error 5: "), std::string::npos) << denied;
    }
#else
    EXPECT_EQ(denied, "process could not be started (Windows error 5)") << "no texts for Windows codes here";
#endif
    char *unknown = zul_native_describe(0xfffffff0u);
    // 0xfffffff0 is printed as an unsigned number, not as -16, and no colon follows when there is
    // no text.
    EXPECT_STREQ(unknown, "Windows error 4294967280") << "a code without a text";
    zul_free(unknown);
    // This test runs without the fixture, so it empties the slot itself.
    zul_clear_error();
}

} // namespace
