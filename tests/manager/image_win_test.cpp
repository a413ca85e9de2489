// The PE header as the manager reads it: wherever the header lies within the
// bytes read, whatever size the optional header declares, only the fields up
// to the subsystem are needed; and the machines each Windows runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image.h"

namespace {

using kiv_tools::ImageHeader;

// A DOS header pointing at NT headers at pe, in a file of size bytes, with
// the optional header declaring optional_size bytes.
std::string image(size_t pe, size_t size, uint16_t optional_size, uint16_t subsystem = 2) {
    std::string bytes(size, '\0');
    bytes[0] = 'M', bytes[1] = 'Z';
    auto put = [&](size_t at, uint32_t value, size_t width) {
        for (size_t i = 0; i < width && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
    };
    put(0x3c, static_cast<uint32_t>(pe), 4);
    put(pe, 0x00004550, 4); // "PE\0\0"
    put(pe + 4, kiv_tools::kMachineX64, 2);
    put(pe + 20, optional_size, 2);
    put(pe + 22, kiv_tools::kExecutableImage, 2);
    put(pe + 24, 0x20b, 2);
    put(pe + 24 + 68, subsystem, 2);
    return bytes;
}

bool parse(const std::string &bytes, ImageHeader &header) {
    return kiv_tools::parse_image_header(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), header);
}

TEST(ImageHeader, NeedsOnlyTheFieldsUpToTheSubsystem) {
    const struct {
        const char *what;
        std::string bytes;
        bool parsed;
    } cases[] = {
        {"an ordinary header", image(0x80, 4096, 240), true},
        {"an optional header declared larger than what was read", image(0x80, 0x80 + 24 + 70, 0x1000), true},
        {"a header that ends with the subsystem", image(0xf00, 0xf00 + 24 + 70, 240), true},
        {"a header cut in its subsystem", image(0xf00, 0xf00 + 24 + 69, 240), false},
        {"an optional header too short for a subsystem", image(0x80, 4096, 69), false},
        {"a header beyond the bytes", image(0x2000, 4096, 240), false},
        {"no DOS header", std::string(4096, 'x'), false},
        {"too few bytes", std::string("MZ"), false},
    };
    for (const auto &c : cases) {
        ImageHeader header;
        EXPECT_EQ(parse(c.bytes, header), c.parsed) << c.what;
        if (c.parsed) {
            EXPECT_EQ(header.subsystem, kiv_tools::kWindowedSubsystem) << c.what;
            EXPECT_EQ(header.machine, kiv_tools::kMachineX64) << c.what;
        }
    }
    // A header further in than the first page is read from where it says.
    const std::string far = image(0x2000, 0x2000 + 264, 240);
    uint32_t offset = 0;
    ASSERT_TRUE(kiv_tools::image_header_offset(reinterpret_cast<const unsigned char *>(far.data()), 4096, &offset));
    EXPECT_EQ(offset, 0x2000u);
    ImageHeader header;
    EXPECT_TRUE(kiv_tools::parse_nt_headers(reinterpret_cast<const unsigned char *>(far.data()) + offset, 264, header));
    EXPECT_EQ(header.subsystem, kiv_tools::kWindowedSubsystem);
}

TEST(ImageHeader, TheMachinesEachWindowsRuns) {
    using namespace kiv_tools;
    EXPECT_TRUE(machine_runs(kMachineX64, kMachineX64));
    EXPECT_TRUE(machine_runs(kMachineX64, kMachineX86));
    EXPECT_FALSE(machine_runs(kMachineX64, kMachineArm64));
    EXPECT_FALSE(machine_runs(kMachineX64, kMachineArm));
    for (const uint16_t m : {kMachineArm64, kMachineX64, kMachineX86, kMachineArm})
        EXPECT_TRUE(machine_runs(kMachineArm64, m)) << machine_name(m);
    EXPECT_FALSE(machine_runs(kMachineX64, 0x0200)); // Itanium
    EXPECT_EQ(machine_name(0x0200), "machine 0x0200");
    EXPECT_TRUE(machine_runs(native_machine(), kMachineX64))
        << "this x64 test runs: " << machine_name(native_machine());
}

} // namespace
