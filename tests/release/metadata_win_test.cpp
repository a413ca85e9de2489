// The shipped programs as Windows sees them, read from the built files: the
// application manifest through an activation context (the system's own
// parser), the version resource through the version API, the image header,
// and the imports against the allow-lists in resources/imports. Runs against
// this build's programs, and against the release when KIV_TEST_PROGRAMS names
// its directory (scripts/test); a few checks only apply to the release.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winver.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/harness.h"

namespace {

struct Program {
    const char *file_name;
    std::wstring path;
    const char *description;
    WORD subsystem;
    bool forwarder; // copied for every command
};

std::vector<Program> programs() {
    return {{"kiv-forward.exe", kiv_test::forwarder_exe(), "kiv command forwarder", IMAGE_SUBSYSTEM_WINDOWS_CUI, true},
            {"kiv-forward-gui.exe", kiv_test::windowed_forwarder_exe(), "kiv windowed command forwarder",
             IMAGE_SUBSYSTEM_WINDOWS_GUI, true},
            {"kiv-tools.exe", kiv_test::tools_exe(), "kiv command manager", IMAGE_SUBSYSTEM_WINDOWS_CUI, false}};
}

bool testing_release() {
    const char *dir = std::getenv("KIV_TEST_PROGRAMS");
    return dir && *dir;
}

// The forwarders' machine: x64, or ARM64 where KIV_TEST_FORWARDER_MACHINE
// says arm64 (the ARM64 package, whose manager is the x64 one).
WORD machine_of(const Program &p) {
    const char *forwarders = std::getenv("KIV_TEST_FORWARDER_MACHINE");
    const bool arm64 = p.forwarder && forwarders && std::strcmp(forwarders, "arm64") == 0;
    return arm64 ? IMAGE_FILE_MACHINE_ARM64 : IMAGE_FILE_MACHINE_AMD64;
}

std::string read_file(const std::wstring &path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// ---- The image, parsed from the file's bytes --------------------------------

struct Image {
    std::string bytes;
    const IMAGE_NT_HEADERS64 *nt = nullptr;
    std::vector<IMAGE_SECTION_HEADER> sections;

    explicit Image(const std::wstring &path) : bytes(read_file(path)) {
        if (bytes.size() < sizeof(IMAGE_DOS_HEADER)) return;
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(bytes.data());
        if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
            static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > bytes.size())
            return;
        nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(bytes.data() + dos->e_lfanew);
        if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
            nt = nullptr;
            return;
        }
        const auto *first = IMAGE_FIRST_SECTION(nt);
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) sections.push_back(first[i]);
    }

    // The bytes at a relative virtual address, or null outside the file.
    const char *at(DWORD rva, size_t size = 1) const {
        for (const auto &s : sections) {
            if (rva < s.VirtualAddress || rva >= s.VirtualAddress + s.SizeOfRawData) continue;
            const size_t offset = s.PointerToRawData + (rva - s.VirtualAddress);
            return offset + size <= bytes.size() ? bytes.data() + offset : nullptr;
        }
        return nullptr;
    }

    std::string text_at(DWORD rva) const {
        const char *p = at(rva);
        if (!p) return "<outside the file>";
        return std::string(p, strnlen(p, bytes.data() + bytes.size() - p));
    }

    const IMAGE_DATA_DIRECTORY &directory(int index) const { return nt->OptionalHeader.DataDirectory[index]; }
};

