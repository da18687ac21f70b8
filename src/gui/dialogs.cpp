// The window's questions and choosers, each opened window-modal without waiting.
#include "gui/dialogs.hpp"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace vtx::gui {
namespace {

// Opens standard Qt dialogs for the window's questions and turns each outcome into a callback. The
// dialog functions set up a box or file chooser, connect its finished signal and call open(), so
// they return before the user has answered; the connected lambda later reads the choice off the
// dialog. FillDefaults puts these functions into the members a caller left empty, so it has to run
// before those members are called. ConfigurationErrorBox stands apart: it hands its box back
// unopened. DialogText gives these free functions a tr() with the translation context Dialogs.
class DialogText {
    Q_DECLARE_TR_FUNCTIONS(Dialogs)
};

// A dialog that goes once it is answered; the answer comes from its finished signal.
template <typename Dialog> Dialog* Opened(Dialog* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt ignores a change of modality on a visible window, so this has to come before open().
    dialog->setWindowModality(Qt::WindowModal);
    return dialog;
}

// The last step of the three file choosers: the dialog must be fully set up, as it is opened here.
// It is also the context of the connection, so the captured pointer is valid whenever the lambda
// runs.
void AskForFile(QFileDialog* dialog, PathAnswer answer) {
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer](int result) {
        const QStringList files = dialog->selectedFiles();
        // The result counts as well as the list, because a cancelled dialog can still name a file:
        // Cancel on the log chooser may leave the suggested vtxflash-gui.log in selectedFiles(),
        // and the answer must still be none.
        if (result != QDialog::Accepted || files.isEmpty()) {
            answer(std::nullopt);
        } else {
            answer(files.front().toStdString());
        }
    });
    dialog->open();
}

void ChooseFirmwareOnAStandardDialog(QWidget* parent, PathAnswer answer) {
    auto* dialog = Opened(new QFileDialog(parent, DialogText::tr("Choose the firmware file")));
    dialog->setFileMode(QFileDialog::ExistingFile);
    // These patterns and IsFirmwareFileName accept the same two endings; change them together.
    dialog->setNameFilter(DialogText::tr("Firmware images (*.bin *.BIN)"));
    AskForFile(dialog, std::move(answer));
}

// No is the default and has the focus: Enter or Space never confirms by accident.
void UpdateAskedOnAStandardDialog(QWidget* parent, const QString& title, const QString& question,
                                  std::function<void(bool)> answer) {
    auto* box = Opened(new QMessageBox(QMessageBox::Question, title, question,
                                       QMessageBox::Yes | QMessageBox::No, parent));
    // New texts leave the standard buttons' identity alone, so button(QMessageBox::Yes) still
    // finds this one when the answer is read.
    box->button(QMessageBox::Yes)->setText(DialogText::tr("&Write to the bridge"));
    box->button(QMessageBox::No)->setText(DialogText::tr("Do &not write"));
    box->setDefaultButton(QMessageBox::No);
    // Escape or closing the box counts as a click on No, so the answer is false.
    box->setEscapeButton(QMessageBox::No);
    box->button(QMessageBox::No)->setFocus();
    QObject::connect(box, &QMessageBox::finished, box, [box, answer](int) {
        answer(box->clickedButton() == box->button(QMessageBox::Yes));
    });
    box->open();
}

void CloseAskedOnAStandardDialog(QWidget* parent, std::function<void(CloseChoice)> answer) {
    auto* box = Opened(new QMessageBox(
        QMessageBox::Question, DialogText::tr("Update running"),
        DialogText::tr("A firmware update is running. Close the window when it is done, or stop it "
                       "after the current sector is written and verified?"),
        QMessageBox::NoButton, parent));
    // The box owns the added buttons; the pointers are kept to tell later which one was clicked.
    QPushButton* whenDone =
        box->addButton(DialogText::tr("Close when &done"), QMessageBox::AcceptRole);
    QPushButton* stopNow =
        box->addButton(DialogText::tr("&Stop and close"), QMessageBox::DestructiveRole);
    QPushButton* keep = box->addButton(DialogText::tr("&Keep the window"), QMessageBox::RejectRole);
    // Enter lets the update finish, Escape keeps the window: stopping takes a deliberate choice.
    box->setDefaultButton(whenDone);
    box->setEscapeButton(keep);
    // For buttons added with a text of their own the signal's number is not a usable code, so the
    // clicked button is compared instead. Whatever is neither of the first two gives KeepOpen.
    QObject::connect(box, &QMessageBox::finished, box, [box, whenDone, stopNow, answer](int) {
        answer(box->clickedButton() == stopNow    ? CloseChoice::StopNow
               : box->clickedButton() == whenDone ? CloseChoice::WhenDone
                                                  : CloseChoice::KeepOpen);
    });
    box->open();
}

