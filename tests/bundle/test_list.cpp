// Reads tests.json with the runtime's own reader.
#include "test_list.h"

#include <memory>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/value.h>

namespace kiv_bundle {

namespace {

// Lets unique_ptr free the parsed document on every return path of read_test_list.
struct DocFree {
    void operator()(zul_value *root) const { zul_doc_free(root); }
};

zul_span name_of(const char *name) { return zul_span_from_cstr(name); }

// A missing member is no error: it returns true and leaves *out at its default. False means that
// the member is there but is not a string. The text is copied, since the document is freed before
// the list is used. texts and number treat a missing member the same way.
bool text(const zul_value *object, const char *name, std::string *out) {
    const zul_value *v = zul_value_get(object, name_of(name));
    if (!v) return true;
    zul_span s{};
    if (!zul_value_string(v, &s)) return false;
    out->assign(s.data, s.len);
    return true;
}

bool texts(const zul_value *object, const char *name, std::vector<std::string> *out) {
    const zul_value *v = zul_value_get(object, name_of(name));
    if (!v) return true;
    if (zul_value_kind_of(v) != ZUL_KIND_ARRAY) return false;
    // One element that is not a string fails the whole list, though the elements before it have
    // already been added to *out.
    for (uint64_t i = 0; i < zul_value_count(v); ++i) {
        zul_span s{};
        if (!zul_value_string(zul_value_at(v, i), &s)) return false;
        out->emplace_back(s.data, s.len);
    }
    return true;
}

bool number(const zul_value *object, const char *name, double *out) {
    const zul_value *v = zul_value_get(object, name_of(name));
    if (!v) return true;
    int64_t whole = 0;
    // An integer is tried first and then a floating-point value, so both 60 and 1.5 are accepted
    // as a timeout.
    if (zul_value_int(v, &whole)) {
        *out = static_cast<double>(whole);
        return true;
    }
    return zul_value_float(v, out);
}

bool read_test(const zul_value *t, TestEntry *e) {
    double code = -1;
    // Presence is remembered separately, so that skip_code stays unset when the member is missing;
    // judge can then tell "no skip code" from a skip code of 0.
    const bool has_code = zul_value_get(t, name_of("skip_code")) != nullptr;
    // The chain stops at the first member of the wrong kind. The name is read first, so that the
    // caller's message can usually give it.
    const bool ok = text(t, "name", &e->name) && text(t, "program", &e->program) && texts(t, "args", &e->args) &&
                    text(t, "directory", &e->directory) && texts(t, "labels", &e->labels) &&
                    texts(t, "locks", &e->locks) && number(t, "timeout", &e->timeout) && texts(t, "skip", &e->skip) &&
                    texts(t, "pass", &e->pass) && texts(t, "fail", &e->fail) && number(t, "skip_code", &code) &&
                    texts(t, "environment", &e->environment);
    if (has_code) e->skip_code = static_cast<long long>(code);
    e->will_fail = zul_value_is_true(zul_value_get(t, name_of("will_fail")));
    e->serial = zul_value_is_true(zul_value_get(t, name_of("serial")));
    // Only the name and the program are required; all else may be missing.
    return ok && !e->name.empty() && !e->program.empty();
}

} // namespace

// On false, *why says what is wrong, and *list may already hold the entries read before the bad
// one, so the caller must not use it.
bool read_test_list(const std::string &bytes, TestList *list, std::string *why) {
    std::unique_ptr<zul_value, DocFree> root(zul_doc_parse_default(zul_span{bytes.data(), bytes.size()}));
    if (!root) {
        *why = std::string("tests.json does not parse: ") + zul_error_message(zul_last_error());
        return false;
    }
    if (!number(root.get(), "timeout", &list->timeout)) {
        *why = "tests.json: \"timeout\" is not a number";
        return false;
    }
    const zul_value *stages = zul_value_get(root.get(), name_of("stages"));
    // A document without "stages" is accepted and gives none, whereas "tests" must be there and be
    // an array.
    for (uint64_t i = 0; stages && i < zul_value_count(stages); ++i) {
        Stage s;
        const zul_value *v = zul_value_at(stages, i);
        // A stage needs only a name. Empty labels select tests of any label, and empty programs
        // leave KIV_TEST_PROGRAMS unset unless --programs is given.
        if (!text(v, "name", &s.name) || !text(v, "labels", &s.labels) || !text(v, "programs", &s.programs) ||
            s.name.empty()) {
            *why = "tests.json: stage " + std::to_string(i) + " is not a stage";
            return false;
        }
        list->stages.push_back(std::move(s));
    }
    const zul_value *tests = zul_value_get(root.get(), name_of("tests"));
    if (!tests || zul_value_kind_of(tests) != ZUL_KIND_ARRAY) {
        *why = "tests.json has no \"tests\"";
        return false;
    }
    // Elements count from 0 in the message, so "test 0" is the first of the array.
    for (uint64_t i = 0; i < zul_value_count(tests); ++i) {
        TestEntry e;
        if (!read_test(zul_value_at(tests, i), &e)) {
            *why = "tests.json: test " + std::to_string(i) + " (" + e.name + ") is not a test";
            return false;
        }
        list->tests.push_back(std::move(e));
    }
    return true;
}

} // namespace kiv_bundle
