/* The ARM64 table's target: shows what it was given, each text as its UTF-16
   units in hex, so that quotes, spacing and unpaired surrogates show exactly:
     line 0022005a...          its raw command line
     crt 3 0022... - 0061      the words by the C runtime's split (msvcrt's
                               own), "-" for an empty one
     shell 3 ...               the words by CommandLineToArgvW
     depth 2                   KIV_CLI_FORWARD_DEPTH, "-" when unset
   on standard output. "--exit N" gives the exit status (decimal, or 0x
   hex); "--pid FILE" writes the process id to FILE and sleeps for two
   minutes, for the kill case. C, with no C++ library, starting at the
   forwarders' own entry point (startup/). */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "main_args.h"
#include "start.h"

typedef wchar_t **(WINAPI *SplitCall)(const wchar_t *line, int *count);

static char g_out[1 << 20];
static size_t g_len;

static void put(const char *text) {
    const size_t n = strlen(text);
    if (n < sizeof g_out - g_len) {
        memcpy(g_out + g_len, text, n);
        g_len += n;
    }
}

static void put_hex(const wchar_t *text) {
    static const char digits[] = "0123456789abcdef";
    if (!*text) put("-");
    for (; *text; ++text) {
        const unsigned u = (unsigned)*text;
        const char unit[5] = {digits[(u >> 12) & 15], digits[(u >> 8) & 15], digits[(u >> 4) & 15], digits[u & 15], 0};
        put(unit);
    }
}

static void put_number(unsigned long n) {
    char text[24];
    size_t i = sizeof text - 1;
    text[i] = 0;
    do {
        text[--i] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    put(text + i);
}

static void put_words(const char *label, int count, wchar_t **words) {
    put(label);
    put(" ");
    put_number((unsigned long)count);
    for (int i = 0; i < count; ++i) {
        put(" ");
        put_hex(words[i]);
    }
    put("\n");
}

static void write_pid(const wchar_t *path) {
    const size_t start = g_len;
    put_number(GetCurrentProcessId());
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    WriteFile(file, g_out + start, (DWORD)(g_len - start), &written, NULL);
    CloseHandle(file);
    g_len = start;
}

int kiv_main(const wchar_t *line) {
    wchar_t **argv = NULL;
    const int argc = main_args(&argv);
    if (argc < 0) return 2;
    unsigned long status = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (wcscmp(argv[i], L"--exit") == 0) status = wcstoul(argv[i + 1], NULL, 0);
        if (wcscmp(argv[i], L"--pid") == 0) {
            write_pid(argv[i + 1]);
            Sleep(120000);
        }
    }
    put("line ");
    put_hex(line);
    put("\n");
    put_words("crt", argc, argv);
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    FARPROC found = shell32 ? GetProcAddress(shell32, "CommandLineToArgvW") : NULL;
    SplitCall split = NULL;
    memcpy(&split, &found, sizeof split);
    int count = 0;
    wchar_t **words = split ? split(line, &count) : NULL;
    if (words) {
        put_words("shell", count, words);
        LocalFree(words);
    }
    wchar_t depth[16];
    const DWORD n = GetEnvironmentVariableW(L"KIV_CLI_FORWARD_DEPTH", depth, 16);
    put("depth ");
    if (n > 0 && n < 16) {
        for (DWORD i = 0; i < n; ++i) {
            const char c[2] = {(char)depth[i], 0};
            put(c);
        }
    } else {
        put("-");
    }
    put("\n");
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), g_out, (DWORD)g_len, &written, NULL);
    return (int)status;
}
