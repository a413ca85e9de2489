// zul_file_read_all against reading the same file straight into one buffer
// with CreateFileW and ReadFile, for 4 KiB, 64 KiB and 1 MiB files; prints
// the time per read of each and the ratio. Run under wine by scripts/bench.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zul/file.h>
#include <zul/memory.h>

#include "win_bench_common.h"

namespace {

using zul_bench::now;

// The best a caller could do by hand: size, one buffer, one read, close.
size_t direct(const wchar_t *path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, 7, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    GetFileSizeEx(h, &size);
    std::vector<char> buffer(static_cast<size_t>(size.QuadPart) + 1);
    DWORD got = 0;
    ReadFile(h, buffer.data(), static_cast<DWORD>(size.QuadPart), &got, nullptr);
    CloseHandle(h);
    return got;
}

size_t through_zul(const char *path) {
    size_t size = 0;
    zul_free(zul_file_read_all(path, 1 << 20, &size));
    return size;
}

template <typename F> double per_call(F f, int rounds) {
    f(); // warm the cache
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
        const double start = now();
        for (int i = 0; i < rounds; ++i) f();
        const double each = (now() - start) / rounds;
        if (each < best) best = each;
    }
    return best;
}

} // namespace

int wmain() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::printf("%-8s %14s %14s %8s\n", "size", "read_all us", "direct us", "ratio");
    for (size_t size : {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20}) {
        std::wstring wpath = std::wstring(temp) + L"zul-read-all-bench.bin";
        HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        std::string bytes(size, 'x');
        DWORD put = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(size), &put, nullptr);
        CloseHandle(h);
        char path[MAX_PATH * 3];
        WideCharToMultiByte(CP_UTF8, 0, wpath.c_str(), -1, path, sizeof path, nullptr, nullptr);
        const int rounds = size > (64 << 10) ? 200 : 2000;
        const double zul = per_call([&] { return through_zul(path); }, rounds);
        const double raw = per_call([&] { return direct(wpath.c_str()); }, rounds);
        std::printf("%-8zu %14.2f %14.2f %8.3f\n", size, zul * 1e6, raw * 1e6, zul / raw);
        DeleteFileW(wpath.c_str());
    }
    return 0;
}
