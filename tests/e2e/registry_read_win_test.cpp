// The forwarder reads its registry even while a writer replaces it: an open
// that finds the file missing or refused is tried again for a short while.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <zul/errors.h>
#include <zul/memory.h>

#include "harness.h"
#include "resolve.h"

namespace {

namespace fs = std::filesystem;

// The smallest registry these tests need: an object whose "commands" is an empty object, since no
// command is looked up here.
constexpr const char *kRegistry = R"({"commands":{}})";

// The constructor empties the directory, so state.json is absent until a test puts it there,
// whatever an earlier run left behind.
struct Registry {
    fs::path dir;
    explicit Registry(const std::string &label) : dir(kiv_test::test_directory() / "registry-read" / label) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    fs::path file() const { return dir / "state.json"; }
    // The resolution's read of this directory's registry.
    bool read(std::string *message = nullptr) const {
        kiv::Resolution r;
        const std::string d = kiv_test::utf8(dir.wstring());
        // The resolution gets its own copy of the directory's text, so d need not outlive it.
        r.registry_dir.reset(zul_strndup(d.data(), d.size()));
        const bool ok = kiv::read_registry(r);
        // Copied out before release(r), with a null message given as the empty string.
        if (message) *message = r.message ? r.message : "";
        kiv::release(r);
        return ok;
    }
};

TEST(RegistryRead, AFileHeldWithoutSharingForAMomentIsReadAfterIt) {
    Registry reg("held");
    kiv_test::write_file(reg.file(), kRegistry);
    // Share mode 0 makes every other open fail with a sharing violation until this handle is
    // closed.
    HANDLE held = CreateFileW(reg.file().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release([held] {
        Sleep(5);
        CloseHandle(held);
    });
    // Planted so that the failed opens on the way have an earlier error they could wrongly
    // replace; the check below compares the pointer, not just the code.
    zul_raise_code(ZUL_NOT_FOUND);
    zul_error *pending = zul_last_error();
    EXPECT_TRUE(reg.read());
    release.join();
    EXPECT_EQ(zul_last_error(), pending) << "a read that got through leaves the caller's error as it was";
    zul_clear_error();
}

TEST(RegistryRead, AFileSavedByDeleteAndRenameIsReadOnceItIsBack) {
    Registry reg("saved");
    // Written whole under another name in the same directory, so the rename makes state.json
    // appear complete, never half written.
    kiv_test::write_file(reg.dir / "next.json", kRegistry);
    std::thread save([&] {
        Sleep(5);
        MoveFileW((reg.dir / "next.json").c_str(), reg.file().c_str());
    });
    EXPECT_TRUE(reg.read());
    save.join();
}

TEST(RegistryRead, AFileThatStaysAwayIsMissing) {
    Registry reg("away");
    std::string message;
    // Nothing creates the file here, so the read has to stop trying by itself.
    EXPECT_FALSE(reg.read(&message));
    EXPECT_EQ(message, kiv::kRegistryInvalid);
    EXPECT_EQ(zul_error_native(zul_last_error()), uint32_t{ERROR_FILE_NOT_FOUND}) << "the Cause is the failed open";
    zul_clear_error();
}

} // namespace
