#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zul_test {

std::string describe_last_error() {
    const zul_error *e = zul_last_error();
    if (!e) return "(no error)";
    return std::to_string(zul_error_code(e)) + " " + zul_error_domain(e) + "/" + zul_error_operation(e) + ": " +
           zul_error_message(e);
}

std::vector<std::string> member_names(const zul_value *object) {
    std::vector<std::string> out;
    zul_object_visit(
        object,
        [](zul_span name, zul_value *, void *c) {
            static_cast<std::vector<std::string> *>(c)->emplace_back(name.data, name.len);
            return true;
        },
        &out);
    return out;
}

std::string testdata_path(const std::string &name) {
    const char *dir = std::getenv("ZUL_TESTDATA_DIR");
    return std::string(dir && *dir ? dir : ZUL_TESTDATA_DIR) + "/" + name;
}

void expect_last_error(const char *domain, zul_code code, uint32_t reason, const char *operation, const char *message) {
    const zul_error *e = zul_last_error();
    ASSERT_NE(e, nullptr) << "no last error; expected: " << message;
    EXPECT_STREQ(zul_error_domain(e), domain);
    EXPECT_EQ(zul_error_code(e), code);
    EXPECT_EQ(zul_error_reason(e), reason);
    EXPECT_STREQ(zul_error_operation(e), operation);
    EXPECT_STREQ(zul_error_message(e), message);
}

} // namespace zul_test
