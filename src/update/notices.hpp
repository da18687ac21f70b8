// What the update layer has to tell beside its results, as values (a kind and its data) that
// each shell puts into its own words: the command line names its flags and commands, the window
// its buttons. An update's notices come in its plan and its report; the history's own trouble (a
// damaged file set aside) comes with the records that were read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vtx {

struct UpdateNotice {
    enum class Kind : uint8_t {
        FlashSizeUnconfirmed,  // detail: what is known of the size, and why it goes on
        SavedTableWrittenBack, // path: the backup the table comes from ("" : the record)
        TableErased,           // the table reads erased and no saved one is known: it stays so
        NotInMachineRecord,    // detail: why only this user's history will warn
        // The copy of the machine record that other users read could not be written after a
        // change (an end, a record forgotten) or when found behind: until root's next command
        // writes it, they may read an ended update as unfinished, or miss an open one. detail:
        // why; path: the copy.
        MachineCopyBehind,
        NotRecorded,       // detail: why; asked for with Recording::Skip
        EndNotRecorded,    // detail: why the end could not be written
        OtherReaders,      // detail: the other processes that have the disk open
        HistorySetAside,   // detail: the damaged history file; path: where it now is
        HistoryImported,   // detail: the older history file; path: where it now is
        HistoryUnreadable, // detail: why a history could not be read; nothing was changed
        // An unfinished update recorded at this node whose flash this one also shows (a bridge
        // of the same batch, untouched, looks the same): nothing of it is taken, it stays open.
        // path: its backup ("" when none); detail: when it started; device: where recorded.
        IdenticalBridgeOpen,
        // This update goes on from an unfinished one that was writing other bytes: path is the
        // image now, detail the image then (the same path when the file was replaced since);
        // was and now their CRC-32s.
        FinishesWithOtherImage,
        // An unfinished update recorded at this node belongs to another bridge: this flash is
        // not one it could have left. device: the node; path: its backup ("" when none); detail:
        // when it started.
        OtherBridgeRecord,
        // Many of the two kinds above at once (a year of scrapped bridges of one batch): said
        // once. device: the node; detail: how many; path: when the newest started.
        OtherBridgeRecords,
        IdenticalBridgesOpen,
        // The version read after the update is lower than the one before it: an older firmware
        // was written. was: the version before; now: the version after.
        Downgrade,
    };
    Kind kind = Kind::TableErased;
    std::string device;
    std::string path;
    std::string detail;
    std::string was; // two values compared, where the kind says
    std::string now;
};

// A stable name of each kind, for --json and the tests' tables.
[[nodiscard]] std::string_view NoticeToken(UpdateNotice::Kind kind);

} // namespace vtx
