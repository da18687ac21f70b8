// The emulator's FUSE file: the disk the host reads and the status snapshot.
#include "server_state.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>

namespace vtx::emu {
namespace {

// The server a callback serves: FUSE hands every callback the pointer given to fuse_new.
Server& ServerOf() {
    return *static_cast<Server*>(fuse_get_context()->private_data);
}

// Each size is worked out anew at each call. The disk's size comes from the model even when a
// replay is being served.
int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    Server& server = ServerOf();
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (std::strcmp(path, kDiskName) == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(server.model->DiskSectors() * kSectorSize);
    } else if (std::strcmp(path, kStatusName) == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        // This is the length of the status as it stands now, while an open handle reads the text
        // taken when it was opened. The two can differ once a counter gains a digit; reads still
        // end properly because Open sets direct_io and Read itself reports the end.
        st->st_size = static_cast<off_t>(StatusJson(server).size());
    } else {
        return -ENOENT;
    }
    return 0;
}

// The offset handed to fill is 0, which tells libfuse that the whole listing comes in this one
// call, so the offset parameter has no use here.
int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    // Both names begin with the slash that FUSE paths carry. Directory entries must not have it,
    // so the + 1 steps over it.
    for (const char* name : {".", "..", kDiskName + 1, kStatusName + 1}) {
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    Server& server = ServerOf();
    const bool disk = std::strcmp(path, kDiskName) == 0;
    if (!disk && std::strcmp(path, kStatusName) != 0) {
        return -ENOENT;
    }
    // Masking with O_ACCMODE leaves just the access mode, so write-only and read-write opens are
    // both refused whatever other flags come with them. The refusal is counted before the log
    // line, and the status shows the count as writes_refused.
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        ++server.writesRefused;
        const fuse_context* caller = fuse_get_context();
        fmt::print(stderr, "vtx-emulator: refused to open {} for writing (pid {})\n", path,
                   caller != nullptr ? caller->pid : 0);
        return -EROFS;
    }
    // Every read must reach the bridge: no page cache, no read-ahead.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = 0;
    if (!disk) {
        // The status is frozen per open. A reader that fetches it in several pieces gets one
        // consistent JSON text, even though the counters move between its reads, and two readers
        // never share a snapshot.
        fi->fh = server.nextHandle++;
        server.statusSnapshots[fi->fh] = StatusJson(server);
    }
    return 0;
}

// FUSE calls this once per open, after the last descriptor for it is closed, so no Read can still
// need the snapshot. For the disk there is none under its handle and the erase changes nothing.
int Release(const char*, fuse_file_info* fi) {
    Server& server = ServerOf();
    server.statusSnapshots.erase(fi->fh);
    return 0;
}

// Status reads are answered from the snapshot and return early, so they touch neither the request
// counters nor the latency. Disk reads are counted, delayed, and then served either by the replay
// or by the model.
int Read(const char* path, char* out, size_t size, off_t offset, fuse_file_info* fi) {
    Server& server = ServerOf();
    if (std::strcmp(path, kStatusName) == 0) {
        const auto& text = server.statusSnapshots[fi->fh];
        // Zero bytes mean end of file. The test also keeps the unsigned subtraction below from
        // wrapping round.
        if (offset >= static_cast<off_t>(text.size())) {
            return 0;
        }
        const size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
        std::memcpy(out, text.data() + offset, n);
        return static_cast<int>(n);
    }
    // With 512-byte sectors, 512 bytes at offset 1024 count as single, while 1024 bytes at offset
    // 0 or 512 bytes at offset 100 do not.
    const bool single = size == kSectorSize && offset % kSectorSize == 0;
    (single ? server.readRequests512 : server.readRequestsOther)++;
    // The delay is taken once per request, not per sector, so a large read waits no longer than a
    // small one.
    if (server.latencyMicros > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(server.latencyMicros));
    }
    // The tools read one sector per request; anything larger is someone else (udev, the page
    // cache) and cannot be part of a packet. It is handed over one sector at a time, in order.
    if (server.replay) {
        // The host's exchanges are single-sector reads; anything larger is no part of one.
        std::array<uint8_t, kSectorSize> sector{};
        // For a larger read the replay is never asked: sector stays zero, the host gets zeros, and
        // the trace does not move on. A single read passes through here exactly once.
        for (size_t done = 0; done < size; done += kSectorSize) {
            const uint64_t lba = (static_cast<uint64_t>(offset) + done) / kSectorSize;
            if (single && !server.replay->Read(lba, sector)) {
                return -EIO;
            }
            std::memcpy(out + done, sector.data(), std::min<size_t>(kSectorSize, size - done));
        }
        return static_cast<int>(size);
    }
    const auto origin = single ? BridgeModel::Origin::Sector : BridgeModel::Origin::Foreign;
    size_t done = 0;
    std::array<uint8_t, kSectorSize> sector{};
    while (done < size) {
        // An unaligned read is cut at sector borders. With 512-byte sectors, 1000 bytes from
        // offset 700 take 324 bytes of sector 1 (from byte 188), 512 of sector 2 and 164 of sector
        // 3.
        const uint64_t position = static_cast<uint64_t>(offset) + done;
        const uint64_t lba = position / kSectorSize;
        const size_t within = position % kSectorSize;
        const size_t got = server.model->Read(lba, sector, origin);
        // The comparison comes first because got - within is unsigned and would wrap when the
        // model returns fewer bytes than the starting position.
        const size_t usable = got > within ? std::min(got - within, size - done) : 0;
        std::memcpy(out + done, sector.data() + within, usable);
        done += usable;
        // A short sector ends the request with what was gathered so far. It also guarantees that
        // the loop ends: a full sector always adds at least one byte to done.
        if (got < kSectorSize) {
            break;
        }
    }
    // Nothing read inside the disk is an error; nothing read at or past its end is a plain end of
    // file and returns 0.
    if (done == 0 && static_cast<uint64_t>(offset) < server.model->DiskSectors() * kSectorSize) {
        return -EIO;
    }
    return static_cast<int>(done);
}

