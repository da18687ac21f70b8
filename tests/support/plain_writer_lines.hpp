// The plain writer's console lines for an image of two sectors (8192 bytes) written with the
// bridge's own configuration table, byte for byte as it has always printed them.
#pragma once

#include <string>

namespace vtx::test {

inline std::string PlainWriterLinesForTwoSectors(const std::string& path) {
    return "Firmware file " + path +
           " length = 8192\n"
           "8192 bytes will be written to VTX7740 totally.\n"
           "Read CFG Table from VTX7740......\n"
           "Read ROM address = 0x0\n"
           "Read CFG Table from VTX7740 successfully.\n"
           "Erase 4KB of ROM address = 0x0\n"
           "Writing firmware file address = 0x0 to VTX7740......\n"
           "WrittenLen:4096,TotalWriteLen:8192Erase 4KB of ROM address = 0x1000\n"
           "Writing firmware file address = 0x1000 to VTX7740......\n"
           "All firmware file are written to VTX7740.\n";
}

} // namespace vtx::test
