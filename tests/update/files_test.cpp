// New files that appear whole or not at all, bounded reads of regular files, device identities.
#include "base/device_identity.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/printable.hpp"
#include "base/try.hpp"
#include "update/engine.hpp"

#include "support/temp_dir.hpp"
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx {
namespace {

using test::TempDir;

// The three writes differ in size (2048, 4096 and 10 bytes), so the size found at the path tells
// which of them put the file there.
TEST(NewFile, AppearsOnlyWhenCommittedAndNeverReplacesAnything) {
    TempDir dir;
    const auto path = dir.Path("backup.bin");
    {
        auto file = NewFile::Create(path, "backup");
        ASSERT_TRUE(file.has_value()) << file.error().message;
        const std::vector<uint8_t> half(2048, 0xAB);
        ASSERT_TRUE(WriteAll(file->Fd(), half));
        EXPECT_FALSE(std::filesystem::exists(path)) << "nothing visible before the commit";
        // Dropped without a commit: a failed backup leaves nothing behind.
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // An empty directory says more than a missing path: half-written data left under a temporary
    // name would be found here too.
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(path).parent_path()));

    const std::vector<uint8_t> bytes(4096, 0x5A);
    ASSERT_TRUE(WriteNewFile(path, bytes, "backup").has_value());
    EXPECT_EQ(std::filesystem::file_size(path), 4096U);

    // The link dangles: its target does not exist. A check with exists(), which follows links,
    // would call this name free, yet the name is taken and must be refused like the regular file.
    std::filesystem::create_symlink(dir.Path("elsewhere"), dir.Path("link"));
    for (const auto& taken : {path, dir.Path("link")}) {
        SCOPED_TRACE(taken);
        const auto again = WriteNewFile(taken, std::vector<uint8_t>(10, 1), "backup");
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, ErrorKind::Exists);
        EXPECT_NE(again.error().message.find("never replaces a file"), std::string::npos);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 4096U) << "the first backup is intact";
    EXPECT_FALSE(std::filesystem::exists(dir.Path("elsewhere"))) << "no write through a link";

    // A missing parent directory is a plain file error, kept apart from Exists, so a caller can
    // tell a taken name from a place that cannot be written.
    const auto missingDir = WriteNewFile(dir.Path("no/such/dir.bin"), bytes, "backup");
    ASSERT_FALSE(missingDir.has_value());
    EXPECT_EQ(missingDir.error().kind, ErrorKind::File);
    // A name of 10000 characters is over the 255 bytes Linux file systems commonly allow, so the
    // system call fails and its errno must come through unchanged in errnum.
    const auto tooLong = WriteNewFile(dir.Path(std::string(10000, 'x')), bytes, "backup");
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_EQ(tooLong.error().errnum, ENAMETOOLONG);
}

