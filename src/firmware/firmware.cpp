// The firmware writer, reader and reset.
#include "firmware/firmware.hpp"

#include "protocol/command.hpp"
#include "protocol/console.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>
#include <vector>

namespace vtx {

std::atomic<double> UpdatePro{0.0};

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int Get() const { return fd_; }

  private:
    int fd_;
};

// A 4096-byte buffer, or none when memory is short.
std::unique_ptr<std::array<uint8_t, kFlashSectorSize>> ObtainBuffer() {
    try {
        return std::make_unique<std::array<uint8_t, kFlashSectorSize>>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Reads the next sector of the image into buffer; the bytes the file does not supply are 0xFF,
// the erased value, so nothing of an earlier sector is written again. False on a read error.
bool ReadSectorFromFile(std::FILE* file, std::array<uint8_t, kFlashSectorSize>& buffer) {
    buffer.fill(0xFF);
    (void)std::fread(buffer.data(), 1, buffer.size(), file);
    return std::ferror(file) == 0;
}

uint32_t ReadChunk(CommandContext& context, uint32_t address, uint8_t* destination,
                   bool flashOption) {
    return WithRetries([&] {
        return IFCmdReadFlashRom(context, kCascadeAll, kCascadeAll, address,
                                 std::span<uint8_t, kChunkSize>(destination, kChunkSize),
                                 flashOption);
    });
}

// Erases the sector at address and writes its 32 chunks from buffer; prints the step lines and
// the failure line. False on failure.
bool EraseAndWriteSector(CommandContext& context, uint32_t address,
                         const std::array<uint8_t, kFlashSectorSize>& buffer, bool flashOption) {
    ConsolePrintf("Erase 4KB of ROM address = 0x%X\n", address);
    if (WithRetries([&] {
            return IFCmdEraseFlashRomSector(context, kCascadeAll, kCascadeAll, address,
                                            flashOption);
        }) != 0) {
        ConsolePrintf("\nErase 4KB from ROM address 0x%X fail!!!\n", address);
        return false;
    }
    ConsolePrintf("Writing firmware file address = 0x%X to VTX7740......\n", address);
    for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
        const auto chunk = std::span<const uint8_t, kChunkSize>(buffer.data() + offset, kChunkSize);
        if (WithRetries([&] {
                return IFCmdWriteFlashRom(context, kCascadeAll, kCascadeAll, address + offset,
                                          chunk, flashOption);
            }) != 0) {
            ConsolePrintf("\nWrite firmware file address = 0x%X to VTX7740 fail!!!\n",
                          address + offset);
            return false;
        }
    }
    return true;
}

} // namespace

bool WriteFirmwareFile(CommandContext& context, const char* path, bool keepConfigTable,
                       bool largeImage, bool flashOption) {
    File file(std::fopen(path, "rb"));
    if (!file) {
        ConsolePrintf("\nCan't open file: %s!!!\n", path);
        return false;
    }
    auto buffer = ObtainBuffer();
    if (!buffer) {
        ConsolePrintf("\nAllocate memory 4K bytes fail!!!\n");
        return false;
    }
    std::fseek(file.get(), 0, SEEK_END);
    const auto length = static_cast<uint32_t>(std::ftell(file.get()));
    ConsolePrintf("Firmware file %s length = %u\n", path, length);
    const uint32_t limit = largeImage ? kLargeImageLimit : kImageLimit;
    const uint32_t total = std::min(length, limit);
    ConsolePrintf("%u bytes will be written to VTX7740 totally.\n", total);

    std::fseek(file.get(), 0, SEEK_SET);
    if (!ReadSectorFromFile(file.get(), *buffer)) {
        ConsolePrintf("\nRead firmware file %s fail!!!\n", path);
        return false;
    }
    if (keepConfigTable) {
        ConsolePrintf("Read CFG Table from VTX7740......\n");
        ConsolePrintf("Read ROM address = 0x%X\n", 0U);
        if (ReadChunk(context, 0, buffer->data(), flashOption) != 0) {
            ConsolePrintf("\nRead CFG Table from form VTX7740 fail!!! ROM address = 0x%X\n", 0U);
            return false;
        }
        ConsolePrintf("Read CFG Table from VTX7740 successfully.\n");
    }

    // Progress is the share of sectors written, sector 0 included, so it ends at exactly 100.
    const uint32_t sectors =
        std::max<uint32_t>(1, (total + kFlashSectorSize - 1) / kFlashSectorSize);
    if (!EraseAndWriteSector(context, 0, *buffer, flashOption)) {
        return false;
    }
    UpdatePro.store(100.0 / sectors);
    for (uint32_t address = kFlashSectorSize; address < total; address += kFlashSectorSize) {
        ConsolePrintf("WrittenLen:%u,TotalWriteLen:%u", address, total);
        if (!ReadSectorFromFile(file.get(), *buffer)) {
            ConsolePrintf("\nRead firmware file %s fail!!!\n", path);
            return false;
        }
        if (!EraseAndWriteSector(context, address, *buffer, flashOption)) {
            return false;
        }
        const uint32_t written = address / kFlashSectorSize + 1;
        UpdatePro.store(written == sectors ? 100.0 : 100.0 * written / sectors);
    }
    ConsolePrintf("All firmware file are written to VTX7740.\n");
    return true;
}

bool ReadFirmwareImage(CommandContext& context, const char* path, bool largeImage,
                       bool flashOption) {
    // Created exclusively: an existing file or a link at the path is never written through.
    Descriptor file(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.Get() < 0) {
        if (errno == EEXIST) {
            ConsolePrintf("\nThe file %s already exists!!!\n", path);
        } else {
            ConsolePrintf("\nCan't open file: %s!!!\n", path);
        }
        return false;
    }
    auto buffer = ObtainBuffer();
    if (!buffer) {
        ConsolePrintf("\nAllocate memory 4K bytes fail!!!\n");
        return false;
    }
    ConsolePrintf("Read 4K bytes every time...\n");
    const uint32_t size = largeImage ? kLargeImageLimit : kImageLimit;
    for (uint32_t address = 0; address < size; address += kFlashSectorSize) {
        ConsolePrintf("Reading firmware from address 0x%X......\n", address);
        for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
            if (ReadChunk(context, address + offset, buffer->data() + offset, flashOption) != 0) {
                ConsolePrintf("\nRead firmware image address = 0x%X form VTX7740 fail!!!\n",
                              address + offset);
                return false;
            }
        }
        size_t done = 0;
        while (done < buffer->size()) {
            const ssize_t n = ::write(file.Get(), buffer->data() + done, buffer->size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ConsolePrintf("\nWrite Image file %s fail!!!\n", path);
                return false;
            }
            done += static_cast<size_t>(n);
        }
    }
    return true;
}

bool ResetVTX7740(CommandContext& context) {
    uint32_t status = 0;
    for (int triesLeft = 3; triesLeft > 0;) {
        ConsolePrintf("Send Reset to Drive 0x%02X. Retry counter = %d\n",
                      static_cast<uint32_t>(context.DeviceHandle), triesLeft);
        status = IFCmdReset(context, kCascadeAll, kCascadeAll);
        --triesLeft;
        if (status == 0) {
            break;
        }
    }
    return status == 0;
}

} // namespace vtx
