#include "test_support.h"

namespace zul_test {

std::string describe_last_error() {
    const zul_error *e = zul_last_error();
    if (!e) return "(no error)";
    return std::to_string(zul_error_code(e)) + " " + zul_error_domain(e) + "/" + zul_error_operation(e) + ": " +
           zul_error_message(e);
}

} // namespace zul_test
