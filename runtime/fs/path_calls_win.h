// The Windows calls of the path module that tests replace: what the running
// module's path is (wine always answers with the ordinary long form, whatever
// path started the program), its long form, and the open that resolves a
// physical path (to fail it with a chosen code, or to see which paths were
// asked for). Tests swap the table and put the old one back.
#pragma once

#include <windows.h>

namespace zul::detail {

struct PathCalls {
    DWORD(WINAPI *module_file_name)(HMODULE module, LPWSTR buffer, DWORD size);
    DWORD(WINAPI *long_path_name)(LPCWSTR path, LPWSTR buffer, DWORD size);
    HANDLE(WINAPI *create_file)
    (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
     HANDLE template_file);
};

PathCalls path_set_calls(const PathCalls &calls);

} // namespace zul::detail
