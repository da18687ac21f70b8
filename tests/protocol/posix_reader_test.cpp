// The POSIX reader on real files, and the exchange lock across two contexts on one node.
#include "protocol/ack.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"
#include "protocol/crc.hpp"
#include "protocol/status.hpp"
#include "support/console_capture.hpp"
#include "support/scripted_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

class TempFile {
  public:
    // contents, then zeros up to truncateTo bytes (a sparse tail) when that is longer.
    explicit TempFile(const std::vector<uint8_t>& contents, off_t truncateTo = 0) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vtx-reader-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        EXPECT_GE(fd, 0);
        path_ = pattern;
        EXPECT_EQ(::write(fd, contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
        if (truncateTo > static_cast<off_t>(contents.size())) {
            EXPECT_EQ(::ftruncate(fd, truncateTo), 0);
        }
        ::close(fd);
    }
    ~TempFile() { std::filesystem::remove(path_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Sector k holds the byte k in every position; 0x11 holds an answer with status 0x20.
std::vector<uint8_t> DiskWithAnswer(size_t sectors, size_t extraBytes = 0) {
    std::vector<uint8_t> bytes(sectors * 512 + extraBytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i / 512);
    }
    const auto ack = test::MakeAckSector(0x20);
    std::copy(ack.begin(), ack.end(), bytes.begin() + ACK_LBA * 512);
    return bytes;
}

TEST(PosixReader, ReadsLandAtLbaTimes512) {
    TempFile file(DiskWithAnswer(64, 511));
    PosixSectorReader reader(file.Path());
    ASSERT_GE(reader.Handle(), 0);
    SectorBlock block;
    auto sector = std::span<uint8_t, kSectorSize>(block.bytes.data(), kSectorSize);
    for (uint32_t lba : {0U, 1U, 0x3FU, 0x2AU}) {
        SCOPED_TRACE(lba);
        ASSERT_TRUE(reader.ReadSector(lba, sector));
        EXPECT_TRUE(std::ranges::all_of(sector, [&](uint8_t b) { return b == lba; }));
    }
    EXPECT_FALSE(reader.ReadSector(64, sector)) << "511 bytes left: a short read fails";
    EXPECT_FALSE(reader.ReadSector(65, sector)) << "beyond the end";
}

TEST(PosixReader, CommandsOnAFileWhoseSector0x11HoldsAnAnswer) {
    TempFile file(DiskWithAnswer(0x600));
    auto context = OpenCommandContext(file.Path().c_str());
    ASSERT_NE(context, nullptr);
    ASSERT_GE(context->DeviceHandle, 0);
    uint8_t value = 0;
    EXPECT_EQ(IFCmdGetRegister(*context, 0xFF, 0xFF, 0xFF1, value), 0U);
    EXPECT_EQ(value, 1) << "the first answer byte";
    ConsoleCapture console;
    EXPECT_EQ(IFCmdIdentify(*context), 0x20U) << "Identify passes the status through";
}

TEST(PosixReader, AFileTooShortForThePacketFailsTheSend) {
    TempFile file(DiskWithAnswer(0x300));
    auto context = OpenCommandContext(file.Path().c_str());
    ConsoleCapture console;
    EXPECT_EQ(IFCmdReset(*context, 0xFF, 0xFF), STATUS_SEND_FAILED) << "the CRC group lies beyond";
}

// Records the LBAs of every read on one node, whichever context made them, in the order the
// reads were made; lock and unlock go to the real POSIX reader underneath.
class RecordingReader final : public SectorReader {
  public:
    RecordingReader(const std::string& path, std::mutex& mutex, std::vector<uint32_t>& log)
        : inner_(path), mutex_(mutex), log_(log) {}
    bool ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) override {
        {
            std::scoped_lock lock(mutex_);
            log_.push_back(lba);
        }
        return inner_.ReadSector(lba, out);
    }
    int Handle() const override { return inner_.Handle(); }
    void lock() override { inner_.lock(); }
    void unlock() override { inner_.unlock(); }

  private:
    PosixSectorReader inner_;
    std::mutex& mutex_;
    std::vector<uint32_t>& log_;
};

TEST(ExchangeLock, TwoThreadsOnOneNodeNeverInterleavePackets) {
    TempFile file(DiskWithAnswer(0x600), off_t{SEPARATOR_LBA + 1} * 512);
    std::mutex logMutex;
    std::vector<uint32_t> log;
    constexpr int kCommandsPerThread = 150;
    auto worker = [&](uint16_t registerBase) {
        auto context =
            OpenCommandContext(std::make_unique<RecordingReader>(file.Path(), logMutex, log));
        for (int i = 0; i < kCommandsPerThread; ++i) {
            uint8_t value = 0;
            EXPECT_EQ(IFCmdGetRegister(*context, 0xFF, 0xFF,
                                       static_cast<uint16_t>(registerBase + i), value),
                      0U);
        }
    };
    std::thread first(worker, 0x100);
    std::thread second(worker, 0x800);
    first.join();
    second.join();

    // Split the log into exchanges: packet reads up to the poll's read of 0x11. Each must be a
    // whole packet of the 16 LBAs with separators only between equal neighbours and a good CRC.
    size_t exchanges = 0;
    size_t i = 0;
    while (i < log.size()) {
        std::vector<uint8_t> bytes;
        uint32_t previous = 0;
        bool separated = false;
        for (; i < log.size() && log[i] != ACK_LBA; ++i) {
            if (log[i] == SEPARATOR_LBA) {
                ASSERT_FALSE(separated);
                separated = true;
                continue;
            }
            ASSERT_EQ(log[i] == previous, separated) << "read " << i;
            separated = false;
            previous = log[i];
            if (bytes.size() < 8) {
                bytes.push_back(static_cast<uint8_t>(log[i]));
                bytes.push_back(0);
            } else {
                bytes.push_back(static_cast<uint8_t>(log[i] & 0xFFU));
            }
        }
        ASSERT_LT(i, log.size());
        ++i; // the poll's read
        ASSERT_EQ(bytes.size(), 20U) << "exchange " << exchanges;
        const uint32_t crc = GetCrc32(bytes.data(), 16);
        ASSERT_EQ(bytes[16], crc >> 24U) << "exchange " << exchanges;
        ASSERT_EQ(bytes[19], crc & 0xFFU) << "exchange " << exchanges;
        ++exchanges;
    }
    EXPECT_EQ(exchanges, 2U * kCommandsPerThread);
}

} // namespace
} // namespace vtx
