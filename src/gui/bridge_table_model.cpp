// The bridges' table model: rows keyed by the device's identity, filled from each listing.
#include "gui/bridge_table_model.hpp"

#include <algorithm>

namespace vtx::gui {

// Holds one row per bridge and serves it to Qt views as a flat, read-only table. SetDevices
// matches the rows to a new listing, and Change edits one row found by its key; both tell the
// views, which then fetch their text again through data. The State column's text comes from
// StateText, which adds the row's percent or version where the state calls for it. Rows are found
// by key because an index shifts whenever a row above it is removed.
QString StateText(const BridgeRow& row) {
    switch (row.state) {
    case RowState::Reading:
        return QObject::tr("reading");
    case RowState::Ready:
        return QObject::tr("ready");
    case RowState::NoAnswer:
        return QObject::tr("no answer");
    case RowState::VersionIncomplete:
        return QObject::tr("version not fully read");
    case RowState::Unfinished:
        return QObject::tr("unfinished earlier update");
    case RowState::Waiting:
        return QObject::tr("waiting");
    case RowState::BackingUp:
        return QObject::tr("backing up");
    case RowState::Updating:
        return QObject::tr("updating %1%").arg(row.percent);
    case RowState::FailedMixed:
        return QObject::tr("failed, flash mixed");
    case RowState::FailedUnchanged:
        return QObject::tr("failed, unchanged");
    case RowState::Updated:
        return row.version.empty()
                   ? QObject::tr("updated")
                   : QObject::tr("updated to %1").arg(QString::fromStdString(row.version));
    case RowState::Restored:
        return QObject::tr("restored");
    case RowState::Stopped:
        return QObject::tr("stopped, flash mixed");
    }
    return {};
}

// A valid parent is a cell, and cells have no children in a flat table, so only the invisible root
// reports rows.
int BridgeTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int BridgeTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant BridgeTableModel::data(const QModelIndex& index, int role) const {
    // An index kept from before a removal may point past the end; it gets an empty value instead
    // of reading outside rows_.
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const BridgeRow& row = rows_[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole) {
        auto orDash = [](const std::string& text) {
            return text.empty() ? QStringLiteral("-") : QString::fromStdString(text);
        };
        switch (index.column()) {
        case Device:
            return QString::fromStdString(row.path);
        case Model:
            return orDash(row.model);
        case Serial:
            return orDash(row.serial);
        case Firmware:
            // An empty version means the read is still pending, so it gets its own text and not
            // the dash of an empty model or serial.
            return row.version.empty() ? tr("reading...") : QString::fromStdString(row.version);
        case State:
            return StateText(row);
        default:
            return {};
        }
    }
    // The state names the backup that Restore writes back.
    if (role == Qt::ToolTipRole && index.column() == State && !row.restoreBackup.empty()) {
        return tr("Restore writes back %1").arg(QString::fromStdString(row.restoreBackup));
    }
    return {};
}

QVariant BridgeTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
    case Device:
        return tr("Device");
    case Model:
        return tr("Model");
    case Serial:
        return tr("Serial");
    case Firmware:
        return tr("Firmware");
    case State:
        return tr("State");
    default:
        return {};
    }
}

// A row stays, with its state, version and backup, only while both node and identity match. If
// /dev/sdb is listed with another identity, the old row goes and a fresh one starts in Reading.
std::vector<BridgeRow>
BridgeTableModel::SetDevices(const std::vector<std::pair<std::string, std::string>>& listed) {
    auto isListed = [&](const BridgeRow& row) {
        return std::ranges::any_of(listed, [&](const auto& device) {
            return device.first == row.path && device.second == row.identity;
        });
    };
    // Runs from the end so that an erase moves only rows already checked: with rows 1 and 2 of
    // four gone, erasing 2 leaves 1 in place.
    for (int i = rowCount() - 1; i >= 0; --i) {
        if (!isListed(rows_[static_cast<size_t>(i)])) {
            beginRemoveRows({}, i, i);
            rows_.erase(rows_.begin() + i);
            endRemoveRows();
        }
    }
    std::vector<BridgeRow> added;
    for (const auto& [path, identity] : listed) {
        const bool known = std::ranges::any_of(rows_, [&](const BridgeRow& row) {
            return row.path == path && row.identity == identity;
        });
        // Within one listing the first entry for a new node wins, whatever identity a later one
        // gives.
        const bool twice =
            std::ranges::any_of(added, [&](const BridgeRow& row) { return row.path == path; });
        if (!known && !twice) {
            BridgeRow row;
            row.path = path;
            row.identity = identity;
            added.push_back(row);
        }
    }
    // Qt takes an inclusive range: two new rows after three are announced as 3 to 4. With nothing
    // to add the range would end before it starts, hence the check.
    if (!added.empty()) {
        beginInsertRows({}, rowCount(), rowCount() + static_cast<int>(added.size()) - 1);
        rows_.insert(rows_.end(), added.begin(), added.end());
        endInsertRows();
    }
    return added;
}

int BridgeTableModel::IndexOf(const std::string& key) const {
    const auto found =
        std::ranges::find_if(rows_, [&](const BridgeRow& row) { return row.Key() == key; });
    return found == rows_.end() ? -1 : static_cast<int>(found - rows_.begin());
}

// The pointer goes into rows_, so it must not be kept across a SetDevices call, which may move or
// erase the rows.
const BridgeRow* BridgeTableModel::Find(const std::string& key) const {
    const int index = IndexOf(key);
    return index < 0 ? nullptr : &rows_[static_cast<size_t>(index)];
}

void BridgeTableModel::Change(const std::string& key,
                              const std::function<void(BridgeRow&)>& change) {
    const int index = IndexOf(key);
    if (index < 0) {
        return;
    }
    // The callback holds a reference into rows_ and so must not call SetDevices.
    change(rows_[static_cast<size_t>(index)]);
    // The whole row is announced, since the callback may have changed any field and the State text
    // also depends on version and percent.
    emit dataChanged(this->index(index, 0), this->index(index, ColumnCount - 1));
}

} // namespace vtx::gui
