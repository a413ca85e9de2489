// The writing process of the publish tests. With a path and a generation it
// publishes generation after generation to the file until it is killed,
// writing one byte to standard output once the first publish is done, so the
// kill finds it warmed up. With "publish PATH COUNT" it publishes COUNT
// generations and says so, and how many of them the replacement call (whose
// moment without the name the retried rename avoids) had to finish; with "read PATH STOP" it opens and reads the file
// in a loop, as a forwarder opens its registry (every sharing mode, and an
// open that finds it missing or refused tried again for up to 50 ms), until
// the file STOP exists, and says how often a first try found it missing or
// refused and how often a read failed for good.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zul/file.h>

#include "fs/file_calls_win.h"
#include "publish_content.h"

namespace {

std::wstring wide(const char *text) {
    std::wstring out;
    for (const char *c = text; *c; ++c) out += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return out;
}

HANDLE open_shared(const std::wstring &file) {
    return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Absent for a moment, or refused while the writer replaces it.
bool passing(DWORD error) {
    zul_error *e = zul_error_new(zul_native_to_code(error), "zul.test", 1, "open");
    const bool passes = zul_error_code(e) == ZUL_NOT_FOUND || zul_file_error_in_use(e);
    zul_error_release(e);
    return passes;
}

int read_loop(const char *path, const char *stop) {
    const std::wstring file = wide(path), stop_file = wide(stop);
    unsigned long opens = 0, missing = 0, refused = 0, failed = 0;
    for (unsigned long round = 0;; ++round) {
        if (round % 32 == 0 && GetFileAttributesW(stop_file.c_str()) != INVALID_FILE_ATTRIBUTES) break;
        HANDLE h = open_shared(file);
        ++opens;
        if (h == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (zul_native_to_code(error) == ZUL_NOT_FOUND)
                ++missing;
            else if (passing(error))
                ++refused;
            const ULONGLONG give_up = GetTickCount64() + 50;
            for (DWORD pause = 1; h == INVALID_HANDLE_VALUE && passing(error) && GetTickCount64() < give_up;
                 pause = pause < 8 ? pause * 2 : pause) {
                Sleep(pause);
                h = open_shared(file);
                error = GetLastError();
            }
            if (h == INVALID_HANDLE_VALUE) {
                ++failed;
                continue;
            }
        }
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) {
        }
        CloseHandle(h);
    }
    std::printf("opens %lu missing %lu refused %lu failed %lu\n", opens, missing, refused, failed);
    return 0;
}

unsigned g_replacements = 0;

BOOL WINAPI counted_replace(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude,
                            LPVOID reserved) {
    ++g_replacements;
    return ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved);
}

int publish_count(const char *path, unsigned count) {
    zul::detail::file_calls.replace_file = counted_replace;
    for (unsigned generation = 1; generation <= count; ++generation) {
        const std::string text = zul_test::publish_content(generation);
        if (!zul_file_publish(path, zul_span{text.data(), text.size()})) return 1;
    }
    std::printf("published %u replaced %u\n", count, g_replacements);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "read") == 0) return read_loop(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "publish") == 0)
        return publish_count(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    if (argc != 3) return 2;
    unsigned generation = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    for (bool first = true;; first = false) {
        const std::string text = zul_test::publish_content(++generation);
        if (!zul_file_publish(argv[1], zul_span{text.data(), text.size()})) return 1;
        if (first) {
            std::fputc('r', stdout);
            std::fflush(stdout);
        }
    }
}
