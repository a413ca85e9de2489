// The forwarder's command resolution against a registry of 1000 commands
// (about 1 MiB), split into reading, parsing and path work; whole forwarded
// runs (a forwarder copy starting a trivial target and waiting for it)
// against a minimal spawner (minimal_spawner.c: KERNEL32 and the C runtime
// only) that starts the same target with the same line with CreateProcessW,
// waits and takes its exit code, nothing else: with one command, with 1000
// ordinary commands (about 100 KiB), with 1000 commands at the registry's
// 1 MiB limit, and with 1000 arguments, and the spawner against itself to
// show the noise; and the timeline of a forwarded run, from the step marks of
// this build's marking forwarder (kiv-forward-marked.exe, forwarder/timeline.h)
// between this program's own readings. This program is the trivial target too. Run under wine by
//   scripts/bench windows resolve [--forwarder PATH]... [--rounds N]
// Each PATH (a host path) is a build of the forwarder to time, such as the
// release's (build/windows-release/forwarder/kiv-forward.exe) and the test
// build's, in place of the one built beside this program. Every side runs
// once in each of N rounds (101), so that drift of the machine meets them
// alike; each side is given by its median and by the mean of its ten fastest
// runs, which stalls cannot move.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/value.h>

#include "win_bench_common.h"

