// Document values: static records, strings, insertion-ordered objects with
// their bucket growth, copy on write, the cycle test and the accessors.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/value.h>

#include "test_support.h"

namespace {

// Checks the value API on one thread, looking at both the result and the last error when a call is
// refused. Ownership follows one pattern: creating, copying or retaining a value gives the caller
// a reference, a container takes its own when an item is pushed or set, and lookups only lend a
// pointer. That is why the tests release items and containers separately but never release what
// zul_value_get or zul_value_at returns.
zul_span sp(const char *s) { return zul_span_from_cstr(s); }

using zul_test::member_names;

// GoogleTest builds a new fixture for each test, so clean_ is constructed before the body and
// destroyed after it.
class Value : public ::testing::Test {
    zul_test::CleanError clean_;
};

TEST_F(Value, StaticRecordsNeverChange) {
    for (zul_value *v : {zul_value_null(), zul_value_bool(true), zul_value_bool(false)}) {
        // Each round gives up two references for one taken. An ordinary counted value would be
        // gone after the first, yet the checks below still read these records.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(zul_value_retain(v), v);
            zul_value_release(v);
            zul_doc_free(v);
        }
    }
    EXPECT_EQ(zul_value_kind_of(zul_value_null()), ZUL_KIND_NULL);
    EXPECT_EQ(zul_value_kind_of(zul_value_bool(true)), ZUL_KIND_BOOL);
    EXPECT_TRUE(zul_value_is_true(zul_value_bool(true)));
    // A null pointer has no kind: the answer is -1, and no error is recorded.
    EXPECT_EQ(zul_value_kind_of(nullptr), -1);
    EXPECT_EQ(zul_last_error(), nullptr);
    EXPECT_STREQ(zul_value_kind_name(ZUL_KIND_INT_MAP), "int_map");
    EXPECT_STREQ(zul_value_kind_name(15), "invalid");
    EXPECT_STREQ(zul_value_kind_name(-1), "invalid");
}

TEST_F(Value, StringsKeepEmbeddedZerosAndATerminator) {
    zul_value *v = zul_value_new_string("a\0b", 3);
    zul_span text{};
    ASSERT_TRUE(zul_value_string(v, &text));
    EXPECT_EQ(text.len, 3u);
    // Reads four bytes although len is 3, to see the terminator that lies just past the counted
    // text.
    EXPECT_EQ(std::string(text.data, 4), std::string("a\0b\0", 4));
    // Null is accepted with length 0 and still yields a readable terminator; with length 1 it is
    // refused further down.
    zul_value *empty = zul_value_new_string(nullptr, 0);
    ASSERT_TRUE(zul_value_string(empty, &text));
    EXPECT_EQ(text.len, 0u);
    EXPECT_EQ(text.data[0], '\0');

    zul_value *number = zul_value_new_int(5);
    const zul_span before = text;
    EXPECT_FALSE(zul_value_string(number, &text));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_TYPE_MISMATCH);
    EXPECT_EQ(text.data, before.data) << "the span is left as it was";
    EXPECT_EQ(zul_value_new_string(nullptr, 1), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    // A terminator on top of SIZE_MAX would wrap the size to 0, so the length must be refused
    // before any copying starts.
    EXPECT_EQ(zul_value_new_string("x", SIZE_MAX), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_OUT_OF_RANGE);
    for (zul_value *x : {v, empty, number}) zul_value_release(x);
}

TEST_F(Value, ObjectsKeepInsertionOrderAndReplaceInPlace) {
    zul_value *o = zul_value_new_object();
    zul_value *one = zul_value_new_int(1);
    for (const char *n : {"b", "a", "c"}) ASSERT_TRUE(zul_object_set(o, sp(n), one));
    zul_value *two = zul_value_new_int(2);
    // Replacing keeps the member's place: "a" stays second and the count stays 3.
    ASSERT_TRUE(zul_object_set(o, sp("a"), two));
    EXPECT_EQ(member_names(o), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(zul_value_get(o, sp("a")), two);
    EXPECT_EQ(zul_value_get(o, sp("A")), nullptr) << "names differ in case";
    EXPECT_EQ(zul_last_error(), nullptr) << "an absent member is no error";
    EXPECT_EQ(zul_value_count(o), 3u);

    // Both name lists are checked after the set, since a write through shared storage would show
    // "d" in o as well.
    zul_value *clone = zul_value_copy(o);
    ASSERT_TRUE(zul_object_set(clone, sp("d"), one)); // the clone turns private
    EXPECT_EQ(member_names(clone), (std::vector<std::string>{"b", "a", "c", "d"}));
    EXPECT_EQ(member_names(o), (std::vector<std::string>{"b", "a", "c"}));

    // Names with a NUL inside are found only with the whole span.
    ASSERT_TRUE(zul_object_set(o, zul_span{"x\0y", 3}, one));
    // A comparison that stopped at the NUL would wrongly match here.
    EXPECT_EQ(zul_value_get(o, sp("x")), nullptr);
    EXPECT_EQ(zul_value_get(o, zul_span{"x\0y", 3}), one);
    // A null pointer with length 0 and the non-null "" must count as the same name.
    ASSERT_TRUE(zul_object_set(o, zul_span{nullptr, 0}, two));
    EXPECT_EQ(zul_value_get(o, sp("")), two) << "the empty name is a name";

    for (zul_value *x : {o, clone, one, two}) zul_value_release(x);
}

TEST_F(Value, LookupsSurviveBucketGrowth) {
    zul_value *o = zul_value_new_object();
    zul_value *item = zul_value_new_int(7);
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i) keys.push_back("member-" + std::to_string(i));
    // All inserts come before the first lookup, so early members must still be found after later
    // ones made the buckets grow.
    for (const auto &k : keys) ASSERT_TRUE(zul_object_set(o, zul_span{k.data(), k.size()}, item));
    for (const auto &k : keys) EXPECT_EQ(zul_value_get(o, zul_span{k.data(), k.size()}), item) << k;
    EXPECT_EQ(member_names(o), keys);
    zul_value_release(o);
    zul_value_release(item);
}

