// Environment variables: absent against empty, name and value checks, UTF-8
// round trips, and the size-then-read loop under a changing variable.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <zul/env.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/unicode.h>

#include "os/env_internal.h"
#include "os/sys.h"
#include "test_support.h"

namespace {

// Sets, reads and removes real variables first, then repeats the reads against a fake system whose
// variable changes between two calls. A lookup has three outcomes that the tests keep apart: false
// for a failure, true with null text for an absent variable, and true with a string, possibly
// empty, for a present one. Returned text belongs to the caller, and Owned frees it even when an
// assertion leaves the test early. WithFake swaps the shared call table for the length of a block,
// so the fake must not be used outside one.
struct Owned {
    char *text = nullptr;
    ~Owned() { zul_free(text); }
};

void expect_env_error(zul_code code, uint32_t reason, const char *operation, const char *message) {
    zul_test::expect_last_error("zul.environment", code, reason, operation, message);
}

TEST(Env, SetLookupRemove) {
    zul_test::CleanError clean;
    ASSERT_TRUE(zul_env_set("ZUL_TEST_VAR", "hello \xF0\x9F\x98\x80 world"));
    Owned v;
    ASSERT_TRUE(zul_env_lookup("ZUL_TEST_VAR", &v.text));
    EXPECT_STREQ(v.text, "hello \xF0\x9F\x98\x80 world");

    // Setting an empty string must store an empty variable and not remove it.
    ASSERT_TRUE(zul_env_set("ZUL_TEST_VAR", ""));
    // Each result gets its own Owned: a second lookup into v would overwrite the one pointer to
    // the first string.
    Owned empty;
    ASSERT_TRUE(zul_env_lookup("ZUL_TEST_VAR", &empty.text));
    ASSERT_NE(empty.text, nullptr);
    EXPECT_STREQ(empty.text, "");
    Owned got{zul_env_get("ZUL_TEST_VAR")};
    ASSERT_NE(got.text, nullptr);
    EXPECT_STREQ(got.text, "");

    ASSERT_TRUE(zul_env_remove("ZUL_TEST_VAR"));
    Owned gone;
    // Absence is a successful answer, so the return value is true and the null text carries the
    // news.
    ASSERT_TRUE(zul_env_lookup("ZUL_TEST_VAR", &gone.text));
    EXPECT_EQ(gone.text, nullptr);
    EXPECT_EQ(zul_env_get("ZUL_TEST_VAR"), nullptr);
    EXPECT_TRUE(zul_env_remove("ZUL_TEST_VAR")) << "removing an absent variable succeeds";
    EXPECT_EQ(zul_last_error(), nullptr) << "absence is never an error";
}

TEST(Env, LongValue) {
    zul_test::CleanError clean;
    // Longer than any first buffer, within the system's 32767-unit limit.
    std::string value(20000, 'x');
    // Every seventh character follows the alphabet (index 0 is a, 7 is h, 14 is o), so a lost or
    // shifted piece of the value shows up in the comparison.
    for (size_t i = 0; i < value.size(); i += 7) value[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(zul_env_set("ZUL_TEST_LONG", value.c_str()));
    Owned v{zul_env_get("ZUL_TEST_LONG")};
    ASSERT_NE(v.text, nullptr);
    // Compared as a bool so that a mismatch prints a length and not 20,000 characters.
    EXPECT_TRUE(v.text == value) << "read back " << std::strlen(v.text) << " bytes";
    zul_env_remove("ZUL_TEST_LONG");
}

TEST(Env, NameAndValueChecks) {
    struct Case {
        const char *name;
        zul_code code;
        const char *message;
    };
    // A null name is an invalid argument while malformed bytes are an invalid value, though both
    // share one message. Drive entries such as =C: fall under the rule against an equals sign.
    const Case cases[] = {
        {nullptr, ZUL_INVALID_ARGUMENT, "environment variable name is not valid UTF-8"},
        {"BAD\xC3", ZUL_INVALID_VALUE, "environment variable name is not valid UTF-8"},
        {"", ZUL_INVALID_ARGUMENT, "environment variable name is empty or contains '='"},
        {"A=B", ZUL_INVALID_ARGUMENT, "environment variable name is empty or contains '='"},
        {"=C:", ZUL_INVALID_ARGUMENT, "environment variable name is empty or contains '='"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        zul_test::CleanError clean;
        Owned v;
        EXPECT_FALSE(zul_env_lookup(c.name, &v.text));
        EXPECT_EQ(v.text, nullptr);
        expect_env_error(c.code, ZUL_ENV_NAME, "name", c.message);
        // Set and remove must refuse the name just as lookup does. Each error is checked before
        // the next call can replace it.
        EXPECT_FALSE(zul_env_set(c.name, "v"));
        expect_env_error(c.code, ZUL_ENV_NAME, "name", c.message);
        EXPECT_FALSE(zul_env_remove(c.name));
        expect_env_error(c.code, ZUL_ENV_NAME, "name", c.message);
    }
    zul_test::CleanError clean;
    EXPECT_FALSE(zul_env_lookup("X", nullptr));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);

    EXPECT_FALSE(zul_env_set("ZUL_TEST_VAR", nullptr));
    expect_env_error(ZUL_INVALID_ARGUMENT, ZUL_ENV_VALUE, "value", "environment variable value is not valid UTF-8");
    // These three bytes would decode to U+D800, which UTF-8 does not allow.
    EXPECT_FALSE(zul_env_set("ZUL_TEST_VAR", "\xED\xA0\x80")); // an encoded surrogate
    expect_env_error(ZUL_INVALID_VALUE, ZUL_ENV_VALUE, "value", "environment variable value is not valid UTF-8");
    // Relies on the variable being absent beforehand; SetLookupRemove removes the one it creates.
    EXPECT_EQ(zul_env_get("ZUL_TEST_VAR"), nullptr) << "a refused set changes nothing";
}

// A stale, unrelated error in the slot must not become the cause or lend its
// code to a refusal of invalid text.
TEST(Env, InvalidTextIgnoresAStaleError) {
    zul_test::CleanError clean;
    zul_raise_code(ZUL_NOT_FOUND);
    EXPECT_FALSE(zul_env_set("ZUL\xFF", "v"));
    expect_env_error(ZUL_INVALID_VALUE, ZUL_ENV_NAME, "name", "environment variable name is not valid UTF-8");
    EXPECT_EQ(zul_error_cause(zul_last_error()), nullptr);
    // Raised again because the refusal above has replaced the first stale error in the slot.
    zul_raise_code(ZUL_NOT_FOUND);
    EXPECT_FALSE(zul_env_set("ZUL_TEST_VAR", "\x80"));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_VALUE);
    EXPECT_EQ(zul_error_cause(zul_last_error()), nullptr);
}

// A fake environment whose one variable grows, empties or vanishes between the
// size query and the read, to drive every branch of the read loop.
struct Fake {
    // Static state, since the call table takes plain functions that carry no object. WithFake
    // resets all of it, so one block cannot affect the next.
    static inline std::u16string value;
    static inline int calls = 0;
    static inline int grow_times = 0;        // how many reads find it longer than asked
    static inline uint32_t later_native = 0; // 0: none; else the read finds nothing with this code
    // Makes later reads return 0 with native code 0, which is how an empty value is told from a
    // failure.
    static inline bool later_empty = false;

