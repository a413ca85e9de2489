// A probe for the doctor's self-test that gets the line wrong, as a broken
// forwarder would hand it on: it answers the line with its runs of blanks
// squeezed to one, and otherwise as kiv-tools' probe does (the exit code
// asked for).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>
#include <string>

int wmain() {
    wchar_t file[32768];
    const DWORD n = GetEnvironmentVariableW(L"KIV_DOCTOR_PROBE", file, 32768);
    if (n == 0 || n >= 32768) return 2;
    const std::wstring line = GetCommandLineW();
    // The rest after the first word, which ends at the closing quote.
    size_t rest = line[0] == L'"' ? line.find(L'"', 1) + 1 : line.find_first_of(L" \t");
    if (rest == std::wstring::npos) rest = line.size();
    std::wstring squeezed;
    for (size_t i = rest; i < line.size(); ++i)
        if (!(line[i] == L' ' && !squeezed.empty() && squeezed.back() == L' ')) squeezed += line[i];
    HANDLE out = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(out, squeezed.data(), static_cast<DWORD>(squeezed.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(out);
    wchar_t code[16] = L"0";
    GetEnvironmentVariableW(L"KIV_DOCTOR_PROBE_EXIT", code, 16);
    return static_cast<int>(std::wcstoul(code, nullptr, 0));
}
