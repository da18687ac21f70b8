// The command line's words for the update layer's notices.
#include "update/notices.hpp"

namespace vtx {

std::string CommandLineWords(const UpdateNotice& notice) {
    switch (notice.kind) {
    case UpdateNotice::Kind::FlashSizeUnconfirmed:
        return notice.detail;
    case UpdateNotice::Kind::SavedTableWrittenBack:
        return "the configuration table on " + notice.device +
               " is not the one saved before the earlier unfinished update; the saved table "
               "from " +
               (notice.path.empty() ? "the record of that update" : notice.path) +
               " is written back";
    case UpdateNotice::Kind::TableErased:
        return "the configuration table of " + notice.device +
               " reads as erased (all 0xFF) and no saved table is known, so it stays erased; if "
               "you have a backup from before it was lost, restore it with --replace-config";
    case UpdateNotice::Kind::NotInMachineRecord:
        return "the update is not in the machine's record (" + notice.detail +
               "); only this user's history will warn if it does not finish";
    case UpdateNotice::Kind::NotRecorded:
        return "the update is not recorded (" + notice.detail +
               "): if it does not finish, no later command will warn that the flash is mixed";
    case UpdateNotice::Kind::OtherReaders:
        return notice.device + " is open in another program too (" + notice.detail +
               "): its reads of the disk can break the packets the update sends, which then "
               "take longer; close it if the update is slow";
    case UpdateNotice::Kind::HistorySetAside:
        return "the history file " + notice.detail + " was damaged; it was set aside as " +
               notice.path + " and a new one started";
    case UpdateNotice::Kind::HistoryImported:
        return "the history " + notice.detail +
               " was imported into the history database; the file is "
               "kept as " +
               notice.path;
    case UpdateNotice::Kind::HistoryUnreadable:
        return "the history could not be read, so an unfinished update would not be warned "
               "about: " +
               notice.detail;
    case UpdateNotice::Kind::IdenticalBridgeOpen:
        return "an unfinished update of an identical bridge recorded at " + notice.device +
               " (started " + notice.detail +
               ") stays open: this flash is also what an untouched bridge of the same batch "
               "shows, so nothing of that record is used and it is not closed" +
               (notice.path.empty() ? std::string(" (it took no backup)")
                                    : "; its backup is " + notice.path);
    case UpdateNotice::Kind::EndNotRecorded:
        break;
    }
    return "the end of the update was not recorded: " + notice.detail +
           "; the next update with this image that finds the flash holding it clears the "
           "warning";
}

} // namespace vtx
