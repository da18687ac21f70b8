// The window's questions and choosers. Each is asked without waiting: it opens (a window-modal
// dialog through open(), never exec()) and its answer arrives later, on the main thread, through
// the callback; no nested event loop runs. The window calls them through Dialogs, so its tests
// answer them, at once or later; the defaults are the standard Qt dialogs.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace vtx::gui {

// The end of an update or a restore as the window tells it in a dialog.
struct ResultDialog {
    QString title;
    QString text;              // what happened and what the flash holds
    QString whenClosing;       // the same for a window that closes once it is dismissed
    std::string restoreBackup; // offered by a Restore button when not empty
};

// What the user wants when the window is closed during an update.
enum class CloseChoice : uint8_t {
    StopNow,  // stop after the current sector, say what the bridge holds, then close
    WhenDone, // let the update finish, then close
    KeepOpen, // go on, the window stays
};

using PathAnswer = std::function<void(std::optional<std::string>)>;

struct Dialogs {
    // A firmware file: the chosen path, or none when the user cancelled. The default offers only
    // files ending in .bin or .BIN.
    std::function<void(QWidget* parent, PathAnswer answer)> chooseFirmware;
    // Asked before anything is written: the question names the bridge, its version, the image,
    // the sectors to change and the backup. True goes on; the default answer is no.
    std::function<void(QWidget* parent, const QString& title, const QString& question,
                       std::function<void(bool)> answer)>
        confirmUpdate;
    // Asked when the window is closed during an update.
    std::function<void(QWidget* parent, std::function<void(CloseChoice)> answer)> closeDuringUpdate;
    // Shown after a failure or a stop; true when the user asked to restore the backup.
    std::function<void(QWidget* parent, const ResultDialog& result,
                       std::function<void(bool)> answer)>
        showResult;
    // Where the log is saved; none when the user cancelled.
    std::function<void(QWidget* parent, PathAnswer answer)> chooseLogFile;
    // Where the support bundle is saved (a new file); none when the user cancelled.
    std::function<void(QWidget* parent, PathAnswer answer)> chooseReportFile;

    // Fills every empty one with the standard dialog.
    void FillDefaults();
};

// The dialog of a configuration that cannot be used, before any window opens (a window started
// from the desktop has no terminal to say it on): what is wrong, and that the window does not
// open. The caller opens it; it goes once it is closed.
[[nodiscard]] QMessageBox* ConfigurationErrorBox(const std::string& why);

// True for a name that ends in .bin or .BIN: what the firmware chooser offers.
[[nodiscard]] bool IsFirmwareFileName(const std::string& path);

} // namespace vtx::gui
