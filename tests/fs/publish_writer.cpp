// The writing process of the publish tests. With a path and a generation it
// publishes generation after generation to the file until it is killed,
// writing one byte to standard output once the first publish is done, so the
// kill finds it warmed up. With "publish PATH COUNT" it publishes COUNT
// generations and says so; with "read PATH STOP" it opens and reads the file
// in a loop, as a forwarder opens its registry (every sharing mode), until
// the file STOP exists, and says how often the file was missing or refused.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zul/file.h>

#include "publish_content.h"

namespace {

std::wstring wide(const char *text) {
    std::wstring out;
    for (const char *c = text; *c; ++c) out += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return out;
}

int read_loop(const char *path, const char *stop) {
    const std::wstring file = wide(path), stop_file = wide(stop);
    unsigned long opens = 0, missing = 0, refused = 0;
    for (unsigned long round = 0;; ++round) {
        if (round % 32 == 0 && GetFileAttributesW(stop_file.c_str()) != INVALID_FILE_ATTRIBUTES) break;
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ++opens;
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ++missing;
            if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) ++refused;
            continue;
        }
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) {
        }
        CloseHandle(h);
    }
    std::printf("opens %lu missing %lu refused %lu\n", opens, missing, refused);
    return 0;
}

int publish_count(const char *path, unsigned count) {
    for (unsigned generation = 1; generation <= count; ++generation) {
        const std::string text = zul_test::publish_content(generation);
        if (!zul_file_publish(path, zul_span{text.data(), text.size()})) return 1;
    }
    std::printf("published %u\n", count);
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
