// The flash operations over the bridge's commands.
#include "firmware/flash_channel.hpp"

#include "base/try.hpp"
#include "protocol/status.hpp"

#include <cstdio>

namespace vtx {
namespace {

// Call this only once WithRetries has given up: the words "failed three times" hold because it
// returns non-zero only after its third issue. An erase or write starts out marked as changed, and
// EraseSector may take that back. A read of 0x1080 that ends in 0xE0 gives "reading flash at
// 0x1080 failed three times (status 0xE0, ...)".
Error Failed(FlashStep step, uint32_t address, uint32_t status, const std::string& what) {
    return Error{.kind = KindOfStatus(status),
                 .errnum = 0,
                 .message = what + " at " + Hex(address) + " failed three times (" +
                            DescribeStatus(status) + ")",
                 .status = status,
                 .flash =
                     FlashPlace{.step = step,
                                .address = address,
                                .changed = step == FlashStep::Erase || step == FlashStep::Write}};
}

} // namespace

std::string DescribeStatus(uint32_t status) {
    if (status == STATUS_NO_DATA) {
        return "the bridge answered with status 0x00 and no data";
    }
    // %02X is a minimum width, so a full 32-bit status prints eight digits; even then the text is
    // 19 characters and fits.
    char text[64];
    std::snprintf(text, sizeof text, "status 0x%02X, ", status);
    return text + std::string(StatusName(status));
}

// Expects a failed status: zero, like STATUS_NO_DATA and every status not listed, falls to the
// default and would be reported as Bridge.
ErrorKind KindOfStatus(uint32_t status) {
    switch (status) {
    case STATUS_ACK_TIMEOUT:
    case STATUS_ACK_UNRECOGNISED:
        return ErrorKind::NoBridge;
    case STATUS_SEND_FAILED:
    case STATUS_ACK_READ_FAILED:
        return ErrorKind::Device;
    default:
        return ErrorKind::Bridge;
    }
}

std::expected<void, Error> FlashChannel::ReadChunk(uint32_t address,
                                                   std::span<uint8_t, kChunkSize> destination) {
    // An answer equal to the sector shown before the packet is settled, never taken as it is.
    const uint32_t status = WithRetries(context_, [&] {
        // The guard sits inside the retry, so each of the up to three issues settles its own
        // answer, and a non-zero status from either wrapper uses up one try.
        return WithFreshAnswer(context_, [&] {
            return WithData(context_, IFCmdReadFlashRom(context_, kCascadeAll, kCascadeAll, address,
                                                        destination, flashOption_));
        });
    });
    if (status != 0) {
        return std::unexpected(Failed(FlashStep::Read, address, status, "reading flash"));
    }
    return {};
}

std::expected<void, Error> FlashChannel::EraseSector(uint32_t address) {
    const uint32_t status = WithRetries(context_, [&] {
        return IFCmdEraseFlashRomSector(context_, kCascadeAll, kCascadeAll, address, flashOption_);
    });
    if (status != 0) {
        Error error = Failed(FlashStep::Erase, address, status, "erasing the sector");
        // FlashUpdater::Apply relies on this flag: with changed false it counts the sector as
        // untouched without calling HoldsOldContents, whose reads would need the same device.
        if (context_.Reader->ExchangeBusy()) {
            // Another process held the device's exchange: no read of the erase was ever made,
            // so the sector is as it was.
            error.flash->changed = false;
            if (const std::string holder = context_.Reader->ExchangeHolder(); !holder.empty()) {
                error.message += "; the device was held by " + holder;
            }
        }
        return std::unexpected(std::move(error));
    }
    return {};
}

// Has no busy case like EraseSector: a sector is erased before its chunks are written, so the
// flash counts as changed whatever became of this command.
std::expected<void, Error> FlashChannel::WriteChunk(uint32_t address,
                                                    std::span<const uint8_t, kChunkSize> bytes) {
    const uint32_t status = WithRetries(context_, [&] {
        return IFCmdWriteFlashRom(context_, kCascadeAll, kCascadeAll, address, bytes, flashOption_);
    });
    if (status != 0) {
        return std::unexpected(Failed(FlashStep::Write, address, status, "writing flash"));
    }
    return {};
}

// The tries share one buffer, which is handed out only after a zero status. The error is built
// here rather than by Failed because no flash step or address applies; flash stays empty, so
// callers must test it before use.
std::expected<CapabilitiesAnswer, Error> FlashChannel::Capabilities() {
    CapabilitiesAnswer answer{};
    const uint32_t status = WithRetries(context_, [&] {
        return WithFreshAnswer(context_, [&] {
            return WithData(context_,
                            IFCmdGetCapabilities(context_, kCascadeAll, kCascadeAll, answer));
        });
    });
    if (status != 0) {
        return std::unexpected(Error{.kind = KindOfStatus(status),
                                     .errnum = 0,
                                     .message = "asking the capabilities failed three times (" +
                                                DescribeStatus(status) + ")",
                                     .status = status,
                                     .flash = std::nullopt});
    }
    return answer;
}

} // namespace vtx
