// The firmware writer, reader and reset.
#include "firmware/firmware.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "firmware/sector_writer.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"
#include "protocol/status.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace vtx {

// Writes a firmware image to the bridge's flash, copies the flash into a file, and resets the
// bridge. The work is done by WriteFirmwareStream and ReadFirmwareInto, which take an open file,
// move one 4096-byte sector at a time and return a detailed error. WriteFirmwareFile and
// ReadFirmwareImage open the path for them and reduce the result to a bool. While
// WriteFirmwareFile runs, it stores the percentage in UpdatePro after each sector; the variable is
// atomic, so another thread can read it meanwhile.
std::atomic<double> UpdatePro{0.0};

namespace {

// The result of fclose is dropped. That loses nothing here, because WriteFirmwareFile opens its
// file for reading only.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
using SectorBuffer = std::array<uint8_t, kFlashSectorSize>;

// A 4096-byte buffer, or none when memory is short.
std::unique_ptr<SectorBuffer> ObtainBuffer() {
    // Turns the exception into a null pointer, so that callers can report lack of memory as an
    // Error like other failures.
    try {
        return std::make_unique<SectorBuffer>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Reads the next `expected` bytes of the image into buffer; the rest of the buffer is 0xFF, the
// erased value, so nothing of an earlier sector is written again. False on a read error or when
// the file delivers fewer bytes than its length promised (it shrank while being written).
bool ReadSectorFromFile(std::FILE* file, SectorBuffer& buffer, size_t expected) {
    buffer.fill(0xFF);
    const size_t got = std::fread(buffer.data(), 1, expected, file);
    return std::ferror(file) == 0 && got == expected;
}

// With errnum 0 the message stands alone; otherwise the system's text for it follows after a
// colon.
Error FileError(ErrorKind kind, const std::string& message, int errnum = 0) {
    return Error{.kind = kind,
                 .errnum = errnum,
                 .message = message + (errnum != 0 ? ": " + ErrnoText(errnum) : ""),
                 .status = 0,
                 .flash = std::nullopt};
}

Error OutOfMemory() {
    return Error{.kind = ErrorKind::Internal,
                 .errnum = ENOMEM,
                 .message = "out of memory for the 4 KiB sector buffer",
                 .status = 0,
                 .flash = std::nullopt};
}

} // namespace

// The switch has no default, so compilers that check enum switches can warn about a phase left
// out. A value outside the enum gives an empty string.
const char* PhaseName(UpdatePhase phase) {
    switch (phase) {
    case UpdatePhase::Reading:
        return "Reading";
    case UpdatePhase::Erasing:
        return "Erasing";
    case UpdatePhase::Writing:
        return "Writing";
    case UpdatePhase::Verifying:
        return "Verifying";
    }
    return "";
}

// The stream must be seekable and stays open for the caller to close. Sector 0 is prepared in
// full, configuration table included, before the loop starts to change the flash.
std::expected<void, Error> WriteFirmwareStream(CommandContext& context, std::FILE* file,
                                               const char* shownPath, const WriterOptions& options,
                                               const ProgressCallback& progress) {
    auto buffer = ObtainBuffer();
    if (!buffer) {
        ConsolePrintf("\nAllocate memory 4K bytes fail!!!\n");
        return std::unexpected(OutOfMemory());
    }
    // The length is taken once; a file that later delivers less is a read failure, never a
    // sector of padding presented as the image.
    std::fseek(file, 0, SEEK_END);
    // ftell gives -1 when it fails. The length then counts as 0, and the test of end further down
    // returns the image error before the flash is touched.
    const long end = std::ftell(file);
    const auto length = static_cast<uint32_t>(end < 0 ? 0 : end);
    ConsolePrintf("Firmware file %s length = %u\n", shownPath, length);
    // Bytes of the file beyond options.limit are left out without an error.
    const uint32_t total = std::min(length, options.limit);
    ConsolePrintf("%u bytes will be written to VTX7740 totally.\n", total);
    // Valid for address 0 and for addresses below total; beyond that the unsigned subtraction
    // would wrap. With 10000 bytes in total, address 8192 gives 1808, and ReadSectorFromFile fills
    // the rest with 0xFF.
    const auto expectedAt = [&](uint32_t address) {
        return static_cast<size_t>(std::min<uint32_t>(kFlashSectorSize, total - address));
    };

    std::fseek(file, 0, SEEK_SET);
    // A sector is read from the file before it is erased, so a failure at address 0x2000 means
    // that sectors 0 and 1 are already written and the third is untouched. At address 0 nothing
    // has changed yet.
    const auto imageFailed = [&](uint32_t address) {
        Error error = FileError(ErrorKind::File, std::string("reading the image ") + shownPath +
                                                     " failed or it shrank while being written");
        error.flash =
            FlashPlace{.step = FlashStep::ImageRead, .address = address, .changed = address > 0};
        return std::unexpected(std::move(error));
    };
    FlashChannel flash(context, options.flashOption);
    if (end < 0 || !ReadSectorFromFile(file, *buffer, expectedAt(0))) {
        ConsolePrintf("\nRead firmware file %s fail!!!\n", shownPath);
        return imageFailed(0);
    }
    // Erasing sector 0 wipes the bridge's own table with it, so the table is fetched first and
    // laid over the start of the image in the buffer. If that read fails, this function has not
    // erased anything yet.
    if (options.config == ConfigTable::KeepBridges) {
        ConsolePrintf("Read CFG Table from VTX7740......\n");
        ConsolePrintf("Read ROM address = 0x%X\n", 0U);
        if (auto read =
                flash.ReadChunk(0, std::span<uint8_t, kChunkSize>(buffer->data(), kChunkSize));
            !read) {
            ConsolePrintf("\nRead CFG Table from form VTX7740 fail!!! ROM address = 0x%X\n", 0U);
            read.error().message = "reading the bridge's configuration table at 0x0 failed three "
                                   "times (" +
                                   DescribeStatus(read.error().status) + ")";
            return read;
        }
        ConsolePrintf("Read CFG Table from VTX7740 successfully.\n");
    }

    // Every chunk is written, erased or not, and nothing is read back: the plain writer's
    // commands on the wire are exactly the erase and the 32 writes of each sector.
    const SectorWriteOptions sector{
        .skip = ChunkSkip::None, .verify = Verification::Off, .repairs = 0};
    // Progress is the share of sectors written, sector 0 included, so it ends at exactly 100.
    const uint32_t sectors =
        std::max<uint32_t>(1, (total + kFlashSectorSize - 1) / kFlashSectorSize);
    const auto told = [&](uint32_t written) {
        if (progress) {
            progress(
                {UpdatePhase::Writing, written == sectors ? 100.0 : 100.0 * written / sectors});
        }
    };
    // For 10000 bytes the addresses are 0, 4096 and 8192. The buffer for address 0 was filled
    // above, so only later sectors are read here; reading again at 0 would lose the kept table and
    // move the file on by one sector.
    for (uint32_t address = 0; address == 0 || address < total; address += kFlashSectorSize) {
        if (address > 0) {
            ConsolePrintf("WrittenLen:%u,TotalWriteLen:%u", address, total);
            if (!ReadSectorFromFile(file, *buffer, expectedAt(address))) {
                ConsolePrintf("\nRead firmware file %s fail!!!\n", shownPath);
                return imageFailed(address);
            }
        }
        VTX_TRY_VOID(WriteFlashSector(flash, address,
                                      std::span<const uint8_t, kFlashSectorSize>(*buffer), sector));
        // Told after the sector is written, so the share never counts one still in progress. The
        // first of three sectors gives 33.3.
        told(address / kFlashSectorSize + 1);
    }
    ConsolePrintf("All firmware file are written to VTX7740.\n");
    return {};
}

bool WriteFirmwareFile(CommandContext& context, const char* path, bool keepConfigTable,
                       bool largeImage, bool flashOption) {
    File file(std::fopen(path, "rb"));
    if (!file) {
        ConsolePrintf("\nCan't open file: %s!!!\n", path);
        return false;
    }
    const WriterOptions options{.config = keepConfigTable ? ConfigTable::KeepBridges
                                                          : ConfigTable::TakeFiles,
                                .limit = largeImage ? kLargeImageLimit : kImageLimit,
                                .flashOption = flashOption};
    // The details of an error end here: the caller learns only that the write failed, and the
    // reason is left to the console output.
    return WriteFirmwareStream(
               context, file.get(), path, options,
               [](const FlashProgress& progress) { UpdatePro.store(progress.percent); })
        .has_value();
}

// The caller owns fd, and sectors already written to it stay there when a later one fails. Whole
// sectors are read and written, so options.length should be a multiple of 4096 for the output to
// have that length and the progress to end at 100.
std::expected<void, Error> ReadFirmwareInto(CommandContext& context, int fd, const char* shownPath,
                                            const ReaderOptions& options) {
    auto buffer = ObtainBuffer();
    if (!buffer) {
        ConsolePrintf("\nAllocate memory 4K bytes fail!!!\n");
        return std::unexpected(OutOfMemory());
    }
    ConsolePrintf("Read 4K bytes every time...\n");
    FlashChannel flash(context, options.flashOption);
    for (uint32_t address = 0; address < options.length; address += kFlashSectorSize) {
        ConsolePrintf("Reading firmware from address 0x%X......\n", address);
        {
            const ExchangeHold hold(context); // a sector's chunks prove each other's answers
            for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
                // Each chunk lands at its own place in the sector buffer, so the file is written
                // only once all chunks of the sector have been read.
                const auto chunk =
                    std::span<uint8_t, kChunkSize>(buffer->data() + offset, kChunkSize);
                if (auto read = flash.ReadChunk(address + offset, chunk); !read) {
                    ConsolePrintf("\nRead firmware image address = 0x%X form VTX7740 fail!!!\n",
                                  address + offset);
                    return read;
                }
            }
        }
        // The hold ended with the block above, so the exchange is not kept from others while the
        // file is written.
        if (!WriteAll(fd, *buffer)) {
            // Saved at once, because the console output that follows may change errno.
            const int errnum = errno;
            ConsolePrintf("\nWrite Image file %s fail!!!\n", shownPath);
            return std::unexpected(FileError(
                ErrorKind::File, std::string("writing ") + shownPath + " failed", errnum));
        }
        if (options.progress) {
            options.progress(100.0 * (address + kFlashSectorSize) / options.length);
        }
    }
    return {};
}

// When reading fails after the file was created, the file stays with the sectors copied so far,
// and another call with the same path stops at the exclusive open.
bool ReadFirmwareImage(CommandContext& context, const char* path, bool largeImage,
                       bool flashOption) {
    // Created exclusively: an existing file or a link at the path is never written through.
    // A backup of the flash is its owner's alone.
    UniqueFd file(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        if (errno == EEXIST) {
            ConsolePrintf("\nThe file %s already exists!!!\n", path);
        } else {
            ConsolePrintf("\nCan't open file: %s!!!\n", path);
        }
        return false;
    }
    const ReaderOptions options{.length = largeImage ? kLargeImageLimit : kImageLimit,
                                .flashOption = flashOption};
    return ReadFirmwareInto(context, file.Get(), path, options).has_value();
}

// Status 0 is the only success; callers that need the actual status use ResetBridge.
bool ResetVTX7740(CommandContext& context) {
    return ResetBridge(context) == 0;
}

// Sends the reset up to three times and stops at the first status 0. Otherwise the status of the
// last try is returned, and those of the earlier tries are not kept.
uint32_t ResetBridge(CommandContext& context) {
    uint32_t status = 0;
    for (int triesLeft = 3; triesLeft > 0;) {
        ConsolePrintf("Send Reset to Drive 0x%02X. Retry counter = %d\n",
                      static_cast<uint32_t>(context.DeviceHandle), triesLeft);
        status = IFCmdReset(context, kCascadeAll, kCascadeAll);
        // Counted down after the message, so the console shows 3, 2 and 1, the current try
        // included.
        --triesLeft;
        if (status == 0) {
            break;
        }
    }
    return status;
}

} // namespace vtx