// "DLL function" for every import, in the image's order; ordinal imports as
// "DLL #N".
std::vector<std::string> imports(const Image &image) {
    std::vector<std::string> out;
    const IMAGE_DATA_DIRECTORY &dir = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    for (DWORD at = dir.VirtualAddress; dir.Size; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto *d =
            reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(image.at(at, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
        if (!d) {
            out.push_back("<import directory outside the file>");
            break;
        }
        if (d->Name == 0) break;
        const std::string dll = image.text_at(d->Name);
        DWORD thunk = d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk;
        for (;; thunk += sizeof(ULONGLONG)) {
            const auto *entry = reinterpret_cast<const ULONGLONG *>(image.at(thunk, sizeof(ULONGLONG)));
            if (!entry || *entry == 0) break;
            if (*entry & IMAGE_ORDINAL_FLAG64)
                out.push_back(dll + " #" + std::to_string(*entry & 0xffff));
            else
                out.push_back(dll + " " + image.text_at(static_cast<DWORD>(*entry) + sizeof(WORD)));
        }
    }
    return out;
}

std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

// DLL names compare without case, as the loader compares them.
std::string import_key(const std::string &import) {
    const size_t space = import.find(' ');
    return lower(import.substr(0, space)) + import.substr(space);
}

// The allow-list of a program: "dll function" keys, each with the Windows
// version ("6.0") of its group.
std::map<std::string, std::string> allow_list(const Program &p) {
    const std::string path =
        std::string(KIV_IMPORT_LISTS) + "/" + std::string(p.file_name, std::strlen(p.file_name) - 4) + ".txt";
    std::istringstream lines(read_file(kiv_test::built(path.c_str())));
    std::map<std::string, std::string> allowed;
    std::string line, version = "<no group>";
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            version = line.substr(1, line.find(' ') - 1);
            continue;
        }
        allowed[import_key(line)] = version;
    }
    return allowed;
}

TEST(ReleaseImage, ProgramForWindows8WithoutTimeStamp) {
    for (const Program &p : programs()) {
        SCOPED_TRACE(kiv_test::utf8(p.path));
        const Image image(p.path);
        ASSERT_NE(image.nt, nullptr) << "not a 64-bit Windows image";
        const auto &file = image.nt->FileHeader;
        const auto &opt = image.nt->OptionalHeader;
        EXPECT_EQ(file.Machine, machine_of(p));
        EXPECT_EQ(file.TimeDateStamp, 0u) << "a time stamp makes every build's bytes differ";
        EXPECT_EQ(opt.Subsystem, p.subsystem);
        EXPECT_EQ(opt.MajorSubsystemVersion, 6);
        EXPECT_EQ(opt.MinorSubsystemVersion, 2);
        EXPECT_EQ(opt.MajorOperatingSystemVersion, 6);
        EXPECT_EQ(opt.MinorOperatingSystemVersion, 2);
        const WORD wanted = IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE | IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA |
                            IMAGE_DLLCHARACTERISTICS_NX_COMPAT | IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE;
        EXPECT_EQ(opt.DllCharacteristics & wanted, wanted);
        // A debug directory would carry a path of the build machine. The
        // ARM64 linker (lld) always writes one entry, a build id named by
        // the image's own hash: it may stand, naming no file.
        const IMAGE_DATA_DIRECTORY debug = image.directory(IMAGE_DIRECTORY_ENTRY_DEBUG);
        if (machine_of(p) == IMAGE_FILE_MACHINE_ARM64 && debug.Size == sizeof(IMAGE_DEBUG_DIRECTORY)) {
            const auto *entry =
                reinterpret_cast<const IMAGE_DEBUG_DIRECTORY *>(image.at(debug.VirtualAddress, debug.Size));
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->Type, static_cast<DWORD>(IMAGE_DEBUG_TYPE_CODEVIEW));
            EXPECT_EQ(entry->TimeDateStamp, 0u);
            // "RSDS", the id (16 bytes), the age (4), then the file name: empty.
            const char *data = image.at(entry->AddressOfRawData, entry->SizeOfData);
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(entry->SizeOfData, 25u);
            EXPECT_EQ(data[24], '\0') << "the build id names a file";
        } else {
            EXPECT_EQ(debug.Size, 0u);
        }
    }
}

TEST(ReleaseImage, ReleaseCarriesNoSymbolsOrDebugInformation) {
    if (!testing_release()) GTEST_SKIP() << "the test build keeps its symbols; KIV_TEST_PROGRAMS names the release";
    for (const Program &p : programs()) {
        SCOPED_TRACE(kiv_test::utf8(p.path));
        const Image image(p.path);
        ASSERT_NE(image.nt, nullptr);
        EXPECT_EQ(image.nt->FileHeader.PointerToSymbolTable, 0u);
        EXPECT_EQ(image.nt->FileHeader.NumberOfSymbols, 0u);
        for (const auto &s : image.sections) {
            const std::string name(reinterpret_cast<const char *>(s.Name),
                                   strnlen(reinterpret_cast<const char *>(s.Name), 8));
            // Long section names ("/4") live in the symbol string table; only
            // debug sections have them.
            EXPECT_TRUE(name.rfind(".debug", 0) != 0 && name[0] != '/') << name;
        }
    }
}

