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

// A text of the first language and code page the resource lists.
std::wstring version_text(const std::vector<unsigned char> &block, const wchar_t *name) {
    struct Translation {
        WORD language;
        WORD code_page;
    } *translations = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translations), &size) ||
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
    if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void **>(&text), &length) || !text) return L"";
    std::wstring out(text, length);
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
}

} // namespace

KivProgram kiv_program(const std::string &path) {
    const zul::Owned<wchar_t> file = zul::to_wide(path.c_str());
    if (!file) return KivProgram::none;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.get(), &ignored);
    if (size == 0) return KivProgram::none;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(file.get(), 0, size, block.data()) || version_text(block, L"ProductName") != L"kiv")
        return KivProgram::none;
    const std::wstring name = version_text(block, L"OriginalFilename");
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
