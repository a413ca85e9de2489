// What a program file says it is, from its version resource: a program of
// kiv of any release, signed or not, names itself (kiv-forward.exe,
// kiv-forward-gui.exe or kiv-tools.exe) as a file of the product kiv,
// whatever its bytes.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>

#include <vector>

#include <zul/unicode.h>

#include "copies.h"

namespace kiv_tools {

namespace {

// version.dll is not among the libraries Windows always takes from its own
// directory: imported, or loaded by name, a version.dll beside kiv-tools.exe
// (in an unpacked archive, in the forwarder directory) would run with the
// user's rights. So it is loaded from the system directory alone, once.
struct VersionCalls {
    decltype(&GetFileVersionInfoSizeW) info_size = nullptr;
    decltype(&GetFileVersionInfoW) info = nullptr;
    decltype(&VerQueryValueW) query = nullptr;
};

template <typename Call> void look_up(HMODULE library, const char *name, Call &call) {
    call = reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

const VersionCalls &version_calls() {
    static const VersionCalls calls = [] {
        VersionCalls found;
        if (HMODULE library = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            look_up(library, "GetFileVersionInfoSizeW", found.info_size);
            look_up(library, "GetFileVersionInfoW", found.info);
            look_up(library, "VerQueryValueW", found.query);
        }
        return found;
    }();
    return calls;
}

// A text of the first language and code page the resource lists.
std::wstring version_text(const VersionCalls &calls, const std::vector<unsigned char> &block, const wchar_t *name) {
    struct Translation {
        WORD language;
        WORD code_page;
    } *translations = nullptr;
    UINT size = 0;
    if (!calls.query(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translations), &size) ||
        size < sizeof(Translation))
        return L"";
    // "\StringFileInfo\LLLLCCCC\NAME", language and code page in hex.
    std::wstring query = L"\\StringFileInfo\\";
    for (const unsigned value : {unsigned{translations[0].language}, unsigned{translations[0].code_page}})
        for (int shift = 12; shift >= 0; shift -= 4) query += L"0123456789abcdef"[(value >> shift) & 0xF];
    query += L"\\";
    query += name;
    wchar_t *text = nullptr;
    UINT length = 0;
    if (!calls.query(block.data(), query.c_str(), reinterpret_cast<void **>(&text), &length) || !text) return L"";
    std::wstring out(text, length);
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
}

} // namespace

KivProgram kiv_program(const std::string &path) {
    const zul::Owned<wchar_t> file = zul::to_wide(path.c_str());
    if (!file) return KivProgram::none;
    const VersionCalls &calls = version_calls();
    if (!calls.info_size || !calls.info || !calls.query) return KivProgram::none;
    DWORD ignored = 0;
    const DWORD size = calls.info_size(file.get(), &ignored);
    if (size == 0) return KivProgram::none;
    std::vector<unsigned char> block(size);
    if (!calls.info(file.get(), 0, size, block.data()) || version_text(calls, block, L"ProductName") != L"kiv")
        return KivProgram::none;
    const std::wstring name = version_text(calls, block, L"OriginalFilename");
    constexpr struct {
        const wchar_t *name;
        KivProgram program;
    } kPrograms[] = {{L"kiv-forward.exe", KivProgram::console_forwarder},
                     {L"kiv-forward-gui.exe", KivProgram::windowed_forwarder},
                     {L"kiv-tools.exe", KivProgram::manager}};
    for (const auto &known : kPrograms)
        if (_wcsicmp(name.c_str(), known.name) == 0) return known.program;
    return KivProgram::none;
}

} // namespace kiv_tools
