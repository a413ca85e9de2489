/* The ARM64 table's runner: starts every case of a plan that the host-side
   driver (forward_table.py) wrote, in one session of the arm64 wine, and
   writes what each did. A plan is lines of "KEY VALUE", one case after
   another, each ended by "run":
     case LABEL
     program Z:\...\tool.exe     the program (UTF-8)
     line 0074006f...            its whole command line, as UTF-16 units in hex
     depth 3                     KIV_CLI_FORWARD_DEPTH for it ("-": unset, the default)
     stderr none                 no standard error at all (default: a file)
     kill Z:\...\pid             wait for a process id in that file, end the
                                 program by force, and see whether that process ends
   The results, in PLAN.out, per case:
     case LABEL / status N / out HEX / err HEX / gone yes|no|- / end
   Standard output and error go to files, so that their bytes come back as
   the program wrote them. C, with no C++ library, starting at the
   forwarders' own entry point (startup/). */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "main_args.h"
#include "start.h"

enum { kCaptureLimit = 1 << 20, kLineUnits = 32768 };

static char g_capture[kCaptureLimit];
static HANDLE g_results;

static void emit(const char *bytes, size_t n) {
    DWORD written = 0;
    WriteFile(g_results, bytes, (DWORD)n, &written, NULL);
}
static void emit_text(const char *text) { emit(text, strlen(text)); }

static void emit_number(unsigned long n) {
    char text[24];
    size_t i = sizeof text;
    do {
        text[--i] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    emit(text + i, sizeof text - i);
}

static void emit_hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    char pair[2];
    if (n == 0) emit_text("-");
    for (size_t i = 0; i < n; ++i) {
        pair[0] = digits[bytes[i] >> 4];
        pair[1] = digits[bytes[i] & 15];
        emit(pair, 2);
    }
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/* A file for a child's standard stream, inherited, empty. */
static HANDLE capture_file(const wchar_t *path) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, NULL);
}

static void emit_capture(const char *label, HANDLE file) {
    emit_text(label);
    DWORD n = 0;
    SetFilePointer(file, 0, NULL, FILE_BEGIN);
    if (!ReadFile(file, g_capture, kCaptureLimit, &n, NULL)) n = 0;
    emit_hex((const unsigned char *)g_capture, n);
    emit_text("\n");
}

/* The process id in the file, once the probe has written it; 0 after a minute. */
static DWORD wait_for_pid(const wchar_t *path) {
    for (int i = 0; i < 600; ++i) {
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, 0, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            char text[24];
            DWORD n = 0;
            const BOOL read = ReadFile(file, text, sizeof text - 1, &n, NULL);
            CloseHandle(file);
            DWORD pid = 0;
            for (DWORD k = 0; read && k < n && text[k] >= '0' && text[k] <= '9'; ++k)
                pid = pid * 10 + (DWORD)(text[k] - '0');
            if (pid) return pid;
        }
        Sleep(100);
    }
    return 0;
}

typedef struct {
    char label[256];
    wchar_t program[4096];
    wchar_t line[kLineUnits];
    wchar_t depth[16];
    wchar_t kill[4096];
    int no_stderr;
} Case;

static void run_case(const Case *c, const wchar_t *scratch_out, const wchar_t *scratch_err) {
    HANDLE out = capture_file(scratch_out), err = capture_file(scratch_err);
    STARTUPINFOW start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = NULL;
    start.hStdOutput = out;
    start.hStdError = c->no_stderr ? NULL : err;
    SetEnvironmentVariableW(L"KIV_CLI_FORWARD_DEPTH", c->depth[0] ? c->depth : NULL);
    static wchar_t line[kLineUnits];
    memcpy(line, c->line, sizeof line);
    PROCESS_INFORMATION child;
    memset(&child, 0, sizeof child);
    const BOOL started = CreateProcessW(c->program, line, NULL, NULL, TRUE, 0, NULL, NULL, &start, &child);
    SetEnvironmentVariableW(L"KIV_CLI_FORWARD_DEPTH", NULL);
    emit_text("case ");
    emit_text(c->label);
    emit_text("\n");
    const char *gone = "-";
    DWORD status = 0xDEADu;
    if (started) {
        if (c->kill[0]) {
            const DWORD pid = wait_for_pid(c->kill);
            TerminateProcess(child.hProcess, 1);
            HANDLE probe = pid ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid) : NULL;
            gone = !pid ? "no-pid" : !probe || WaitForSingleObject(probe, 20000) == WAIT_OBJECT_0 ? "yes" : "no";
            if (probe) {
                TerminateProcess(probe, 1);
                CloseHandle(probe);
            }
        }
        if (WaitForSingleObject(child.hProcess, 180000) != WAIT_OBJECT_0) {
            TerminateProcess(child.hProcess, 0xDEADu);
            WaitForSingleObject(child.hProcess, INFINITE);
        }
        GetExitCodeProcess(child.hProcess, &status);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    emit_text("status ");
    emit_number(started ? status : 0xFFFFFFFFu);
    emit_text("\n");
    emit_capture("out ", out);
    emit_capture("err ", err);
    emit_text("gone ");
    emit_text(gone);
    emit_text("\nend\n");
    CloseHandle(out);
    CloseHandle(err);
}