// Only KERNEL32 and the system's C runtime, in every build: both exist on
// every Windows, and neither loads user32 or advapi32 into each command.
// The forwarder imports only KERNEL32 and the C runtime, which every Windows
// has; the manager also advapi32, for the user's PATH in the registry. All
// three are libraries that Windows always takes from its own directory: a
// DLL of any other name (version.dll, user32.dll) is looked for beside the
// program first, so it is loaded from the system directory at run time, and
// only where needed. No program imports user32, which would start a window
// station connection per run.
TEST(ReleaseImports, OnlyTheDllsEachProgramNeeds) {
    for (const Program &p : programs()) {
        SCOPED_TRACE(kiv_test::utf8(p.path));
        const Image image(p.path);
        ASSERT_NE(image.nt, nullptr);
        std::set<std::string> dlls;
        for (const std::string &i : imports(image)) dlls.insert(lower(i.substr(0, i.find(' '))));
        const std::set<std::string> expected =
            p.forwarder ? std::set<std::string>{"kernel32.dll", "msvcrt.dll"}
                        : std::set<std::string>{"advapi32.dll", "kernel32.dll", "msvcrt.dll"};
        EXPECT_EQ(dlls, expected);
        EXPECT_EQ(image.directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u) << "delay-loaded imports";
    }
}

// The allow-lists themselves: every group no newer than Windows 8, and every
// name one that this system's DLL exports (a misspelt entry would allow
// nothing).
TEST(ReleaseImports, AllowListsNameRealFunctionsOfWindows8) {
    for (const Program &p : programs()) {
        SCOPED_TRACE(p.file_name);
        const auto allowed = allow_list(p);
        ASSERT_FALSE(allowed.empty());
        for (const auto &[key, version] : allowed) {
            EXPECT_TRUE(version == "5.1" || version == "5.2" || version == "6.0" || version == "6.1" ||
                        version == "6.2")
                << key << " is listed under " << version;
            const std::string dll = key.substr(0, key.find(' ')), function = key.substr(key.find(' ') + 1);
            HMODULE module = LoadLibraryA(dll.c_str());
            EXPECT_NE(module, nullptr) << dll;
            if (module) {
                EXPECT_NE(GetProcAddress(module, function.c_str()), nullptr) << key;
            }
        }
    }
}

TEST(ReleaseImports, ReleaseImportsOnlyWhatItsAllowListNames) {
    if (!testing_release())
        GTEST_SKIP() << "the test build keeps code the release drops; KIV_TEST_PROGRAMS names the release";
    for (const Program &p : programs()) {
        SCOPED_TRACE(kiv_test::utf8(p.path));
        const Image image(p.path);
        ASSERT_NE(image.nt, nullptr);
        const auto allowed = allow_list(p);
        const std::vector<std::string> found = imports(image);
        EXPECT_FALSE(found.empty());
        for (const std::string &i : found)
            EXPECT_TRUE(allowed.count(import_key(i))) << i << " is not on the allow-list";
    }
}

// Every command carries a copy of a forwarder: each stays small, on both
// architectures.
TEST(ReleaseImage, ForwardersAreAtMost128KiB) {
    if (!testing_release()) GTEST_SKIP() << "the test build keeps its symbols; KIV_TEST_PROGRAMS names the release";
    for (const Program &p : programs()) {
        if (!p.forwarder) continue;
        SCOPED_TRACE(kiv_test::utf8(p.path));
        EXPECT_LE(read_file(p.path).size(), 128u * 1024u);
    }
}

// ---- The application manifest -------------------------------------------------

struct ActivationContext {
    HANDLE handle = INVALID_HANDLE_VALUE;
    explicit ActivationContext(const std::wstring &program) {
        ACTCTXW request{};
        request.cbSize = sizeof request;
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpSource = program.c_str();
        request.lpResourceName = MAKEINTRESOURCEW(1); // CREATEPROCESS_MANIFEST_RESOURCE_ID
        handle = CreateActCtxW(&request);
    }
    ~ActivationContext() {
        if (handle != INVALID_HANDLE_VALUE) ReleaseActCtx(handle);
    }
    ActivationContext(const ActivationContext &) = delete;
    ActivationContext &operator=(const ActivationContext &) = delete;
};

