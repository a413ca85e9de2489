// The Windows launch of a child, shared by its steps: the record of what one
// launch makes, the helpers the steps share, and the steps in the order the
// launch (process_spawn_win.cpp) takes them.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <zul/memory.h>
#include <zul/process.h>
#include <zul/unicode.h>

#include "core/internal.h"
#include "process_internal.h"
#include "process_win.h"

namespace zul::detail {

// Owned UTF-16 text, as the Windows calls take it.
using Wide = zul::Owned<wchar_t>;

using DeleteAttrList = VOID(WINAPI *)(LPPROC_THREAD_ATTRIBUTE_LIST);

// Everything one launch makes; the destructor is the clean-up that leaves
// nothing behind on any path.
struct Launch {
    HANDLE child[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    HANDLE parent[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    HANDLE list[3] = {};
    DWORD list_count = 0;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    DeleteAttrList delete_list = nullptr;
    Wide program, line, workdir, environment;
    size_t first_units = 0; // the line's first word, in units
    HANDLE job = nullptr;
    PROCESS_INFORMATION pi{};

    Launch() = default;
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;
    ~Launch() {
        if (attributes) {
            if (delete_list) delete_list(attributes);
            zul_free(attributes);
        }
        if (pi.hThread) CloseHandle(pi.hThread);
        if (pi.hProcess) CloseHandle(pi.hProcess);
        if (job) CloseHandle(job);
        for (int i = 0; i < 3; ++i) {
            // Output and error may share one handle.
            if (child[i] != INVALID_HANDLE_VALUE && (i != 2 || child[2] != child[1])) CloseHandle(child[i]);
            if (parent[i] != INVALID_HANDLE_VALUE) CloseHandle(parent[i]);
        }
    }
};

// The steps, each false with the error raised.

// Standard streams and the inheritance list that holds exactly them
// (process_streams_win.cpp).
bool prepare_stream(Launch &launch, int i, zul_stdio_mode mode, void *handle);
// The parent's own stream i for the child (ZUL_STDIO_INHERIT).
bool inherit_stream(Launch &launch, int i);
bool build_handle_list(Launch &launch, STARTUPINFOEXW &si);

// The program file to start (process_search_win.cpp); the program of a
// configuration that gives it as a path.
bool resolve_program(Launch &launch, const zul_process_config *config);
bool program_at_path(Launch &launch, const zul_process_config *config);

// The UTF-16 command line (process_command_line_win.cpp).
bool build_command_line(Launch &launch, const zul_process_config *config);

// The environment block (process_environment_win.cpp).
bool build_environment(Launch &launch, const zul_process_config *config);

} // namespace zul::detail