TEST(LoadImage, OnlyRegularFilesAndNeverMoreThanTheRegionAndOneByte) {
    TempDir dir;
    const auto fifo = dir.Path("fifo");
    // Opening a pipe for reading normally waits for a writer, and none comes here, so a loader
    // that opened it the plain way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto good = dir.Path("good.bin");
    std::ofstream(good) << std::string(6000, 'g');
    const auto over = dir.Path("over.bin");
    // 0xF000 is 61440, the limit named in the expected message. One byte more is the smallest file
    // that is too large: Refuse reports 1 byte over, Truncate returns exactly 61440 bytes.
    std::ofstream(over) << std::string(0xF000 + 1, 'o');
    const auto empty = dir.Path("empty.bin");
    std::ofstream(empty).close();
    // The bytes field is compared only for cases that load, and message only for cases that fail,
    // where it need be just a part of the error text.
    struct Case {
        std::string path;
        Oversize oversize;
        bool ok;
        size_t bytes;
        std::string message;
    };
    const std::vector<Case> cases{
        {good, Oversize::Refuse, true, 6000, ""},
        {over, Oversize::Refuse, false, 0, "1 bytes over the limit of 61440"},
        {over, Oversize::Truncate, true, 0xF000, ""},
        {empty, Oversize::Refuse, false, 0, "is empty"},
        {fifo, Oversize::Refuse, false, 0, "is a pipe"},            // would block forever
        {"/dev/zero", Oversize::Truncate, false, 0, "is a device"}, // would grow forever
        {dir.Path(""), Oversize::Refuse, false, 0, "is a directory"},
        {dir.Path("missing"), Oversize::Refuse, false, 0, "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.oversize == Oversize::Truncate ? " truncate" : ""));
        const auto image = LoadImage(c.path, ImageRegion::Normal, c.oversize);
        // This has to be an ASSERT: the branches below read the value or the error according to
        // c.ok, so a result of the other kind must end the test first.
        ASSERT_EQ(image.has_value(), c.ok) << (image ? "" : image.error().message);
        if (c.ok) {
            EXPECT_EQ(image->bytes.size(), c.bytes);
            EXPECT_EQ(image->crc32.size(), 8U);
        } else {
            EXPECT_NE(image.error().message.find(c.message), std::string::npos)
                << image.error().message;
        }
    }
}

TEST(DeviceIdentity, TheSameFileThroughAnotherNameIsTheSameDevice) {
    TempDir dir;
    const auto disk = dir.Path("disk.img");
    std::ofstream(disk) << "disk";
    // A hard link is a second directory entry for the same inode, while the symbolic link made
    // next is a file of its own that has to be followed to reach the disk image.
    ASSERT_EQ(::link(disk.c_str(), dir.Path("second-name.img").c_str()), 0);
    std::filesystem::create_symlink(disk, dir.Path("symlink.img"));
    const auto other = dir.Path("other.img");
    std::ofstream(other) << "other";

    const auto first = IdentifyDevice(disk);
    ASSERT_TRUE(first.has_value());
    for (const auto& alias : {dir.Path("second-name.img"), dir.Path("symlink.img")}) {
        const auto same = IdentifyDevice(alias);
        ASSERT_TRUE(same.has_value());
        EXPECT_TRUE(first->SharesKeyWith(*same)) << alias;
        // The identity is also taken through its text form and back, since that text is what an
        // update record stores as its device key.
        EXPECT_TRUE(DeviceIdentity::FromText(same->Text()).SharesKeyWith(*first));
    }
    const auto different = IdentifyDevice(other);
    ASSERT_TRUE(different.has_value());
    // Both files lie in one directory, so an identity that told only file systems apart would
    // wrongly match them.
    EXPECT_FALSE(first->SharesKeyWith(*different));
    EXPECT_FALSE(IdentifyDevice(dir.Path("")).has_value()) << "a directory is no device";
}

} // namespace
} // namespace vtx

