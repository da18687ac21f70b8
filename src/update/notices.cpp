// The stable names of the update layer's notices.
#include "update/notices.hpp"

namespace vtx {

// Translates each kind of notice into a fixed token that programs can compare, apart from the
// words shown to people. The switch has no default, so a compiler that warns about unhandled
// enumerators points at a kind added without a token. The returned views refer to string literals
// and stay valid for the whole run.
std::string_view NoticeToken(UpdateNotice::Kind kind) {
    switch (kind) {
    case UpdateNotice::Kind::FlashSizeUnconfirmed:
        return "flash-size-unconfirmed";
    case UpdateNotice::Kind::SavedTableWrittenBack:
        return "saved-table-written-back";
    case UpdateNotice::Kind::TableErased:
        return "table-erased";
    case UpdateNotice::Kind::NotInMachineRecord:
        return "not-in-machine-record";
    case UpdateNotice::Kind::MachineCopyBehind:
        return "machine-copy-behind";
    case UpdateNotice::Kind::NotRecorded:
        return "not-recorded";
    case UpdateNotice::Kind::EndNotRecorded:
        return "end-not-recorded";
    case UpdateNotice::Kind::OtherReaders:
        return "other-readers";
    case UpdateNotice::Kind::HistorySetAside:
        return "history-set-aside";
    case UpdateNotice::Kind::HistoryImported:
        return "history-imported";
    case UpdateNotice::Kind::HistoryUnreadable:
        return "history-unreadable";
    case UpdateNotice::Kind::IdenticalBridgeOpen:
        return "identical-bridge-open";
    case UpdateNotice::Kind::FinishesWithOtherImage:
        return "finishes-with-other-image";
    case UpdateNotice::Kind::OtherBridgeRecord:
        return "other-bridge-record";
    case UpdateNotice::Kind::OtherBridgeRecords:
        return "other-bridge-records";
    case UpdateNotice::Kind::IdenticalBridgesOpen:
        return "identical-bridges-open";
    case UpdateNotice::Kind::Downgrade:
        return "downgrade";
    }
    // Reached only by a value outside the enumerators, such as a number cast to Kind; it also
    // gives every path a result.
    return "unknown";
}

} // namespace vtx
