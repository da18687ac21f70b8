// Identification of several disks at once, each on its own thread and context.
#include "discovery/discovery.hpp"
#include "protocol/console.hpp"
#include "support/console_capture.hpp"
#include "support/scripted_reader.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace vtx {
namespace {

// A disk image whose sector 0x11 answers every command with status, register byte `data`.
std::string MakeDisk(const std::filesystem::path& dir, const std::string& name,
                     std::optional<uint8_t> status, uint8_t data) {
    std::vector<uint8_t> bytes(0x6000 * 512, 0);
    if (status) {
        auto ack = test::MakeAckSector(*status);
        ack[AckSector::kDataOffset] = data;
        std::copy(ack.begin(), ack.end(), bytes.begin() + ACK_LBA * 512);
    }
    const auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(ParallelProbes, EachDiskGetsItsOwnAnswer) {
    char pattern[] = "/tmp/vtx-probe-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    // A bridge answers Identify with 0x00 only; these answer 0x20, so Identify fails on them
    // while register reads succeed: the probe must report no bridge and read no version.
    const std::vector<std::string> nodes{
        MakeDisk(dir, "bridge-00", 0x00, 0x11), MakeDisk(dir, "silent", std::nullopt, 0),
        MakeDisk(dir, "bridge-20", 0x20, 0x22), (dir / "missing").string(),
        MakeDisk(dir, "bridge-00b", 0x00, 0x33)};
    ConsoleCapture console;
    const auto results = ProbeDisks(nodes);
    ASSERT_EQ(results.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(results[i].node, nodes[i]) << "results in the order given";
    }
    EXPECT_TRUE(results[0].Bridge());
    EXPECT_FALSE(results[0].version.has_value()) << "status 0x00 carries no register byte";
    EXPECT_FALSE(results[1].Bridge());
    EXPECT_EQ(results[1].identifyStatus, 0xF2U);
    EXPECT_FALSE(results[2].Bridge());
    EXPECT_EQ(results[2].identifyStatus, 0x20U);
    EXPECT_EQ(results[3].openError, ENOENT);
    EXPECT_TRUE(results[4].Bridge());
    // Every probe printed its own whole timing line.
    const auto text = console.Text();
    size_t lines = 0;
    for (size_t at = text.find("GetAckData:"); at != std::string::npos;
         at = text.find("GetAckData:", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 4U);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vtx