namespace vtx {
namespace {

// Paths in advice a user pastes into a shell come back as the same word, whatever they hold.
TEST(ShellQuote, EveryPathReadsBackAsOneWord) {
    struct Case {
        std::string word;
        std::string quoted;
    };
    // Words of harmless characters stay bare. Others go in single quotes, where a quote inside
    // must close the string, add an escaped quote and open it again: it's becomes 'it'\''s'.
    // Control characters switch the whole word to the $'...' form, in which a line feed becomes
    // \x0A and quotes and backslashes are escaped too.
    const Case cases[] = {
        {"/dev/sdb", "/dev/sdb"},
        {"/home/a/fw-2.1_final.bin", "/home/a/fw-2.1_final.bin"},
        {"/tmp/a b.bin", "'/tmp/a b.bin'"},
        {"/tmp/x;reboot", "'/tmp/x;reboot'"},
        {"/tmp/$(touch pwned).bin", "'/tmp/$(touch pwned).bin'"},
        {"/tmp/it's.bin", "'/tmp/it'\\''s.bin'"},
        {"", "''"},
        // Control characters are written out, so a name never begins a line of its own on the
        // terminal; $'...' is bash's (and zsh's), the shells users paste into.
        {"/tmp/a\nvtxflash: forged.bin", "$'/tmp/a\\x0Avtxflash: forged.bin'"},
        {"/tmp/\x1b]0;t\x07it's\\.bin", "$'/tmp/\\x1B]0;t\\x07it\\'s\\\\.bin'"},
        {"/tmp/c1\xc2\x9b.bin", "$'/tmp/c1\\xC2\\x9B.bin'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(ShellQuote(c.word), c.quoted);
        // The shell itself is the judge: printf gives the word back unchanged.
        const bool dollar = c.quoted.starts_with("$'");
        // popen runs the command with sh, which need not know $'...'. Such words are therefore
        // handed to bash, and the whole printf command is quoted a second time so that it arrives
        // as the single argument of -c.
        const std::string command =
            dollar ? "/bin/bash -c " + ShellQuote("printf %s " + ShellQuote(c.word))
                   : "printf %s " + ShellQuote(c.word);
        std::FILE* shell = ::popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string back;
        char chunk[256];
        size_t n = 0;
        // The output is read to its end before pclose, and appended by length, so a word longer
        // than one chunk would come back whole.
        while ((n = std::fread(chunk, 1, sizeof chunk, shell)) > 0) {
            back.append(chunk, n);
        }
        EXPECT_EQ(::pclose(shell), 0);
        EXPECT_EQ(back, c.word);
    }
    EXPECT_EQ(EscapeControls("ok\x1b[2J\x07\x7f"), "ok\\x1B[2J\\x07\\x7F");
}

// What came from outside reaches a terminal with its control characters written out, and
// nothing else changed.
TEST(Printable, EscapesWhatATerminalWouldActOn) {
    // The bytes C2 9B encode U+009B, a C1 control, and are escaped, while C2 A0 lies just past
    // that range and stays. The literal is split before "31m" because a \x escape would otherwise
    // take in the digits that follow. The NUL case passes its length, as a plain C string would
    // end at the NUL.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"/dev/sdb", "/dev/sdb"},
        {"set the title \x1b]0;pwned\x07", "set the title \\x1B]0;pwned\\x07"},
        {"clear \x1b[2J", "clear \\x1B[2J"},
        {"cr\rback\bdel\x7f", "cr\\x0Dback\\x08del\\x7F"},
        {"lines\nand\ttabs stay", "lines\nand\ttabs stay"},
        {"C1 \xc2\x9b"
         "31m, not \xc2\xa0 or \xc3\xa9",
         "C1 \\xC2\\x9B31m, not \xc2\xa0 or \xc3\xa9"},
        {std::string("nul\0in", 6), "nul\\x00in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Printable(c.in), c.out);
    }
    // A name set into a line keeps to it: its line feeds and tabs are written out too.
    EXPECT_EQ(OneLine("img\nvtxflash: forged\t\x1b[2J"), "img\\x0Avtxflash: forged\\x09\\x1B[2J");
}

// Hexadecimal text: the lowercase the tools write, or either case where a user or an older file
// gave it; CRC-32s of eight digits, none for anything else.
TEST(Hex, TheDigitsAllowedAndTheCrcsTheyHold) {
    using Bytes = std::vector<uint8_t>;
    EXPECT_EQ(HexBytes("00ff1a"), (Bytes{0x00, 0xff, 0x1a}));
    EXPECT_EQ(HexBytes(""), Bytes{});
    // With the default digits, "0A" fails only for its capital letter; the same text is accepted
    // below once either case is allowed. "0" fails for its odd length.
    for (const char* bad : {"0", "0g", "0A", "zz"}) {
        EXPECT_FALSE(HexBytes(bad).has_value()) << bad;
    }
    EXPECT_EQ(HexBytes("0A", HexDigits::EitherCase), Bytes{0x0a});
    EXPECT_FALSE(HexBytes("0G", HexDigits::EitherCase).has_value());
    EXPECT_EQ(Crc32OfHex("DEADbeef"), 0xdeadbeef);
    // Seven digits, nine digits and eight with one that is not hexadecimal: the length and the
    // digits are both checked.
    for (const char* none : {"", "deadbee", "deadbeef0", "deadbeeg"}) {
        EXPECT_FALSE(Crc32OfHex(none).has_value()) << none;
    }
    EXPECT_EQ(Crc32Hex(0x0badc0de), "0badc0de");
    // An absent CRC becomes empty text, not "00000000", which would read as a real value.
    EXPECT_EQ(Crc32Hex(std::optional<uint32_t>()), "");
    const std::vector<uint32_t> crcs{0x00112233, 0xffffffff};
    // The byte order inside the buffer is left open here; what counts is that writing and reading
    // agree on it.
    EXPECT_EQ(Crc32sOfBytes(BytesOfCrc32s(crcs)), crcs);
    EXPECT_TRUE(Crc32sOfBytes(Bytes{1, 2, 3}).empty()) << "no whole CRC-32";
    EXPECT_EQ(Crc32sOfHex("00112233FFFFFFFF"), crcs);
}

} // namespace
} // namespace vtx
