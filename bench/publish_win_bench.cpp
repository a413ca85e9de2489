// zul_file_publish against the same atomic replacement written by hand
// (CreateFileW of a temporary, WriteFile, FlushFileBuffers, MoveFileExW with
// replacing) for 4 KiB and 1 MiB files over an existing target; prints the
// time per publish of each and the ratio. Run under wine by scripts/bench.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

#include <zul/file.h>

#include "win_bench_common.h"

namespace {

using zul_bench::now;

// The least a careful caller does by hand: a fixed temporary name, no probing
// of the target, no unique naming.
bool by_hand(const wchar_t *temp, const wchar_t *target, const std::string &bytes) {
    HANDLE h = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool written = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                         put == bytes.size() && FlushFileBuffers(h);
    CloseHandle(h);
    return written && MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING);
}

// Best time per call of each, the two measured in alternating batches so that
// a busy moment of the machine hits both alike.
template <typename A, typename B> void per_call(A a, B b, int rounds, double &best_a, double &best_b) {
    a(); // warm the cache
    b();
    best_a = best_b = 1e9;
    for (int r = 0; r < 7; ++r) {
        double start = now();
        for (int i = 0; i < rounds; ++i) a();
        const double each_a = (now() - start) / rounds;
        start = now();
        for (int i = 0; i < rounds; ++i) b();
        const double each_b = (now() - start) / rounds;
        if (each_a < best_a) best_a = each_a;
        if (each_b < best_b) best_b = each_b;
    }
}

} // namespace

int wmain() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring wtarget = std::wstring(temp) + L"zul-publish-bench.bin";
    const std::wstring wtemp = std::wstring(temp) + L"zul-publish-bench.tmp";
    char target[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, wtarget.c_str(), -1, target, sizeof target, nullptr, nullptr);
    std::printf("%-8s %14s %14s %8s\n", "size", "publish us", "by hand us", "ratio");
    for (size_t size : {size_t{4} << 10, size_t{1} << 20}) {
        const std::string bytes(size, 'x');
        const zul_span data{bytes.data(), bytes.size()};
        const int rounds = size > (64 << 10) ? 40 : 400;
        double zul = 0, raw = 0;
        per_call([&] { return zul_file_publish(target, data); },
                 [&] { return by_hand(wtemp.c_str(), wtarget.c_str(), bytes); }, rounds, zul, raw);
        std::printf("%-8zu %14.2f %14.2f %8.3f\n", size, zul * 1e6, raw * 1e6, zul / raw);
    }
    DeleteFileW(wtarget.c_str());
    return 0;
}
