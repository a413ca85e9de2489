// The user's PATH in the registry, and the broadcast of its change. The
// window message lives in user32, which nothing else of the manager needs:
// it is loaded only when a change is announced.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>

#include <zul/env.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/unicode.h>

#include "reach.h"
#include "user_path.h"

namespace kiv_tools {

namespace {

constexpr const wchar_t *kEnvironmentKey = L"Environment";
constexpr const wchar_t *kPathValue = L"Path";

Problem failed(const char *what, LONG code) {
    return {kUserPath, what, "", system_reason(static_cast<uint32_t>(code))};
}

struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

} // namespace

Problem read_user_path(UserPath &path) {
    path = UserPath{};
    Key key;
    LONG code = RegOpenKeyExW(HKEY_CURRENT_USER, kEnvironmentKey, 0, KEY_QUERY_VALUE, &key.h);
    if (code == ERROR_FILE_NOT_FOUND) return {};
    if (code != ERROR_SUCCESS) return failed("cannot be opened", code);
    // RegQueryValueExW answers in bytes and may store the text without its
    // terminator: the call is given one unit less than the buffer holds. An
    // empty value is told apart from a failure by the code.
    DWORD type = 0;
    const zul::SizedText<wchar_t> read = zul::read_sized<wchar_t>([&](wchar_t *buffer, uint32_t units) -> uint32_t {
        DWORD bytes = buffer ? static_cast<DWORD>((units - 1) * sizeof(wchar_t)) : 0;
        code = RegQueryValueExW(key.h, kPathValue, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &bytes);
        if (code == ERROR_MORE_DATA || (code == ERROR_SUCCESS && !buffer))
            return static_cast<uint32_t>(bytes / sizeof(wchar_t) + 2);
        if (code != ERROR_SUCCESS) return 0;
        uint32_t n = static_cast<uint32_t>(bytes / sizeof(wchar_t));
        while (n > 0 && buffer[n - 1] == L'\0') --n;
        return n;
    });
    if (code == ERROR_FILE_NOT_FOUND) return {};
    if (code != ERROR_SUCCESS) return failed("cannot be read", code);
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return {kUserPath, "is stored as registry type " + std::to_string(type) + ", not as text", "", ""};
    if (!read.text && !read.failed) return failure(kUserPath, "cannot be read");
    path.type = type == REG_EXPAND_SZ ? PathType::expandable : PathType::plain;
    if (!read.text) return {};
    // Strictly, so that writing the value back keeps every other entry as it
    // was; replaced only to be shown.
    if (char *strict = zul::from_wide(read.text.get(), read.length).release()) {
        path.value = take_text(strict);
        return {};
    }
    path.not_unicode = failure(kUserPath, "").cause;
    path.value = take_text(zul::from_wide(read.text.get(), read.length, ZUL_UNICODE_REPLACE).release());
    return {};
}

Problem write_user_path(const UserPath &path) {
    Key key;
    LONG code =
        RegCreateKeyExW(HKEY_CURRENT_USER, kEnvironmentKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key.h, nullptr);
    if (code != ERROR_SUCCESS) return failed("cannot be opened", code);
    const zul::Owned<wchar_t> text = zul::to_wide(path.value.c_str());
    if (!text) return failure(kUserPath, "cannot hold the new value");
    const DWORD type = path.type == PathType::plain ? REG_SZ : REG_EXPAND_SZ;
    code = RegSetValueExW(key.h, kPathValue, 0, type, reinterpret_cast<const BYTE *>(text.get()),
                          static_cast<DWORD>((wcslen(text.get()) + 1) * sizeof(wchar_t)));
    return code == ERROR_SUCCESS ? Problem{} : failed("cannot be written", code);
}

void announce_environment_change() {
    using SendTimeout = LRESULT(WINAPI *)(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR);
    HMODULE user = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!user) return;
    auto send = reinterpret_cast<SendTimeout>(reinterpret_cast<void *>(GetProcAddress(user, "SendMessageTimeoutW")));
    DWORD_PTR answer = 0;
    if (send)
        send(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG, 5000,
             &answer);
    FreeLibrary(user);
}

std::string expand_environment(const std::string &text) {
    const zul::Owned<wchar_t> source = zul::to_wide(text.c_str());
    if (!source) return text;
    // The call answers the units it wrote with the terminator.
    const zul::SizedText<wchar_t> read = zul::read_sized<wchar_t>([&](wchar_t *buffer, uint32_t units) -> uint32_t {
        const DWORD got = ExpandEnvironmentStringsW(source.get(), buffer, units);
        return !buffer || got > units ? got : got == 0 ? 0 : got - 1;
    });
    zul_clear_error();
    if (!read.text) return text;
    return take_text(zul::from_wide(read.text.get(), read.length, ZUL_UNICODE_REPLACE).release());
}

Place user_place(const UserPath &user, const std::string &directory) {
    std::vector<std::string> entries = split_path_list(user.value);
    if (user.type == PathType::expandable)
        for (std::string &entry : entries) entry = expand_environment(entry);
    return {entries.size(), positions_in(entries, directory)};
}

Place process_place(const std::string &directory) {
    const std::vector<std::string> entries = split_path_list(take_text(zul_env_get("PATH")));
    zul_clear_error(); // no PATH at all holds nothing
    return {entries.size(), positions_in(entries, directory)};
}

std::string where(const Place &place) {
    if (place.positions.empty()) return "not on it";
    std::string text = "entry ";
    for (size_t i = 0; i < place.positions.size(); ++i) text += (i ? ", " : "") + std::to_string(place.positions[i]);
    return text + " of " + std::to_string(place.entries);
}

} // namespace kiv_tools
