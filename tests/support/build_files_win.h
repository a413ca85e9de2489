// Where a Windows test finds the programs and files that the build made for
// it: the build compiles in their paths relative to the test program's own
// directory, so that a copy of the tree (the test bundle that
// scripts/package-tests packs) finds them the same way wherever it stands.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace zul_test {

// The directory of the running program, without a final separator.
inline std::wstring own_directory() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

// A file of the build by its path relative to the test program's directory
// ("../forwarder/kiv-forward.exe"), as a full path without "." or "..".
inline std::wstring build_file(const char *relative) {
    std::wstring path = own_directory() + L"\\";
    for (const char *c = relative; *c; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    std::wstring full(32768, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    return full;
}

// The same as UTF-8, for the runtime's calls.
inline std::string build_file_utf8(const char *relative) {
    const std::wstring path = build_file(relative);
    const int n = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, text.data(), n, nullptr, nullptr);
    return text;
}

} // namespace zul_test
