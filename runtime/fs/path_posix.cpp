// Outside Windows the path operations that ask the system check their
// arguments and report that they are not available, so that programs using
// them link and fail cleanly; the lexical operations work everywhere.
#include <zul/errors.h>
#include <zul/path.h>

#include "fs/path_internal.h"

namespace {

using zul::detail::path::raise;

char *unsupported(const char *operation) {
    raise(ZUL_UNSUPPORTED, ZUL_PATH_R_SYSTEM, operation,
          "path operations that ask the system are not available on this platform");
    return nullptr;
}

bool refused(const char *path) {
    if (path) return false;
    zul_raise_invalid_argument();
    return true;
}

} // namespace

extern "C" {

char *zul_path_executable(void) { return unsupported("executable"); }
char *zul_path_app_dir(void) { return unsupported("app-dir"); }
char *zul_path_cwd(void) { return unsupported("cwd"); }
bool zul_path_set_cwd(const char *path) { return !refused(path) && unsupported("set-cwd"); }
char *zul_path_home(void) { return unsupported("home"); }
char *zul_path_temp(void) { return unsupported("temp"); }
char *zul_path_absolute(const char *path) { return refused(path) ? nullptr : unsupported("absolute"); }
char *zul_path_long(const char *path) { return refused(path) ? nullptr : unsupported("long"); }
char *zul_path_real(const char *path) { return refused(path) ? nullptr : unsupported("real"); }
char *zul_path_real_open(const char *path, zul_file **file) {
    if (file) *file = nullptr;
    return refused(path) ? nullptr : unsupported("real");
}
char *zul_path_relative(const char *base, const char *target) {
    return refused(base) || refused(target) ? nullptr : unsupported("relative");
}

} // extern "C"
