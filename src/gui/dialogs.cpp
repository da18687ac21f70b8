#include "gui/dialogs.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace vtx::gui {
namespace {

std::optional<std::string> ChooseFirmwareOnAStandardDialog(QWidget* parent) {
    QFileDialog dialog(parent, QObject::tr("Choose the firmware file"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QObject::tr("Firmware images (*.bin *.BIN)"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
}

// No is the default and has the focus: Enter or Space never confirms by accident.
bool UpdateAskedOnAStandardDialog(QWidget* parent, const std::string& title,
                                  const std::string& question) {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(title),
                    QString::fromStdString(question), QMessageBox::Yes | QMessageBox::No, parent);
    box.button(QMessageBox::Yes)->setText(QObject::tr("&Write to the bridge"));
    box.button(QMessageBox::No)->setText(QObject::tr("Do &not write"));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    box.button(QMessageBox::No)->setFocus();
    return box.exec() == QMessageBox::Yes;
}

CloseChoice CloseAskedOnAStandardDialog(QWidget* parent) {
    QMessageBox box(QMessageBox::Question, QObject::tr("Update running"),
                    QObject::tr("A firmware update is running. Close the window when it is done, "
                                "or stop it after the current sector is written and verified?"),
                    QMessageBox::NoButton, parent);
    QPushButton* whenDone = box.addButton(QObject::tr("Close when &done"), QMessageBox::AcceptRole);
    QPushButton* stopNow =
        box.addButton(QObject::tr("&Stop and close"), QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton(QObject::tr("&Keep the window"), QMessageBox::RejectRole);
    box.setDefaultButton(whenDone);
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() == stopNow) {
        return CloseChoice::StopNow;
    }
    return box.clickedButton() == whenDone ? CloseChoice::WhenDone : CloseChoice::KeepOpen;
}

bool ResultOnAStandardDialog(QWidget* parent, const ResultDialog& result) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(result.title),
                    QString::fromStdString(result.text), QMessageBox::Close, parent);
    QPushButton* restore = nullptr;
    if (!result.restoreBackup.empty()) {
        restore = box.addButton(QObject::tr("&Restore the backup"), QMessageBox::ActionRole);
    }
    box.setDefaultButton(QMessageBox::Close);
    box.exec();
    return restore != nullptr && box.clickedButton() == restore;
}

std::optional<std::string> SaveLogOnAStandardDialog(QWidget* parent) {
    const QString chosen = QFileDialog::getSaveFileName(parent, QObject::tr("Save the log"),
                                                        QStringLiteral("vtxflash-gui.log"),
                                                        QObject::tr("Log files (*.log *.txt)"));
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    return chosen.toStdString();
}

} // namespace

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
}

bool IsFirmwareFileName(const std::string& path) {
    return path.ends_with(".bin") || path.ends_with(".BIN");
}

} // namespace vtx::gui