// The supportedOS identifiers. The record's layout grew over the years (a
// tested-version field per element); the returned size tells which one this
// system fills.
std::set<std::string> supported_os(HANDLE context) {
    std::vector<unsigned char> buffer(4096);
    SIZE_T size = 0;
    if (!QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, buffer.data(), buffer.size(),
                      &size))
        return {"<query failed: " + std::to_string(GetLastError()) + ">"};
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    size_t header = 4, stride = 20;
    if (count && size == 8 + count * 32) header = 8, stride = 32;
    std::set<std::string> ids;
    for (DWORD i = 0; i < count; ++i) {
        GUID id;
        std::memcpy(&id, buffer.data() + header + i * stride, sizeof id);
        char text[40];
        std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", id.Data1, id.Data2,
                      id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
                      id.Data4[6], id.Data4[7]);
        ids.insert(text);
    }
    return ids;
}

TEST(ReleaseManifest, WellFormedAndReadByTheSystem) {
    for (const Program &p : programs()) {
        SCOPED_TRACE(kiv_test::utf8(p.path));
        const ActivationContext context(p.path);
        // The system refuses a manifest that is not well-formed.
        ASSERT_NE(context.handle, INVALID_HANDLE_VALUE) << "no usable manifest: error " << GetLastError();

        EXPECT_EQ(supported_os(context.handle), (std::set<std::string>{
                                                    "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", // Windows 8
                                                    "1f676c76-80e1-4239-95bb-83d0f6d0da78", // Windows 8.1
                                                    "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a", // Windows 10 and 11
                                                }));

        ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
        SIZE_T size = 0;
        ASSERT_TRUE(QueryActCtxW(0, context.handle, nullptr, RunlevelInformationInActivationContext, &level,
                                 sizeof level, &size));
        EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
        EXPECT_EQ(level.UiAccess, 0u);

        wchar_t value[16] = {};
        ASSERT_TRUE(QueryActCtxSettingsW(0, context.handle, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                         L"longPathAware", value, 16, &size))
            << GetLastError();
        EXPECT_STREQ(value, L"true");
    }
}

// ---- The version resource -----------------------------------------------------

std::string version_string(const std::vector<unsigned char> &info, const wchar_t *name) {
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void *value = nullptr;
    UINT units = 0;
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &units) || !value) return "<missing>";
    return kiv_test::utf8(static_cast<const wchar_t *>(value));
}

TEST(ReleaseVersion, BothProgramsCarryTheProjectVersion) {
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(KIV_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
    for (const Program &p : programs()) {
        SCOPED_TRACE(kiv_test::utf8(p.path));
        const std::wstring path = p.path;
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version resource: error " << GetLastError();
        std::vector<unsigned char> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT len = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &len));
        ASSERT_GE(len, sizeof *fixed);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
        EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
        EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
        EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
        EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "no debug, pre-release or patched flag";

        DWORD *translation = nullptr; // language, then code page
        ASSERT_TRUE(
            VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation), &len));
        ASSERT_GE(len, 4u);
        EXPECT_EQ(*translation, 0x04B00409u) << "U.S. English, UTF-16";

        EXPECT_EQ(version_string(info, L"ProductName"), "kiv");
        EXPECT_EQ(version_string(info, L"OriginalFilename"), p.file_name);
        EXPECT_EQ(version_string(info, L"FileDescription"), p.description);
        EXPECT_EQ(version_string(info, L"FileVersion"), KIV_VERSION);
        EXPECT_EQ(version_string(info, L"ProductVersion"), KIV_VERSION);
        EXPECT_EQ(version_string(info, L"LegalCopyright").rfind("Copyright (c) ", 0), 0u)
            << version_string(info, L"LegalCopyright");
    }
}

TEST(ReleaseVersion, ToolsPrintsIt) {
    const kiv_test::Outcome o = kiv_test::run(kiv_test::tools_exe(), {L"--version"});
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.out, std::string("kiv-tools ") + KIV_VERSION + "\n");
    EXPECT_EQ(o.err, "");
}

} // namespace
