// Symbolic links for the tests that follow them, made while the test runs
// beside it, and their removal. Wine cannot make a link (CreateSymbolicLinkW
// does nothing there) but follows the host's, so under wine the host makes
// them (ln -s); Windows makes its own, which takes the privilege to create
// symbolic links or Developer Mode.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "real_windows.h"

namespace zul_test {

// The host's path of a path under wine (kernel32's wine_get_unix_file_name),
// empty elsewhere or when wine has none for it.
inline std::string host_path_of(const std::wstring &path) {
    using UnixName = char *(CDECL *)(const wchar_t *);
    const auto to_unix = reinterpret_cast<UnixName>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!to_unix) return {};
    char *name = to_unix(path.c_str());
    if (!name) return {};
    std::string host(name);
    HeapFree(GetProcessHeap(), 0, name);
    return host;
}

// Runs a command of the host's shell under wine and waits until `done` says
// it has done its work (wine starts a host program without a handle to wait
// on); true when that came within the limit. The command may not hold a
// double quote.
template <typename Done> bool host_shell(const std::string &command, Done done, DWORD limit_ms = 10000) {
    std::wstring line = L"/bin/sh -c \"";
    for (char c : command) line += static_cast<wchar_t>(static_cast<unsigned char>(c));
    line += L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    for (DWORD waited = 0; waited < limit_ms; waited += 10) {
        if (done()) return true;
        Sleep(10);
    }
    return done();
}

// One link: where it stands, what it points at (relative to the link's
// directory, or absolute) with "\" between names, and whether that is a
// directory.
struct Link {
    std::wstring path;
    std::wstring target;
    bool directory;
};

inline std::string quoted_for_shell(const std::string &text) { return "'" + text + "'"; }

// Makes the links in order; false, with what went wrong in *why, when one
// cannot be made. The directories they stand in must exist.
inline bool make_links(const std::vector<Link> &links, std::string *why) {
    if (under_wine()) {
        std::string script;
        for (const Link &link : links) {
            std::string target;
            if (link.target.size() > 1 && link.target[1] == L':') {
                target = host_path_of(link.target);
            } else {
                for (wchar_t c : link.target) target += c == L'\\' ? '/' : static_cast<char>(c);
            }
            const std::string at = host_path_of(link.path);
            if (at.empty() || target.empty()) {
                *why = "wine has no host path for the link";
                return false;
            }
            script += "ln -s " + quoted_for_shell(target) + " " + quoted_for_shell(at) + " && ";
        }
        const std::wstring marker = links.back().path + L".made";
        script += ": > " + quoted_for_shell(host_path_of(links.back().path) + ".made");
        const bool made =
            host_shell(script, [&] { return GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES; });
        DeleteFileW(marker.c_str());
        if (!made) *why = "the host's shell did not make the links";
        return made;
    }
    for (const Link &link : links) {
        const DWORD flags =
            (link.directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
        if (!CreateSymbolicLinkW(link.path.c_str(), link.target.c_str(), flags)) {
            const DWORD error = GetLastError();
            *why = "Windows refused to make a symbolic link (error " + std::to_string(error) + ")";
            if (error == ERROR_PRIVILEGE_NOT_HELD)
                *why += ": it takes the privilege to create symbolic links, or Developer Mode";
            return false;
        }
    }
    return true;
}

// Removes a tree without following the links in it: a link to a directory
// goes as a link, never with what it points at. Under wine, which shows a
// host link as what it points at, the host removes the tree.
inline void remove_tree(const std::wstring &dir) {
    if (GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    if (under_wine()) {
        const std::string host = host_path_of(dir);
        if (!host.empty())
            host_shell("rm -rf " + quoted_for_shell(host),
                       [&] { return GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES; });
        return;
    }
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name != L"." && name != L"..") remove_tree(dir + L"\\" + name);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(dir.c_str());
    } else {
        SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(dir.c_str());
    }
}

} // namespace zul_test
