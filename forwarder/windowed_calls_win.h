// The windowed forwarder's calls into user32, which it loads from the system
// directory when first needed (a session without a window station may have
// none), and which tests replace.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kiv {

// Null where the library or the call is missing.
struct WindowCalls {
    decltype(&MessageBoxW) message_box = nullptr;
    decltype(&RegisterClassW) register_class = nullptr;
    decltype(&CreateWindowExW) create_window = nullptr;
    decltype(&GetMessageW) get_message = nullptr;
    decltype(&DispatchMessageW) dispatch_message = nullptr;
    decltype(&DefWindowProcW) default_procedure = nullptr;
    decltype(&GetProcessWindowStation) window_station = nullptr;
    decltype(&GetUserObjectInformationW) object_information = nullptr;
};

// Puts the calls in place of user32's (null: user32's again) and returns
// those it replaced.
WindowCalls set_window_calls(const WindowCalls *calls);

} // namespace kiv
