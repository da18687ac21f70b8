// The table of bridges: one row per listed bridge, keyed by the device's identity, so a row never
// passes to another disk that later gets the same node.
#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vtx::gui {

// Where a row's bridge stands, as the State column says it.
enum class RowState : uint8_t {
    Reading,           // its version is being read, or an update reads its flash
    Ready,             // answered; nothing pending
    NoAnswer,          // could not be opened
    VersionIncomplete, // some version register did not answer
    Unfinished,        // an earlier update of this bridge did not finish
    Waiting,           // an update waits for the user's answer
    BackingUp,         // an update saves the flash before its first erase
    Updating,          // an update changes the flash; the row carries its percent
    FailedMixed,       // an update failed after it changed the flash
    FailedUnchanged,   // an update failed before it changed anything
    Updated,           // its last update ended with the image written (its version shown)
    Restored,          // a backup was written back
    Stopped,           // the user stopped the update after a whole sector: the flash is mixed
};

struct BridgeRow {
    std::string path;
    std::string identity; // DeviceIdentity::Text() when it was listed; actions check it again
    std::string model;
    std::string serial;
    std::string version; // "" while it is being read
    RowState state = RowState::Reading;
    int percent = 0; // of the update, while Updating
    // The backup that puts this bridge's flash back as it was before its last update (taken by
    // a finished one, or from before an unfinished chain); empty when none applies.
    std::string restoreBackup;
    QString said; // the last thing told of this bridge (an outcome, a question waiting)

    // What the row is known by: the device's identity, or its node when it has none.
    [[nodiscard]] const std::string& Key() const { return identity.empty() ? path : identity; }
};

[[nodiscard]] QString StateText(const BridgeRow& row);

class BridgeTableModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column : uint8_t { Device, Model, Serial, Firmware, State, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role) const override;

    // Brings the rows in line with the devices listed now, each a node and its identity, in the
    // list's order: rows of devices no longer listed go, and a node that now names another
    // device is a new row. Gives the rows that are new.
    std::vector<BridgeRow>
    SetDevices(const std::vector<std::pair<std::string, std::string>>& listed);

    [[nodiscard]] const std::vector<BridgeRow>& Rows() const { return rows_; }
    // The row index of a key, or -1.
    [[nodiscard]] int IndexOf(const std::string& key) const;
    [[nodiscard]] const BridgeRow* Find(const std::string& key) const;
    // Changes the row of key (when it is still there) and tells the views.
    void Change(const std::string& key, const std::function<void(BridgeRow&)>& change);

  private:
    std::vector<BridgeRow> rows_;
};

} // namespace vtx::gui
