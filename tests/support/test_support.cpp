#include "test_support.h"

#include <cstdlib>

namespace zul_test {

std::string describe_last_error() {
    const zul_error *e = zul_last_error();
    if (!e) return "(no error)";
    return std::to_string(zul_error_code(e)) + " " + zul_error_domain(e) + "/" + zul_error_operation(e) + ": " +
           zul_error_message(e);
}

std::string testdata_path(const std::string &name) {
    const char *dir = std::getenv("ZUL_TESTDATA_DIR");
    return std::string(dir && *dir ? dir : ZUL_TESTDATA_DIR) + "/" + name;
}

} // namespace zul_test
