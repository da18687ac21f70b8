// What the history's tests share: a record as a line's update leaves it.
#pragma once

#include "store/record.hpp"

#include <string>

namespace vtx::store_test {

// A record of the device /dev/sdz with its backup and table CRC-32; follows names the record it
// went on from.
inline UpdateRecord Record(const std::string& id, const std::string& follows = "") {
    UpdateRecord record;
    record.id = id;
    record.follows = follows;
    record.device = "/dev/sdz";
    record.started = "2026-12-18T10:00:00Z";
    record.backup = "/state/backups/sdz-" + id + ".bin";
    record.tableCrc32 = 0x0badc0de;
    return record;
}

} // namespace vtx::store_test