void ResultOnAStandardDialog(QWidget* parent, const ResultDialog& result,
                             std::function<void(bool)> answer) {
    auto* box = Opened(new QMessageBox(QMessageBox::Warning, result.title, result.text,
                                       QMessageBox::Close, parent));
    // Stays null when there is no backup to offer; the box then has Close alone.
    QPushButton* restore = nullptr;
    if (!result.restoreBackup.empty()) {
        restore = box->addButton(DialogText::tr("&Restore the backup"), QMessageBox::ActionRole);
    }
    box->setDefaultButton(QMessageBox::Close);
    QObject::connect(box, &QMessageBox::finished, box, [box, restore, answer](int) {
        // The null check matters: with no Restore button and no button clicked, both pointers
        // would be null and equal, and the answer would wrongly be true.
        answer(restore != nullptr && box->clickedButton() == restore);
    });
    box->open();
}

void SaveLogOnAStandardDialog(QWidget* parent, PathAnswer answer) {
    auto* dialog = Opened(new QFileDialog(parent, DialogText::tr("Save the log")));
    // Save mode accepts a name that does not exist yet, and Qt asks before an existing file is
    // chosen.
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->selectFile(QStringLiteral("vtxflash-gui.log"));
    dialog->setNameFilter(DialogText::tr("Log files (*.log *.txt)"));
    AskForFile(dialog, std::move(answer));
}

void SaveReportOnAStandardDialog(QWidget* parent, PathAnswer answer) {
    auto* dialog = Opened(new QFileDialog(parent, DialogText::tr("Save a report for a bug")));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->selectFile(QStringLiteral("vtxflash-report.tar.gz"));
    dialog->setNameFilter(DialogText::tr("Compressed tar files (*.tar.gz)"));
    AskForFile(dialog, std::move(answer));
}

} // namespace

// Members already set are kept, so a second call changes nothing. Calling an empty std::function
// would throw std::bad_function_call.
void Dialogs::FillDefaults() {
    if (!chooseFirmware) {
        chooseFirmware = ChooseFirmwareOnAStandardDialog;
    }
    if (!confirmUpdate) {
        confirmUpdate = UpdateAskedOnAStandardDialog;
    }
    if (!closeDuringUpdate) {
        closeDuringUpdate = CloseAskedOnAStandardDialog;
    }
    if (!showResult) {
        showResult = ResultOnAStandardDialog;
    }
    if (!chooseLogFile) {
        chooseLogFile = SaveLogOnAStandardDialog;
    }
    if (!chooseReportFile) {
        chooseReportFile = SaveReportOnAStandardDialog;
    }
}

QMessageBox* ConfigurationErrorBox(const std::string& why) {
    auto* box = new QMessageBox(
        QMessageBox::Critical, DialogText::tr("vtxflash-gui"),
        DialogText::tr(
            "The configuration cannot be used, so the window does not open:\n%1\nMend the "
            "file, then start vtxflash-gui again.")
            .arg(QString::fromStdString(why)),
        QMessageBox::Close);
    // The box deletes itself after closing, so the caller must not delete it or use the pointer
    // after that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

// The case must match exactly: "fw.bin" and "FW.BIN" pass, "fw.Bin" does not.
bool IsFirmwareFileName(const std::string& path) {
    return path.ends_with(".bin") || path.ends_with(".BIN");
}

} // namespace vtx::gui