/* A UTF-8 value into a wide text of the given capacity. */
static void wide_value(const char *value, size_t n, wchar_t *into, int capacity) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, value, (int)n, into, capacity - 1);
    into[units > 0 ? units : 0] = 0;
}

int kiv_main(const wchar_t *command_line) {
    (void)command_line;
    wchar_t **argv = NULL;
    if (main_args(&argv) != 2) return 2;
    HANDLE plan = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (plan == INVALID_HANDLE_VALUE) return 3;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(plan, &size)) return 3;
    char *text = malloc((size_t)size.QuadPart + 1);
    DWORD got = 0;
    if (!text || !ReadFile(plan, text, (DWORD)size.QuadPart, &got, NULL)) return 3;
    CloseHandle(plan);
    text[got] = 0;

    static wchar_t path[4096];
    const size_t plan_len = wcslen(argv[1]);
    if (plan_len + 8 > 4096) return 3;
    wcscpy(path, argv[1]);
    wcscat(path, L".out");
    g_results = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (g_results == INVALID_HANDLE_VALUE) return 3;
    static wchar_t scratch_out[4096], scratch_err[4096];
    wcscpy(scratch_out, argv[1]);
    wcscat(scratch_out, L".1");
    wcscpy(scratch_err, argv[1]);
    wcscat(scratch_err, L".2");

    static Case c;
    memset(&c, 0, sizeof c);
    for (char *p = text; *p;) {
        char *end = strchr(p, '\n');
        if (!end) end = p + strlen(p);
        char *space = memchr(p, ' ', (size_t)(end - p));
        const size_t key = (size_t)((space ? space : end) - p);
        const char *value = space ? space + 1 : end;
        const size_t n = (size_t)(end - value);
        if (key == 4 && memcmp(p, "case", 4) == 0) {
            memset(&c, 0, sizeof c);
            memcpy(c.label, value, n < sizeof c.label - 1 ? n : sizeof c.label - 1);
        } else if (key == 7 && memcmp(p, "program", 7) == 0) {
            wide_value(value, n, c.program, 4096);
        } else if (key == 4 && memcmp(p, "line", 4) == 0) {
            size_t units = 0;
            for (size_t i = 0; i + 4 <= n && units + 1 < kLineUnits; i += 4)
                c.line[units++] = (wchar_t)(hex_value(value[i]) << 12 | hex_value(value[i + 1]) << 8 |
                                            hex_value(value[i + 2]) << 4 | hex_value(value[i + 3]));
            c.line[units] = 0;
        } else if (key == 5 && memcmp(p, "depth", 5) == 0) {
            if (!(n == 1 && value[0] == '-')) wide_value(value, n, c.depth, 16);
        } else if (key == 6 && memcmp(p, "stderr", 6) == 0) {
            c.no_stderr = n == 4 && memcmp(value, "none", 4) == 0;
        } else if (key == 4 && memcmp(p, "kill", 4) == 0) {
            wide_value(value, n, c.kill, 4096);
        } else if (key == 3 && memcmp(p, "run", 3) == 0) {
            run_case(&c, scratch_out, scratch_err);
        }
        p = *end ? end + 1 : end;
    }
    CloseHandle(g_results);
    return 0;
}