// Open already turns away writers, but a truncate by path needs no open and arrives here through
// Truncate, so it is counted and logged as well.
int Write(const char* path, const char*, size_t, off_t, fuse_file_info*) {
    Server& server = ServerOf();
    ++server.writesRefused;
    fmt::print(stderr, "vtx-emulator: refused a write to {}\n", path);
    return -EROFS;
}

int Truncate(const char* path, off_t, fuse_file_info*) {
    return Write(path, nullptr, 0, 0, nullptr);
}

} // namespace

std::string StatusJson(const Server& server) {
    const auto stats = server.model->Stats();
    // A default-made json value is null; starting from an object makes an empty command list print
    // as {}.
    nlohmann::json commands = nlohmann::json::object();
    for (const auto& [opcode, count] : stats.commandsByOpcode) {
        // JSON keys must be strings, so opcode 10 becomes "0x0A".
        commands[fmt::format("0x{:02X}", opcode)] = count;
    }
    const auto version = server.model->Version();
    // A replay has its own set of keys, because in that mode Read never asks the model and its
    // counters would say nothing about the host.
    if (server.replay) {
        return nlohmann::json{{"replay", true},
                              {"matched", server.replay->Matched()},
                              {"remaining", server.replay->Remaining()},
                              {"failed", server.replay->Failed()},
                              {"difference", server.replay->Difference()},
                              {"read_requests_512", server.readRequests512},
                              {"read_requests_other", server.readRequestsOther},
                              {"loop", server.LoopPath()}}
                   .dump(2) +
               "\n";
    }
    return nlohmann::json{
               {"reads", stats.reads},
               {"packets", stats.packets},
               {"commands", stats.commands},
               {"commands_by_opcode", commands},
               {"violations", stats.violations},
               {"faults_fired", stats.faultsFired},
               {"foreign_reads", stats.foreignReads},
               {"flash_erases", stats.flashErases},
               {"flash_writes", stats.flashWrites},
               {"powered_off", stats.poweredOff},
               {"writes_refused", server.writesRefused},
               {"read_requests_512", server.readRequests512},
               {"read_requests_other", server.readRequestsOther},
               {"version", fmt::format("{:02x}", fmt::join(version, ""))},
               {"loop", server.LoopPath()},
           }
               .dump(2) +
           "\n";
}

// The braces set every callback to null, which libfuse takes as not provided; only what is
// assigned here is served by this code.
fuse_operations DiskOperations() {
    fuse_operations operations{};
    operations.getattr = GetAttr;
    operations.readdir = ReadDir;
    operations.open = Open;
    operations.release = Release;
    operations.read = Read;
    operations.write = Write;
    operations.truncate = Truncate;
    return operations;
}

} // namespace vtx::emu
