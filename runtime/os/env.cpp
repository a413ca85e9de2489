// Environment variables: UTF-8 names and values over the process's UTF-16
// environment, read with the size-then-read loop.
#include <cstring>
#include <utility>

#include <zul/env.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/unicode.h>

#include "core/internal.h"
#include "env_internal.h"
#include "sys.h"

namespace zul::detail {
namespace {

// Serves lookup, setting and removal of variables through the two replaceable calls in g_calls. An
// operation checks its UTF-8 text first and converts it to UTF-16, so the system sees only names
// that passed check_name; system error codes are read straight after the call that set them. A
// lookup tells a missing variable (true with null) from an empty one (true with an empty string)
// and from a failure (false). The caller owns the text it receives.
EnvCalls g_calls{sys::env_get, sys::env_set};

constexpr const char *kDomain = "zul.environment";
constexpr const char *kNameNotUtf8 = "environment variable name is not valid UTF-8";
constexpr const char *kValueNotUtf8 = "environment variable value is not valid UTF-8";

void env_raise(zul_code code, uint32_t reason, const char *operation, const char *message) {
    raise_in(kDomain, code, reason, operation, message);
}

void env_raise_native(uint32_t reason, const char *operation, uint32_t native, const char *message) {
    raise_in(kDomain, zul_native_to_code(native), reason, operation, message, nullptr, native);
}

// A conversion failure wraps the converter's own error as its cause.
void env_raise_wrapped(uint32_t reason, const char *operation, const char *message) {
    zul_raise_wrapped(ZUL_INVALID_VALUE, kDomain, reason, operation, message);
}

using Wide = zul::Owned<uint16_t>;

bool utf8_ok(const char *text) { return zul_utf8_validate(zul_span_from_cstr(text), nullptr); }

// The checks every operation starts with. Invalid UTF-8 is raised as the
// module's own record: the validator raises nothing, so a wrapped error would
// take whatever unrelated error the thread happened to hold as its cause.
bool check_name(const char *name) {
    // Null and bad UTF-8 share a message but not a code: null is ZUL_INVALID_ARGUMENT, bad text is
    // ZUL_INVALID_VALUE.
    if (!name) {
        env_raise(ZUL_INVALID_ARGUMENT, ZUL_ENV_NAME, "name", kNameNotUtf8);
        return false;
    }
    if (!utf8_ok(name)) {
        env_raise(ZUL_INVALID_VALUE, ZUL_ENV_NAME, "name", kNameNotUtf8);
        return false;
    }
    // An '=' separates name from value in the environment block, so "A=B" cannot be a name; "=C:",
    // the form Windows uses for per-drive directories, is refused too.
    if (name[0] == '\0' || std::strchr(name, '=')) {
        env_raise(ZUL_INVALID_ARGUMENT, ZUL_ENV_NAME, "name", "environment variable name is empty or contains '='");
        return false;
    }
    return true;
}

bool convert_name(const char *name, Wide &out) {
    out.reset(zul_utf8_to_utf16_cstr(name, nullptr));
    if (!out.get()) {
        env_raise_wrapped(ZUL_ENV_NAME, "name", "environment variable name conversion failed");
        return false;
    }
    return true;
}

// Gives an empty value its own one-byte block, so that the caller owns it like any other value.
// When the allocation fails, *out keeps the null that the lookup stored.
bool store_empty(char **out) {
    auto *empty = static_cast<char *>(zul_malloc(1));
    if (!empty) return false;
    empty[0] = '\0';
    *out = empty;
    return true;
}

} // namespace

// Nothing here synchronizes the swap, so it belongs where no other thread is using the environment
// functions.
EnvCalls env_set_calls(const EnvCalls &calls) { return std::exchange(g_calls, calls); }

} // namespace zul::detail

using namespace zul::detail;

bool zul_env_lookup(const char *name, char **out) {
    if (!out) {
        zul_raise_invalid_argument();
        return false;
    }
    *out = nullptr;
    Wide wide_name;
    if (!check_name(name) || !convert_name(name, wide_name)) return false;

    // The variable may grow, shrink, empty or vanish between the calls.
    uint32_t native = 0;
    const zul::SizedText<uint16_t> read = zul::read_sized<uint16_t>([&](uint16_t *buffer, uint32_t size) {
        // A result of 0 means either an empty value or a failure, and a success need not touch the
        // last error: without this reset a stale code would make an empty variable look like a
        // failure.
        sys::set_last_native(0);
        const uint32_t got = g_calls.get(wide_name.get(), buffer, size);
        if (got == 0) native = sys::last_native();
        return got;
    });
    if (read.text) {
        char *value = zul_utf16_to_utf8_cstr(read.text.get(), nullptr);
        if (!value) {
            env_raise_wrapped(ZUL_ENV_VALUE, "lookup", "environment variable value conversion failed");
            return false;
        }
        *out = value;
        return true;
    }
    if (!read.failed) return false;
    // A missing variable is an answer, not an error: *out is still null.
    if (native == win::kEnvvarNotFound) return true;
    if (native == 0) return store_empty(out);
    env_raise_native(ZUL_ENV_SYSTEM, "lookup", native,
                     read.sizing ? "environment variable query failed" : "environment variable read failed");
    return false;
}

// Null stands for both a missing variable and a failure; a caller that must tell them apart uses
// zul_env_lookup.
char *zul_env_get(const char *name) {
    char *value = nullptr;
    return zul_env_lookup(name, &value) ? value : nullptr;
}

bool zul_env_set(const char *name, const char *value) {
    if (!check_name(name)) return false;
    // Null must not reach the system call, where it means removal (see zul_env_remove).
    if (!value) {
        env_raise(ZUL_INVALID_ARGUMENT, ZUL_ENV_VALUE, "value", kValueNotUtf8);
        return false;
    }
    if (!utf8_ok(value)) {
        env_raise(ZUL_INVALID_VALUE, ZUL_ENV_VALUE, "value", kValueNotUtf8);
        return false;
    }
    Wide wide_name;
    if (!convert_name(name, wide_name)) return false;
    Wide wide_value{zul_utf8_to_utf16_cstr(value, nullptr)};
    if (!wide_value.get()) {
        env_raise_wrapped(ZUL_ENV_VALUE, "value", "environment variable value conversion failed");
        return false;
    }
    if (!g_calls.set(wide_name.get(), wide_value.get())) {
        env_raise_native(ZUL_ENV_SYSTEM, "set", sys::last_native(), "environment variable update failed");
        return false;
    }
    return true;
}

bool zul_env_remove(const char *name) {
    Wide wide_name;
    if (!check_name(name) || !convert_name(name, wide_name)) return false;
    if (!g_calls.set(wide_name.get(), nullptr)) {
        const uint32_t native = sys::last_native();
        // Removing what is not there succeeds, so the call can be repeated.
        if (native == win::kEnvvarNotFound) return true;
        env_raise_native(ZUL_ENV_SYSTEM, "remove", native, "environment variable removal failed");
        return false;
    }
    return true;
}