    // Answers as the Windows call does: a buffer that is too small gets the needed size with the
    // terminator, a sufficient one gets the length without it. For "start" that is 6 or 5.
    static uint32_t get(const uint16_t *, uint16_t *buffer, uint32_t size) {
        ++calls;
        // The first call is the size query and sees the variable unchanged; changes begin with the
        // second.
        if (calls > 1) {
            if (later_native || later_empty) {
                zul::detail::sys::set_last_native(later_native);
                return 0;
            }
            if (grow_times > 0) {
                // Growing before the size comparison makes a buffer sized from the previous answer
                // six units too short.
                --grow_times;
                value += u"-grown";
            }
        }
        const auto needed = static_cast<uint32_t>(value.size() + 1);
        if (size < needed) return needed;
        std::memcpy(buffer, value.data(), value.size() * 2);
        buffer[value.size()] = 0;
        return needed - 1;
    }
    static bool set(const uint16_t *, const uint16_t *) {
        // Native code 5 is the system's "access denied", which SystemFailures expects back as
        // ZUL_ACCESS_DENIED.
        zul::detail::sys::set_last_native(5);
        return false;
    }
};

// Installs the fake table on construction and restores the saved one on destruction, also when an
// ASSERT returns from the test in mid-block.
struct WithFake {
    zul::detail::EnvCalls saved;
    WithFake() : saved(zul::detail::env_set_calls({Fake::get, Fake::set})) {
        Fake::calls = 0;
        Fake::grow_times = 0;
        Fake::later_native = 0;
        Fake::later_empty = false;
        Fake::value = u"start";
    }
    ~WithFake() { zul::detail::env_set_calls(saved); }
};

TEST(Env, ReadLoopFollowsAChangingVariable) {
    zul_test::CleanError clean;
    {
        WithFake fake;
        Fake::grow_times = 3;
        Owned v;
        ASSERT_TRUE(zul_env_lookup("X", &v.text));
        EXPECT_STREQ(v.text, "start-grown-grown-grown");
        // The size query answers 6. Three reads then find the value grown and answer 12, 18 and
        // 24, and the fifth call fits.
        EXPECT_EQ(Fake::calls, 5);
    }
    {
        WithFake fake;
        Fake::later_native = 203; // removed meanwhile
        Owned v;
        ASSERT_TRUE(zul_env_lookup("X", &v.text));
        // A variable removed between the calls counts as absent, not as a failed read.
        EXPECT_EQ(v.text, nullptr);
    }
    {
        WithFake fake;
        Fake::later_empty = true; // emptied meanwhile
        Owned v;
        ASSERT_TRUE(zul_env_lookup("X", &v.text));
        ASSERT_NE(v.text, nullptr);
        EXPECT_STREQ(v.text, "");
    }
    EXPECT_EQ(zul_last_error(), nullptr);
}

TEST(Env, SystemFailures) {
    zul_test::CleanError clean;
    {
        WithFake fake;
        Fake::later_native = 8; // not enough memory
        Owned v;
        EXPECT_FALSE(zul_env_lookup("X", &v.text));
        EXPECT_EQ(v.text, nullptr);
        expect_env_error(ZUL_NO_MEMORY, ZUL_ENV_SYSTEM, "lookup", "environment variable read failed");
        EXPECT_EQ(zul_error_native(zul_last_error()), 8u);
    }
    {
        WithFake fake;
        Fake::value = u"bad \xD800 half"; // an unpaired surrogate cannot become UTF-8
        Owned v;
        EXPECT_FALSE(zul_env_lookup("X", &v.text));
        // The code is compared with itself, so this call really checks the domain, reason,
        // operation and message.
        expect_env_error(zul_error_code(zul_last_error()), ZUL_ENV_VALUE, "lookup",
                         "environment variable value conversion failed");
        EXPECT_NE(zul_error_cause(zul_last_error()), nullptr) << "the converter's own error is the cause";
    }
    {
        WithFake fake;
        EXPECT_FALSE(zul_env_set("X", "y"));
        expect_env_error(ZUL_ACCESS_DENIED, ZUL_ENV_SYSTEM, "set", "environment variable update failed");
        // Removal goes through the same set entry of the table, so the fake's refusal reaches it
        // too; the operation and message tell the two apart.
        EXPECT_FALSE(zul_env_remove("X"));
        expect_env_error(ZUL_ACCESS_DENIED, ZUL_ENV_SYSTEM, "remove", "environment variable removal failed");
    }
}

// Every allocation of a lookup fails in turn, for a value longer than any
// first buffer and for an absent variable.
TEST(Env, EachAllocationFailureOfALookupIsReportedAndReleasesAll) {
    zul_test::CleanError clean;
    ASSERT_TRUE(zul_env_set("ZUL_TEST_WALK", std::string(3000, 'w').c_str()));
    for (const char *name : {"ZUL_TEST_WALK", "ZUL_TEST_ABSENT"}) {
        SCOPED_TRACE(name);
        // The lambda is a complete lookup that can be run again for each failing allocation. It
        // frees its result every time and returns whether the lookup succeeded.
        zul_test::walk_allocation_failures([name] {
            char *value = nullptr;
            const bool ok = zul_env_lookup(name, &value);
            zul_free(value);
            return ok;
        });
    }
    EXPECT_TRUE(zul_env_remove("ZUL_TEST_WALK"));
}

} // namespace
