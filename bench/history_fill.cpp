// Fills a history for the history benchmark: N records as a year of a production line leaves
// them (closed, digests dropped; one in every thousand still open, with its digests), written
// straight into a history database, or as an older version's JSON history for the import.
//   history_fill db PATH N [OPEN_EVERY]     history_fill json PATH N [OPEN_EVERY]
//                                 (one record in OPEN_EVERY is open; default 1000)
//   history_fill marks PATH N     an update's record writes into the history at PATH: its start,
//                                 a start and a done mark for each of N sectors, its end (ms)
#include "base/hex.hpp"
#include "store/history_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A digest as the JSON history of earlier versions wrote it: eight digits a chunk.
std::string Digest(const std::vector<uint32_t>& crcs) {
    return vtx::HexText(vtx::BytesOfCrc32s(crcs));
}

// One record in every `openEvery` is still open (an update cut and never finished).
size_t openEvery = 1000;

vtx::UpdateRecord Nth(size_t i) {
    // Names as the tool gives them: the id from the time and the process, the backup from the
    // node, the time, the version and the table.
    const size_t month = 1 + i / 100000 % 12;
    const size_t day = 1 + i / 3600 % 28;
    const size_t hour = i / 60 % 24;
    const size_t minute = i % 60;
    char id[64];
    std::snprintf(id, sizeof id, "2026%02zu%02zuT%02zu%02zu00Z-%zu-0", month, day, hour, minute,
                  100000 + i % 900000);
    char started[32];
    std::snprintf(started, sizeof started, "2026-%02zu-%02zuT%02zu:%02zu:00Z", month, day, hour,
                  minute);
    char ended[32];
    std::snprintf(ended, sizeof ended, "2026-%02zu-%02zuT%02zu:%02zu:41Z", month, day, hour,
                  minute);
    const std::string node = std::string(1, static_cast<char>('b' + i % 20));
    vtx::UpdateRecord r;
    r.id = id;
    r.device = "/dev/sd" + node;
    r.deviceKey = "block-8:" + std::to_string(16 * (1 + i % 20));
    r.tags.serial = "LINE-" + std::to_string(i);
    r.tags.path = "pci-0000:00:14.0-usb-0:" + std::to_string(1 + i % 8) + ":1.0-scsi-0:0:0:0";
    r.tableCrc32 = 0x1a2b3c4d;
    r.targetTable = std::string(256, 'a');
    r.savedTable = std::string(256, 'a');
    r.image = "/srv/line/firmware-0201.bin";
    r.imageCrc32 = 0x0badc0de;
    r.backup = "/root/.local/state/vtxflash/backups/sd" + node + "-" +
               std::string(id).substr(0, 16) + "-v010200000001-table1a2b.bin";
    r.backupCrc32 = 0x12345678;
    r.backupSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    r.restoreBackup = r.backup;
    r.started = started;
    r.versionBefore = "010200000001";
    r.marked = true;
    r.planned = {0,      0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000,
                 0x8000, 0x9000, 0xA000, 0xB000, 0xC000, 0xD000, 0xE000};
    if (i % openEvery == openEvery - 1) {
        r.open = true; // a cut update: still open, with the digests that tell its flash
        r.backupChunks.assign(480, 0x11111111);
        r.targetChunks.assign(480, 0x22222222);
        r.ended = started;
        r.result = "failed";
        r.reached = 5;
    } else {
        r.open = false;
        r.ended = ended;
        r.result = "success";
        r.versionAfter = "020100000007";
        r.reached = 14;
        r.reachedDone = true;
    }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fputs("usage: history_fill db|json|marks PATH N [OPEN_EVERY]\n", stderr);
        return 2;
    }
    if (argc == 5) {
        openEvery = std::max<size_t>(1, std::strtoull(argv[4], nullptr, 10));
    }
    const std::string mode = argv[1];
    const std::string path = argv[2];
    const size_t count = std::strtoull(argv[3], nullptr, 10);
    if (mode == "json") {
        std::ofstream out(path);
        out << "[";
        for (size_t i = 0; i < count; ++i) {
            const auto r = Nth(i);
            out << (i > 0 ? ",\n" : "\n") << R"({"id":")" << r.id << R"(","device":")" << r.device
                << R"(","device_key":")" << r.deviceKey << R"(","serial":")" << r.tags.serial
                << R"(","id_path":")" << r.tags.path << R"(","table_crc32":")"
                << vtx::Crc32Hex(r.tableCrc32) << R"(","target_table":")" << r.targetTable
                << R"(","image":")" << r.image << R"(","image_crc32":")"
                << vtx::Crc32Hex(r.imageCrc32) << R"(","backup":")" << r.backup
                << R"(","backup_crc32":")" << vtx::Crc32Hex(r.backupCrc32)
                << R"(","backup_chunks":")" << Digest(r.backupChunks) << R"(","target_chunks":")"
                << Digest(r.targetChunks) << R"(","saved_table":")" << r.savedTable
                << R"(","started":")" << r.started << R"(","ended":")" << (r.open ? "" : r.ended)
                << R"(","result":")" << (r.open ? "" : r.result) << R"(","version_before":")"
                << r.versionBefore << R"(","version_after":")" << r.versionAfter
                << R"(","restore_backup":")" << r.restoreBackup << "\"}";
        }
        out << "\n]\n";
        return out ? 0 : 1;
    }
    auto store =
        vtx::HistoryStore::Open(path, vtx::StoreAccess::ReadWrite, vtx::StoreVisibility::Private);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().message.c_str());
        return 1;
    }
    if (mode == "marks") {
        const auto start = std::chrono::steady_clock::now();
        auto record = Nth(count + 1000000000);
        record.id += "-" + std::to_string(::getpid()) + "-" +
                     std::to_string(start.time_since_epoch().count());
        record.open = true;
        bool ok = store->Insert(record).has_value();
        for (int sector = 0; sector < static_cast<int>(count) && ok; ++sector) {
            ok = store->Mark(record.id, sector, false) && store->Mark(record.id, sector, true);
        }
        ok = ok &&
             store->Finish(record.id, {.result = "success", .open = false}, vtx::ChainEnd::Keep);
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("%.0f\n", ms);
        return ok ? 0 : 1;
    }
    constexpr size_t kBatch = 50000;
    for (size_t start = 0; start < count; start += kBatch) {
        std::vector<vtx::UpdateRecord> batch;
        for (size_t i = start; i < std::min(count, start + kBatch); ++i) {
            batch.push_back(Nth(i));
        }
        if (auto written = store->InsertAll(batch); !written) {
            std::fprintf(stderr, "%s\n", written.error().message.c_str());
            return 1;
        }
    }
    return 0;
}
