// A target program that shows what it was given: its raw command line and
// its arguments as the C runtime and CommandLineToArgvW split that line, each
// text as its UTF-16 units in hex, so that quotes, spacing and unpaired
// surrogates are shown exactly:
//   line 0022005a...
//   crt 3 0022... 0061 (empty texts are "-")
//   shell 3 ...
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

static std::string hex(const wchar_t *text) {
    std::string out;
    char unit[8];
    for (const wchar_t *p = text; *p; ++p) {
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(*p));
        out += unit;
    }
    return out.empty() ? "-" : out;
}

static void show(const char *label, int argc, wchar_t **argv) {
    std::printf("%s %d", label, argc);
    for (int i = 0; i < argc; ++i) std::printf(" %s", hex(argv[i]).c_str());
    std::printf("\n");
}

int wmain(int argc, wchar_t **argv) {
    const wchar_t *line = GetCommandLineW();
    std::printf("line %s\n", hex(line).c_str());
    show("crt", argc, argv);
    int count = 0;
    wchar_t **split = CommandLineToArgvW(line, &count);
    if (split) {
        show("shell", count, split);
        LocalFree(split);
    }
    return 0;
}
