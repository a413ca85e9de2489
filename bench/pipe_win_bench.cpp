// Throughput of a child's output pipe: 64 MiB read with zul_process_read in
// 64 KiB chunks, against ReadFile in the same chunks on the same kind of pipe
// (a duplicate of the record's end), from the same child. This program is the
// child too. Run under wine by scripts/bench windows pipe.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include <zul/errors.h>
#include <zul/process.h>

#include "win_bench_common.h"

namespace {

using zul_bench::now;

constexpr size_t kTotal = 64u << 20;
constexpr size_t kChunk = 64u << 10;

int produce() {
    static char chunk[kChunk];
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>('a' + i % 26);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    for (size_t done = 0; done < kTotal; done += kChunk) {
        DWORD written = 0;
        if (!WriteFile(out, chunk, kChunk, &written, nullptr)) return 1;
    }
    return 0;
}

zul_process *spawn(const std::string &self) {
    static const char *const args[] = {"--produce"};
    zul_process_config c;
    zul_process_config_init(&c);
    c.program = self.c_str();
    c.args = args;
    c.arg_count = 1;
    c.stdout_mode = ZUL_STDIO_PIPE;
    return zul_process_spawn(&c);
}

// MiB per second, or 0 when the transfer went wrong.
double through_zul(const std::string &self) {
    std::vector<char> buffer(kChunk);
    zul_process *p = spawn(self);
    if (!p) return 0;
    size_t total = 0;
    const double start = now();
    for (int64_t n; (n = zul_process_read(p, 1, buffer.data(), buffer.size())) > 0;) total += static_cast<size_t>(n);
    const double elapsed = now() - start;
    zul_process_wait_forever(p);
    zul_process_release(p);
    return total == kTotal ? kTotal / elapsed / 1048576.0 : 0;
}

double through_readfile(const std::string &self) {
    std::vector<char> buffer(kChunk);
    zul_process *p = spawn(self);
    if (!p) return 0;
    HANDLE h = zul_process_pipe_handle(p, 1);
    zul_process_close_stream(p, 1); // ours is the only reader
    size_t total = 0;
    const double start = now();
    DWORD n = 0;
    while (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n) total += n;
    const double elapsed = now() - start;
    CloseHandle(h);
    zul_process_wait_forever(p);
    zul_process_release(p);
    return total == kTotal ? kTotal / elapsed / 1048576.0 : 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc > 1 && std::wcscmp(argv[1], L"--produce") == 0) return produce();
    const std::string self = zul_bench::utf8(zul_bench::own_path());
    std::vector<double> zul, raw;
    for (int round = 0; round < 7; ++round) {
        raw.push_back(through_readfile(self));
        zul.push_back(through_zul(self));
    }
    std::sort(zul.begin(), zul.end());
    std::sort(raw.begin(), raw.end());
    const double z = zul[zul.size() / 2], r = raw[raw.size() / 2];
    std::printf("64 MiB through a child's output pipe, 64 KiB reads (median of 7)\n");
    std::printf("%-32s %10.1f MiB/s\n", "ReadFile", r);
    std::printf("%-32s %10.1f MiB/s\n", "zul_process_read", z);
    std::printf("\nzul / ReadFile: %.3f\n", r > 0 ? z / r : 0.0);
    return 0;
}