TEST_F(Value, ArraysRefuseCyclesAndStayUnchanged) {
    zul_value *outer = zul_value_new_array();
    zul_value *inner = zul_value_new_array();
    ASSERT_TRUE(zul_array_push(outer, inner));
    EXPECT_FALSE(zul_array_push(outer, outer));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_VALUE);
    // outer already holds inner, so this would close a loop whose reference counts could never
    // reach zero.
    EXPECT_FALSE(zul_array_push(inner, outer));
    EXPECT_STREQ(zul_error_message(zul_last_error()), "value is not valid for this operation");
    zul_value *o = zul_value_new_object();
    ASSERT_TRUE(zul_array_push(inner, o));
    // A longer loop, outer to inner to o and back, this time closed through an object member.
    EXPECT_FALSE(zul_object_set(o, sp("loop"), outer));
    // The counts show that the refused calls added nothing: each array still has its one item and
    // o is empty.
    EXPECT_EQ(zul_value_count(outer), 1u);
    EXPECT_EQ(zul_value_count(inner), 1u);
    EXPECT_EQ(zul_value_count(o), 0u);

    EXPECT_EQ(zul_value_at(outer, 0), inner);
    EXPECT_EQ(zul_value_at(outer, 1), nullptr);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "index or range is out of bounds");
    // An index check written as index + 1 <= count would wrap to 0 here and let the index through.
    EXPECT_EQ(zul_value_at(outer, UINT64_MAX), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_OUT_OF_RANGE);
    for (zul_value *x : {o, inner, outer}) zul_value_release(x);
}

TEST_F(Value, AccessorsRefuseWrongKinds) {
    zul_value *array = zul_value_new_array();
    EXPECT_EQ(zul_value_get(array, sp("commands")), nullptr);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "value has an incompatible type");
    zul_value *text = zul_value_new_string("s", 1);
    EXPECT_EQ(zul_value_count(text), 0u);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_TYPE_MISMATCH);
    // Zero is the answer for a wrong kind and for an empty array alike; only the last error tells
    // them apart, so it is cleared first.
    zul_clear_error();
    EXPECT_EQ(zul_value_count(array), 0u);
    EXPECT_EQ(zul_last_error(), nullptr);
    EXPECT_EQ(zul_value_get(nullptr, sp("x")), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    zul_value *o = zul_value_new_object();
    // Null with a nonzero length is refused, unlike the null, zero-length span that serves as the
    // empty name.
    EXPECT_EQ(zul_value_get(o, zul_span{nullptr, 2}), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    EXPECT_FALSE(zul_array_push(o, text));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_TYPE_MISMATCH);
    for (zul_value *x : {array, text, o}) zul_value_release(x);
}

TEST_F(Value, ReleasingTheRootFreesADeepTree) {
    // Deeper than any stack would allow recursion for: destruction is a loop.
    zul_value *root = zul_value_new_array();
    zul_value *at = root;
    for (int i = 0; i < 200000; ++i) {
        zul_value *next = zul_value_new_array();
        ASSERT_TRUE(zul_array_push(at, next));
        zul_value_release(next); // the parent holds it now
        // at is only borrowed from here on, kept alive by the chain of parents up to root.
        at = next;
    }
    // Root's is the one outside reference left, so this call takes down all 200001 arrays, and at
    // must not be used afterwards.
    zul_doc_free(root);
    zul_doc_free(nullptr);
    EXPECT_EQ(zul_last_error(), nullptr);
}

} // namespace
