// What the update layer has to tell beside its results. An update's notices are values (a kind
// and its data) in its plan and its report, which each shell puts into its own words: the command
// line names its flags and commands, the window its buttons. The history's own trouble (a damaged
// file set aside) still goes to the process-wide warning handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vtx {

struct UpdateNotice {
    enum class Kind : uint8_t {
        FlashSizeUnconfirmed,  // detail: what is known of the size, and why it goes on
        SavedTableWrittenBack, // path: the backup the table comes from ("" : the record)
        TableErased,           // the table reads erased and no saved one is known: it stays so
        NotInMachineRecord,    // detail: why only this user's history will warn
        NotRecorded,           // detail: why; asked for with Recording::Skip
        EndNotRecorded,        // detail: why the end could not be written
        OtherReaders,          // detail: the other processes that have the disk open
    };
    Kind kind = Kind::TableErased;
    std::string device;
    std::string path;
    std::string detail;
};

// The command line's words for a notice.
[[nodiscard]] std::string CommandLineWords(const UpdateNotice& notice);

using WarningHandler = std::function<void(const std::string&)>;

// Replaces the handler for the whole process and gives back the previous one. Without a handler
// warnings go to standard error.
WarningHandler SetWarningHandler(WarningHandler handler);

void Warn(const std::string& text);

} // namespace vtx