namespace {

namespace fs = std::filesystem;
using zul_bench::median_call;
using zul_bench::now;
using zul_bench::per_call;
using zul_bench::utf8;

fs::path own_path() { return fs::path(zul_bench::own_path()); }

constexpr int kCommands = 1000;
constexpr const char *kCommand = "cmd0500";
constexpr uint64_t kRegistryLimit = 1048576;

// The registries the forwarded runs are timed against: one command; 1000
// ordinary entries (a target and two short prefix arguments, about 100 KiB);
// and 1000 entries of about 1 KiB each (one prefix argument long, as a
// registry of well-described tools would have), near the 1 MiB limit; and
// one command with variables, a folder on PATH and a folder to start in of
// its own, whose environment block the forwarder builds.
enum class Registry { one, ordinary, full, environment };

// The second prefix argument of every entry.
std::string second_argument(Registry kind) { return kind == Registry::full ? std::string(900, 'x') : "--color=auto"; }

std::string registry_text(Registry kind) {
    std::string text = "{\n  \"version\": 1,\n  \"commands\": {\n";
    char name[16];
    const bool single = kind == Registry::one || kind == Registry::environment;
    const int first = single ? 500 : 0; // cmd0500 is always among them
    const int count = single ? 1 : kCommands;
    for (int i = first; i < first + count; ++i) {
        std::snprintf(name, sizeof name, "cmd%04d", i);
        const std::string own = kind != Registry::environment
                                    ? ""
                                    : std::string(", \"env\": {\"TOOL_HOME\": \"%KIV_HOME%\\\\tools\", \"TOOL_MODE\": "
                                                  "\"fast\"}, \"path\": [\"tools/") +
                                          name + "\"], \"cwd\": \"tools\"";
        text += std::string("    \"") + name + "\": {\"target\": \"tools/" + name + "/" + name +
                ".exe\", \"args\": [\"--profile=" + name + "\", \"" + second_argument(kind) + "\"]" + own + "}";
        text += i + 1 < first + count ? ",\n" : "\n";
    }
    return text + "  }\n}\n";
}

struct Layout {
    fs::path root, home, forwarder;
    std::string forwarder_utf8;
};

Layout lay_out_home(const fs::path &forwarder, const std::wstring &label, Registry kind) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    Layout l;
    l.root = fs::path(temp) / (L"kiv-resolve-bench-" + std::to_wstring(GetCurrentProcessId()) + label);
    l.home = l.root / L"kiv";
    fs::remove_all(l.root);
    const fs::path registry_dir = l.home / L"data" / L"cli-tools";
    const fs::path target = l.home / L"tools" / kCommand / (std::string(kCommand) + ".exe");
    fs::create_directories(registry_dir / L"forwarders");
    fs::create_directories(target.parent_path());
    const std::string text = registry_text(kind);
    std::ofstream(registry_dir / L"state.json", std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    l.forwarder = registry_dir / L"forwarders" / (std::string(kCommand) + ".exe");
    l.forwarder_utf8 = utf8(l.forwarder.wstring());
    // This program stands in as the target, which returns at once when it
    // sees the registered arguments.
    const fs::path &built = forwarder;
    if (!CopyFileW(built.c_str(), l.forwarder.c_str(), FALSE) ||
        !CopyFileW(own_path().c_str(), target.c_str(), FALSE)) {
        std::fprintf(stderr, "cannot lay out the Home from %s\n", utf8(built.wstring()).c_str());
        std::exit(1);
    }
    std::printf("registry: %zu bytes, %d commands\n", text.size(),
                kind == Registry::one || kind == Registry::environment ? 1 : kCommands);
    return l;
}

// The floor for reading: size, one buffer, one ReadFile.
size_t direct_read(const wchar_t *path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size{};
    GetFileSizeEx(h, &size);
    std::vector<char> buffer(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
    CloseHandle(h);
    return got;
}

// The three shares of the resolution, each as the forwarder does it.

struct Located {
    char *registry_dir = nullptr;
    char *home = nullptr;
};

// Self-location and naming: the executable path (asked for, though the
// forwarder copy's path stands in for it), four parents and the stem.
Located locate(const Layout &l) {
    zul_free(zul_path_executable());
    char *forwarder_dir = zul_path_parent(l.forwarder_utf8.c_str());
    Located out;
    out.registry_dir = zul_path_parent(forwarder_dir);
    char *data_dir = zul_path_parent(out.registry_dir);
    out.home = zul_path_parent(data_dir);
    zul_free(zul_path_stem(l.forwarder_utf8.c_str()));
    zul_free(forwarder_dir);
    zul_free(data_dir);
    return out;
}

void *read_registry(const char *registry_dir, size_t *size) {
    char *path = zul_path_join(registry_dir, "state.json");
    void *bytes = zul_file_read_all(path, kRegistryLimit, size);
    zul_free(path);
    return bytes;
}

zul_value *parse_registry(const void *bytes, size_t size) {
    zul_read_config config;
    zul_read_config_init(&config);
    config.max_depth = 24;
    config.max_input_bytes = kRegistryLimit;
    config.max_string_bytes = 65536;
    config.max_values = 50000;
    return zul_doc_parse(zul_span{static_cast<const char *>(bytes), size}, &config);
}

// The target text of the command, borrowed from the document.
std::string query(const zul_value *doc) {
    const zul_value *commands = zul_value_get(doc, zul_span_from_cstr("commands"));
    if (!commands || zul_value_count(commands) > 1024) return {};
    const zul_value *entry = zul_value_get(commands, zul_span_from_cstr(kCommand));
    const zul_value *target = entry ? zul_value_get(entry, zul_span_from_cstr("target")) : nullptr;
    zul_span text{};
    if (!target || !zul_value_string(target, &text)) return {};
    return std::string(text.data, text.len);
}

// The target checks and every physical path the forwarder asks for: the
// Home, the target, both tool directories and the forwarder itself.
bool contain(const Located &where, const Layout &l, const std::string &target) {
    if (!zul_path_is_safe_relative(zul_span{target.data(), target.size()}, ZUL_PATH_NATIVE)) return false;
    char *joined = zul_path_join(where.home, target.c_str());
    char *home = zul_path_real(where.home);
    char *physical = zul_path_real(joined);
    bool ok = home && physical && std::strlen(physical) > std::strlen(home);
    for (const char *tool : {"data/cli-tools/bin", "data/cli-tools/forwarders"}) {
        char *dir = zul_path_join(where.home, tool);
        zul_free(zul_path_real(dir)); // bin does not exist: a failed lookup
        zul_free(dir);
    }
    zul_clear_error();
    char *self = zul_path_real(l.forwarder_utf8.c_str());
    ok = ok && self;
    for (char *s : {joined, home, physical, self}) zul_free(s);
    return ok;
}

bool resolve_once(const Layout &l) {
    Located where = locate(l);
    size_t size = 0;
    void *bytes = read_registry(where.registry_dir, &size);
    zul_value *doc = bytes ? parse_registry(bytes, size) : nullptr;
    const std::string target = doc ? query(doc) : std::string();
    const bool ok = !target.empty() && contain(where, l, target);
    zul_doc_free(doc);
    zul_free(bytes);
    zul_free(where.registry_dir);
    zul_free(where.home);
    return ok;
}

size_t g_peak_working_set = 0;

// Starts a program with its output thrown away and waits for it; its exit
// code. The child's peak working set is left in g_peak_working_set.
DWORD start_and_wait(const fs::path &program, const wchar_t *arguments, HANDLE error = nullptr) {
    HANDLE nul = zul_bench::inheritable_nul();
    STARTUPINFOW si = zul_bench::with_handles(nul, nul, error ? error : nul);
    std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
    PROCESS_INFORMATION pi{};
    DWORD status = 0xffffffff;
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &status);
        PROCESS_MEMORY_COUNTERS memory{};
        if (K32GetProcessMemoryInfo(pi.hProcess, &memory, sizeof memory))
            g_peak_working_set = memory.PeakWorkingSetSize;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(nul);
    return status;
}

// One run with its standard error in a pipe, read once the program has ended
// (what is captured here is a few lines), and the performance counter just
// before the start and just after the end.
struct Captured {
    DWORD status;
    std::string error;
    LARGE_INTEGER before, after;
};
Captured start_and_capture(const fs::path &program, const wchar_t *arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end, write_end;
    CreatePipe(&read_end, &write_end, &inherit, 0);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    Captured c{};
    QueryPerformanceCounter(&c.before);
    c.status = start_and_wait(program, arguments, write_end);
    QueryPerformanceCounter(&c.after);
    CloseHandle(write_end);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got) c.error.append(buffer, got);
    CloseHandle(read_end);
    return c;
}

