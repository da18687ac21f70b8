// The window's questions and choosers. The window calls them through Dialogs, so its tests answer
// them; the defaults are the standard Qt dialogs.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace vtx::gui {

// The end of an update or a restore as the window tells it in a dialog.
struct ResultDialog {
    std::string title;
    std::string text;          // what happened and what the flash holds
    std::string restoreBackup; // offered by a Restore button when not empty
};

// What the user wants when the window is closed during an update.
enum class CloseChoice : uint8_t {
    StopNow,  // stop after the current sector, then close
    WhenDone, // let the update finish, then close
    KeepOpen, // go on, the window stays
};

struct Dialogs {
    // A firmware file: the chosen path, or none when the user cancelled. The default offers only
    // files ending in .bin or .BIN.
    std::function<std::optional<std::string>(QWidget* parent)> chooseFirmware;
    // Asked before anything is written: the question names the bridge, its version, the image,
    // the sectors to change and the backup. True goes on; the default answer is no.
    std::function<bool(QWidget* parent, const std::string& title, const std::string& question)>
        confirmUpdate;
    // Asked when the window is closed during an update.
    std::function<CloseChoice(QWidget* parent)> closeDuringUpdate;
    // Shown after a failure or a stop; true when the user asked to restore the backup.
    std::function<bool(QWidget* parent, const ResultDialog& result)> showResult;
    // Where the log is saved; none when the user cancelled.
    std::function<std::optional<std::string>(QWidget* parent)> chooseLogFile;

    // Fills every empty one with the standard dialog.
    void FillDefaults();
};

// True for a name that ends in .bin or .BIN: what the firmware chooser offers.
[[nodiscard]] bool IsFirmwareFileName(const std::string& path);

} // namespace vtx::gui
