// The windowed forwarder's front end, for commands that are windowed
// programs: no console handler (it has no console); its diagnostic on
// standard error when a script or build tool gave it one, and in a message
// box otherwise; and a hidden top-level window through which a logoff or
// shutdown reaches it. user32 is loaded only on those paths: importing it
// would cost every run its load.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <utility>

#include <zul/sync.h>

#include "kiv.h"
#include "run.h"
#include "windowed_calls_win.h"

namespace kiv {
namespace {

template <typename Call> void look_up(HMODULE library, const char *name, Call &call) {
    call = reinterpret_cast<Call>(reinterpret_cast<void *>(GetProcAddress(library, name)));
}

// Loaded once, whichever thread asks first (the report or the session
// window), and never written after: a second run in one process shares it.
zul_once g_user32_once{};
WindowCalls g_user32{};

bool load_user32(void *) {
    // From the system directory only, never from beside the forwarder.
    HMODULE library = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) return true; // no calls: a session without a window station
    look_up(library, "MessageBoxW", g_user32.message_box);
    look_up(library, "RegisterClassW", g_user32.register_class);
    look_up(library, "CreateWindowExW", g_user32.create_window);
    look_up(library, "GetMessageW", g_user32.get_message);
    look_up(library, "DispatchMessageW", g_user32.dispatch_message);
    look_up(library, "DefWindowProcW", g_user32.default_procedure);
    look_up(library, "GetProcessWindowStation", g_user32.window_station);
    look_up(library, "GetUserObjectInformationW", g_user32.object_information);
    return true;
}

WindowCalls g_replaced{};
bool g_is_replaced = false;

const WindowCalls &user32() {
    if (g_is_replaced) return g_replaced;
    zul_once_run(&g_user32_once, load_user32, nullptr);
    return g_user32;
}

// A box only where somebody can see it: on the interactive window station.
// A scheduled task that runs whether its user is logged on or not, or a
// service, has a window station nobody sees, where a box would wait for ever.
bool interactive(const WindowCalls &calls) {
    if (!calls.window_station || !calls.object_information) return false;
    HWINSTA station = calls.window_station();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    return station && calls.object_information(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
           (flags.dwFlags & WSF_VISIBLE);
}

int show_message_box(const wchar_t *text, const wchar_t *caption) {
    const WindowCalls &calls = user32();
    if (!interactive(calls) || !calls.message_box) return 0;
    return calls.message_box(nullptr, text, caption, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

MessageBoxCall g_message_box = show_message_box;

// A windowed program has a standard error only when its starter gave it one
// (a redirection, a pipe of a build tool); otherwise the handle is null, or
// one that names nothing.
bool has_standard_error() {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (!err || err == INVALID_HANDLE_VALUE) return false;
    SetLastError(NO_ERROR);
    return GetFileType(err) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

void report_lines(const char *message, const char *detail, const char *cause) {
    if (has_standard_error()) {
        kiv_report(message, detail);
        if (cause[0] != '\0') kiv_report("Cause", cause);
        return;
    }
    // Both lines in one box, without the last line feed.
    char lines[2 * kReportBuffer];
    long len = format_report(lines, message, detail);
    if (cause[0] != '\0') len += format_report(lines + len, "Cause", cause);
    while (len > 0 && lines[len - 1] == '\n') --len;
    wchar_t text[2 * kReportBuffer];
    const int units = MultiByteToWideChar(CP_UTF8, 0, lines, static_cast<int>(len), text, 2 * kReportBuffer - 1);
    text[units > 0 ? units : 0] = L'\0';
    g_message_box(text, L"kiv");
}

// The session-end window. At a logoff or shutdown Windows asks every
// top-level window whether the session may end and then ends the processes;
// a windowless forwarder could be ended before the program it runs has saved
// its work, and the Job would end that program mid-save. So when the
// session is about to end, kill-on-close is lifted: the system then closes
// the program itself, as it closes every program of the session. If the end
// is called off, the Job is armed again. Ending the forwarder by any other
// means still ends the tree.
LRESULT CALLBACK session_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    LRESULT result = 0;
    if (session_message(message, w, &result)) return result;
    return user32().default_procedure(window, message, w, l);
}

DWORD WINAPI session_window(void *) {
    const WindowCalls &u = user32();
    if (!u.register_class || !u.create_window || !u.get_message || !u.dispatch_message || !u.default_procedure)
        return 0;
    WNDCLASSW type{};
    type.lpfnWndProc = session_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = kSessionWindowClass;
    // A second run in one process finds the class registered by the first.
    if (!u.register_class(&type) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return 0;
    // Top-level (a message-only window is not asked about the session's
    // end) and never shown.
    if (!u.create_window(0, kSessionWindowClass, L"kiv", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, type.hInstance,
                         nullptr))
        return 0;
    MSG message;
    while (u.get_message(&message, nullptr, 0, 0) > 0) u.dispatch_message(&message);
    return 0;
}

// Without a window the command still runs as it would alone; only the
// session end cannot reach the forwarder, so nothing here fails the run.
bool watch_session(Run &) {
    if (HANDLE thread =
            CreateThread(nullptr, 64 * 1024, session_window, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr))
        CloseHandle(thread);
    return true;
}

void watch_nothing(zul_process *) {}

} // namespace

bool session_message(unsigned message, uintptr_t w, intptr_t *result) {
    if (message == WM_QUERYENDSESSION) {
        set_job_kill_on_close(false);
        *result = TRUE;
        return true;
    }
    if (message == WM_ENDSESSION) {
        // Called off: armed again, or by the run's wait loop should the
        // system refuse it now.
        if (!w) set_job_kill_on_close(true);
        *result = 0;
        return true;
    }
    return false;
}

const Frontend kWindowed = {report_lines, watch_session, watch_nothing, false};

MessageBoxCall set_message_box(MessageBoxCall call) { return std::exchange(g_message_box, call); }

WindowCalls set_window_calls(const WindowCalls *calls) {
    const WindowCalls before = user32();
    g_is_replaced = calls != nullptr;
    if (calls) g_replaced = *calls;
    return before;
}

} // namespace kiv

extern "C" int kiv_forward_run_windowed(int argc, wchar_t **argv, const wchar_t *command_line) {
    return kiv::forward(argc, argv, command_line, kiv::kWindowed);
}