// One start of the forwarder copy with its diagnostic captured, to show that
// the command resolved before its starts are timed.
std::string forwarder_diagnostic(const Layout &l) {
    const Captured c = start_and_capture(l.forwarder, L"");
    return c.error + "(status " + std::to_string(c.status) + ")";
}

// A statistic that the stalls of process starts on a loaded machine cannot
// move: the mean of the ten fastest runs (stalls only ever add time, and
// are bimodal: a run takes its own time or tens of milliseconds more).
double mean_of_fastest(std::vector<double> v, size_t n = 10) {
    std::sort(v.begin(), v.end());
    if (v.size() < n) n = v.size();
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += v[i];
    return n ? sum / static_cast<double>(n) : 0.0;
}

// The steps of runs of a program that marks them (the benchmark build of the
// forwarder, the minimal spawner when asked): medians over runs, each step
// from the mark before it, the first from this program's reading before
// CreateProcessW, and the exit from the last mark to this program seeing the
// process end.
void print_timeline(const fs::path &program, const std::wstring &arguments, const wchar_t *label) {
    constexpr int kRuns = 41;
    std::vector<std::string> steps;
    std::vector<std::vector<double>> spans;
    for (int run = 0; run < kRuns; ++run) {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        const Captured c = start_and_capture(program, arguments.c_str());
        const std::string &text = c.error;
        const size_t at = text.find("kiv-timeline");
        if (c.status != 0 || at == std::string::npos) {
            if (run == 0) std::printf("\n(no timeline: this program marks no steps)\n");
            return;
        }
        std::vector<std::pair<std::string, long long>> marks;
        std::istringstream in(text.substr(at + 12, text.find('\n', at) - at - 12));
        for (std::string item; in >> item;) {
            const size_t eq = item.find('=');
            marks.emplace_back(item.substr(0, eq), std::atoll(item.c_str() + eq + 1));
        }
        std::vector<std::string> names;
        std::vector<double> took;
        long long last = c.before.QuadPart;
        for (const auto &[step, ticks] : marks) {
            names.push_back(step);
            took.push_back(static_cast<double>(ticks - last) / static_cast<double>(frequency.QuadPart));
            last = ticks;
        }
        names.push_back("exit seen");
        took.push_back(static_cast<double>(c.after.QuadPart - last) / static_cast<double>(frequency.QuadPart));
        if (steps.empty()) {
            steps = names;
            spans.resize(names.size());
        }
        if (names != steps) continue;
        for (size_t i = 0; i < took.size(); ++i) spans[i].push_back(took[i]);
    }
    std::printf("\n%-44s %12s %12s\n", (utf8(label) + ", step by step").c_str(), "median us", "fast10 us");
    double total = 0, total_fast = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        std::vector<double> v = spans[i];
        std::sort(v.begin(), v.end());
        const double m = v.empty() ? 0 : v[v.size() / 2];
        const double f = mean_of_fastest(v);
        total += m;
        total_fast += f;
        std::printf("  up to %-36s %12.1f %12.1f\n", steps[i].c_str(), m * 1e6, f * 1e6);
    }
    std::printf("  %-42s %12.1f %12.1f\n", "sum", total * 1e6, total_fast * 1e6);
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One side of a timed pair: a program with its command line after the first
// word, and the seconds of each run that ended with status 0.
struct Side {
    std::string label;
    fs::path program;
    std::wstring arguments;
    std::vector<double> runs;
    size_t peak = 0;
};

// A comparison: the minimal spawner starting the target as the forwarders
// would, and each forwarder running its command.
struct Case {
    std::string label;
    Side spawner;
    std::vector<Side> forwarded;
};

} // namespace

int wmain(int argc, wchar_t **argv) {
    // As the target: the registered arguments, or --child.
    if (argc > 1 && (std::wcscmp(argv[1], L"--child") == 0 || std::wcsncmp(argv[1], L"--profile=", 10) == 0)) return 0;
    // The forwarders to time: --forwarder PATH..., else the one built in the
    // same tree; --rounds N interleaved rounds (101).
    std::vector<fs::path> forwarders;
    int rounds = 101;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::wcscmp(argv[i], L"--rounds") == 0) {
            rounds = std::max(1, static_cast<int>(std::wcstol(argv[i + 1], nullptr, 10)));
            continue;
        }
        if (std::wcscmp(argv[i], L"--forwarder") != 0) {
            std::fprintf(stderr, "usage: resolve_win_bench [--forwarder PATH]... [--rounds N]\n");
            return 2;
        }
        // A host path; wine shows the host root as drive Z:.
        std::wstring path = argv[i + 1];
        if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
        forwarders.push_back(fs::path(path).make_preferred());
    }
    if (forwarders.empty())
        forwarders.push_back(own_path().parent_path().parent_path() / L"forwarder" / L"kiv-forward.exe");

    struct Homes {
        Layout one, ordinary, full, environment;
    };
    std::vector<Homes> homes;
    for (size_t i = 0; i < forwarders.size(); ++i) {
        std::error_code size_error;
        std::printf("forwarder #%zu: %s (%llu bytes)\n", i + 1, utf8(forwarders[i].wstring()).c_str(),
                    static_cast<unsigned long long>(fs::file_size(forwarders[i], size_error)));
        const std::wstring n = L"-" + std::to_wstring(i + 1);
        homes.push_back({lay_out_home(forwarders[i], n + L"-one", Registry::one),
                         lay_out_home(forwarders[i], n + L"-ordinary", Registry::ordinary),
                         lay_out_home(forwarders[i], n + L"-full", Registry::full),
                         lay_out_home(forwarders[i], n + L"-environment", Registry::environment)});
    }
    const Layout &l = homes[0].full;
    if (!resolve_once(l)) {
        std::fprintf(stderr, "resolution failed: %s\n", zul_error_message(zul_last_error()));
        return 1;
    }

    Located where = locate(l);
    size_t size = 0;
    void *bytes = read_registry(where.registry_dir, &size);
    zul_value *doc = parse_registry(bytes, size);
    const std::string target = query(doc);

    const double t_locate = per_call(
        [&] {
            Located w = locate(l);
            zul_free(w.registry_dir);
            zul_free(w.home);
        },
        2000);
    const double t_read = per_call(
        [&] {
            size_t n = 0;
            zul_free(read_registry(where.registry_dir, &n));
        },
        200);
    const std::wstring registry_path = (l.home / L"data" / L"cli-tools" / L"state.json").wstring();
    const double t_direct = per_call([&] { return direct_read(registry_path.c_str()); }, 200);
    const double t_parse = per_call([&] { zul_doc_free(parse_registry(bytes, size)); }, 50);
    const double t_query = per_call([&] { return query(doc); }, 20000);
    const double t_contain = per_call([&] { return contain(where, l, target); }, 500);
    const double t_whole = per_call([&] { return resolve_once(l); }, 50);
    zul_doc_free(doc);
    zul_free(bytes);
    zul_free(where.registry_dir);
    zul_free(where.home);

    for (size_t i = 0; i < homes.size(); ++i)
        std::printf("forwarder #%zu says: %s\n", i + 1, forwarder_diagnostic(homes[i].full).c_str());
    const fs::path self = own_path();
    const fs::path spawner = self.parent_path() / L"minimal_spawner.exe";
    auto target_of = [](const Layout &h) { return h.home / L"tools" / kCommand / (std::string(kCommand) + ".exe"); };
    // The spawner's own arguments: the target and the line a forwarder gives
    // it (the registered prefix, then the caller's words).
    auto spawner_arguments = [](const fs::path &t, Registry kind, const std::wstring &own) {
        const std::string second = second_argument(kind);
        return L"\"" + t.wstring() + L"\" \"x --profile=" + std::wstring(kCommand, kCommand + 7) + L" " +
               std::wstring(second.begin(), second.end()) + own + L"\"";
    };
    // 1000 words after the command's name, as a build tool hands a compiler
    // its files.
    std::wstring many;
    for (int i = 0; i < 1000; ++i) many += L" src/file" + std::to_wstring(i) + L".c";

    std::vector<Case> cases;
    auto add_case = [&](const std::string &label, Layout Homes::*home, Registry kind, const std::wstring &own) {
        Case c;
        c.label = label;
        c.spawner = {"minimal spawner", spawner, spawner_arguments(target_of(homes[0].*home), kind, own), {}, 0};
        for (size_t i = 0; i < homes.size(); ++i)
            c.forwarded.push_back({"forwarder #" + std::to_string(i + 1), (homes[i].*home).forwarder, own, {}, 0});
        cases.push_back(std::move(c));
    };
    add_case("1 command", &Homes::one, Registry::one, L"");
    add_case("1000 ordinary commands (~100 KiB)", &Homes::ordinary, Registry::ordinary, L"");
    add_case("1000 commands at 1 MiB", &Homes::full, Registry::full, L"");
    add_case("1 command, 1000 arguments", &Homes::one, Registry::one, many);
    add_case("1 command with its own environment and folder", &Homes::environment, Registry::environment, L"");
    // The spawner against itself: how far apart two identical sides come out.
    Case same;
    same.label = "A/A: the spawner against itself";
    same.spawner = cases[0].spawner;
    same.forwarded.push_back(cases[0].spawner);
    same.forwarded.back().label = "minimal spawner again";
    cases.push_back(std::move(same));

    const double t_child = median_call([&] { return start_and_wait(self, L"--child"); }, 41);
    // One run of every side after another, round after round, so that drift
    // of the machine meets every side alike. Only runs that ended with the
    // target's status 0 count: a start that wine refused takes no time.
    int failed = 0;
    auto time_run = [&](Side &side, bool counted) {
        const double start = now();
        const DWORD status = start_and_wait(side.program, side.arguments.c_str());
        const double took = now() - start;
        if (status != 0) ++failed;
        if (counted && status == 0) side.runs.push_back(took);
        side.peak = std::max(side.peak, g_peak_working_set);
    };
    for (int round = -1; round < rounds; ++round) { // the first round warms up and is not counted
        for (Case &c : cases) {
            time_run(c.spawner, round >= 0);
            for (Side &f : c.forwarded) time_run(f, round >= 0);
        }
    }
    if (failed) std::printf("%d runs ended with a status other than 0 and are not counted\n", failed);

    std::printf("\n%-44s %12s\n", "resolution step (in process)", "us per call");
    std::printf("%-44s %12.1f\n", "locate: executable path, 4 parents, stem", t_locate * 1e6);
    std::printf("%-44s %12.1f\n", "read: join + zul_file_read_all (1 MiB)", t_read * 1e6);
    std::printf("%-44s %12.1f\n", "  (the same file by one ReadFile)", t_direct * 1e6);
    std::printf("%-44s %12.1f\n", "parse: zul_doc_parse + zul_doc_free", t_parse * 1e6);
    std::printf("%-44s %12.1f\n", "query: commands, entry, target", t_query * 1e6);
    std::printf("%-44s %12.1f\n", "paths: safe-relative, join, 5 physical", t_contain * 1e6);
    std::printf("%-44s %12.1f\n", "sum of the steps", (t_locate + t_read + t_parse + t_query + t_contain) * 1e6);
    std::printf("%-44s %12.1f\n", "whole resolution, measured in one piece", t_whole * 1e6);
    std::printf("resolution / child creation: %.3f\n", t_whole / (t_child > 0 ? t_child : 1));

    std::printf("\nforwarded runs, %d interleaved rounds; \"fast10\" is the mean of the ten fastest runs\n", rounds);
    std::printf("%-30s %10s %10s %10s %9s %9s %9s\n", "", "median us", "fast10 us", "min us", "median x", "fast10 x",
                "peak KiB");
    std::printf("%-30s %10.1f\n", "CreateProcessW + wait, empty", t_child * 1e6);
    for (const Case &c : cases) {
        std::printf("%s\n", c.label.c_str());
        const double base_median = median_of(c.spawner.runs), base_fast = mean_of_fastest(c.spawner.runs);
        auto row = [&](const Side &s) {
            const double m = median_of(s.runs), f = mean_of_fastest(s.runs);
            const double least = s.runs.empty() ? 0.0 : *std::min_element(s.runs.begin(), s.runs.end());
            std::printf("  %-28s %10.1f %10.1f %10.1f %9.3f %9.3f %9.0f\n", s.label.c_str(), m * 1e6, f * 1e6,
                        least * 1e6, base_median > 0 ? m / base_median : 0.0, base_fast > 0 ? f / base_fast : 0.0,
                        s.peak / 1024.0);
        };
        row(c.spawner);
        for (const Side &f : c.forwarded) row(f);
    }

    // The timeline comes from this build's marking forwarder, whichever
    // forwarders were timed.
    const fs::path marking = own_path().parent_path().parent_path() / L"forwarder" / L"kiv-forward-marked.exe";
    const Layout marked_small = lay_out_home(marking, L"-marks-small", Registry::one),
                 marked_big = lay_out_home(marking, L"-marks", Registry::full);
    print_timeline(spawner, cases[0].spawner.arguments + L" marks", L"minimal spawner");
    print_timeline(marked_small.forwarder, L"", L"forwarded run (1 cmd)");
    print_timeline(marked_big.forwarder, L"", L"forwarded run (1000 cmds)");

    std::error_code ignored;
    for (const Layout *h : {&marked_small, &marked_big}) fs::remove_all(h->root, ignored);
    for (const Homes &h : homes)
        for (const Layout *x : {&h.one, &h.ordinary, &h.full}) fs::remove_all(x->root, ignored);
    return 0;
}
