// The window's actions that do not change a flash: the version read on arrival and on request,
// the test Identify, the login, the firmware file, the log and about.
#include "gui/main_window.hpp"

#include "report/report.hpp"

#include "base/try.hpp"
#include "firmware/version.hpp"
#include "gui/words.hpp"
#include "protocol/command.hpp"
#include "protocol/status.hpp"
#include "report/report.hpp"
#include "ui_main_window.h"
#include "update/bridge_match.hpp"
#include "update/engine.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vtx::gui {
namespace {

// Paths of this many bytes or more are not taken: no tool of the system takes them.
constexpr size_t kLongestPath = 1023;

// The console line of an acknowledged Identify, as the tools print it.
std::string AcknowledgeLine(uint32_t status) {
    // The longest line fits: 19 characters of text, up to 8 hex digits for a 32-bit status, the
    // newline and the terminating zero make 29 of the 32 bytes. Status 0 prints as "00".
    char line[32];
    std::snprintf(line, sizeof line, "Acknowledge status:%02x\n", status);
    return line;
}

} // namespace

// Works in two halves: the worker opens the bridge and gathers plain values, then OnMain() puts
// them into the row and the widgets, which belong to the main thread. The row may change or leave
// in between, so the job carries copies and finds the row again by its key.
void MainWindow::ReadVersion(const BridgeRow& listed) {
    background_.Post([this, path = listed.path, key = listed.Key(), places = options_.state] {
        // Called on the worker, so a describe function given in the options must bear being run
        // off the main thread.
        auto [model, serial] = options_.describe(path);
        // These two values stand when the bridge cannot be opened; the records are still looked up
        // then, by path alone.
        std::string version = "unreadable";
        RowState state = RowState::NoAnswer;
        auto context = devices_.Open(path);
        if (context) {
            const VersionBytes read = ReadVersionBytes(**context);
            version = VersionText(read.bytes);
            state = read.last == 0 ? RowState::Ready : RowState::VersionIncomplete;
        }
        std::string restoreBackup;
        QStringList notes;
        // Told by the bridge's flash, read through the same open: the node may have held another
        // bridge when it was recorded.
        const BridgeRecords known = context ? UnfinishedOn(devices_, places, **context, path)
                                            : UnfinishedOn(devices_, places, path);
        if (context) {
            CloseCommandContext(std::move(*context));
        }
        for (const auto& notice : known.notices) {
            notes << Words::Of(notice);
        }
        // An unfinished update outranks what the version read gave, even NoAnswer. Its backup is
        // passed on only when nothing was left unchecked; otherwise restoreBackup stays empty, and
        // restore() does nothing for a row without one.
        if (known.unfinished) {
            state = RowState::Unfinished;
            notes << Words::Of(EarlierUpdateOf(path, *known.unfinished, known.unchecked));
            if (known.unchecked.empty()) {
                restoreBackup = known.unfinished->restoreBackup;
            }
        }
        OnMain([this, key, model, serial, version, state, restoreBackup, notes] {
            model_.Change(key, [&](BridgeRow& row) {
                row.model = model;
                row.serial = serial;
                row.version = version;
                // The job may have waited in the queue: a row that has moved on meanwhile, say to
                // Updating or Waiting, keeps its newer state.
                if (row.state == RowState::Reading) {
                    row.state = state;
                }
                row.restoreBackup = restoreBackup;
            });
            for (const QString& note : notes) {
                Tell(key, note);
            }
            // The selection may have moved while the bridge was read, and the field belongs to
            // whichever bridge is selected now.
            if (const auto selected = Selected(); selected && selected->Key() == key) {
                ui_->versionEdit->setText(Q(version));
            }
            UpdateActions();
        });
    });
}

void MainWindow::login() {
    if (updates_.Running()) {
        return;
    }
    // Taken out before clear(), which empties the field whatever the login gives. During an update
    // the method has returned by now, so typed text stays in the field.
    QString typed = ui_->passwordEdit->text();
    ui_->passwordEdit->clear();
    (void)login_.Login(typed);
    typed.fill(QChar(u'\0')); // the window's own copy; the field's buffer was cleared above
}

void MainWindow::testIdentify() {
    // The test may run beside an update, whose progress the bar then shows; it is cleared only
    // when no run owns it.
    if (!updates_.Running()) {
        ClearBar();
    }
    // Off before the job is queued, so repeated clicks do not pile up jobs; UpdateActions()
    // settles the button again with the result.
    ui_->identifyButton->setEnabled(false);
    background_.Post([this, node = options_.testDevice] {
        // This heading is logged in all three outcomes. The acknowledge line follows it only for
        // status 0, so a refused open or another status leaves the heading alone.
        std::string console = "Identify test status:\n";
        QString shown;
        if (auto context = devices_.Open(node)) {
            const uint32_t status =
                WithFreshAnswer(**context, [&] { return IFCmdIdentify(**context); });
            if (status == 0) {
                console += AcknowledgeLine(status);
                shown = tr("Test Identify on %1: a bridge answered.").arg(Q(node));
            } else {
                shown = tr("Test Identify on %1: no bridge answered (status %2).")
                            .arg(Q(node), Q(HexByte(status)));
            }
            CloseCommandContext(std::move(*context));
        } else {
            // A variable declared in the if condition lives on in its else branch, so the failed
            // open's error can still be read here.
            shown = tr("Test Identify on %1: it could not be opened: %2")
                        .arg(Q(node), Words::Of(context.error()));
        }
        OnMain([this, console, shown] {
            log_.Own(console);
            Message(shown);
            UpdateActions();
            // Emitted last and in every outcome, so a listener finds the log and the message
            // already in place.
            emit identifyDone();
        });
    });
}

void MainWindow::showVersion() {
    const auto selected = Selected();
    // With an update running and nothing selected, the message is the one about the update.
    if (!selected || updates_.Running()) {
        Message(updates_.Running() ? tr("An update is running; wait for it to end.")
                                   : tr("No bridge selected: choose one in the table."));
        return;
    }
    ClearBar();
    ui_->versionButton->setEnabled(false);
    background_.Post([this, path = selected->path, key = selected->Key()] {
        auto context = devices_.Open(path);
        if (!context) {
            // The error is turned into text before the job ends, as context does not outlive it.
            // This path logs no console lines and does not emit versionShown.
            OnMain([this, key, message = Words::Of(context.error())] {
                Tell(key, message);
                UpdateActions();
            });
            return;
        }
        // All six registers are read whatever the earlier reads gave; a byte shows only when the
        // bridge delivered it, "--" otherwise.
        const VersionBytes read = ReadVersionBytes(**context);
        std::string console = "Identify test status:\n";
        if (read.last == 0) {
            console += AcknowledgeLine(read.last);
        }
        CloseCommandContext(std::move(*context));
        OnMain([this, key, console, text = VersionText(read.bytes)] {
            // The console lines are logged even if the user has selected another bridge since; the
            // field and the row's version are then left as they were.
            log_.Own(console);
            // Shown only while that bridge is still the one selected.
            if (const auto now = Selected(); now && now->Key() == key) {
                ui_->versionEdit->setText(Q(text));
                model_.Change(key, [&](BridgeRow& row) { row.version = text; });
            }
            UpdateActions();
            emit versionShown();
        });
    });
}

void MainWindow::chooseFile() {
    if (updates_.Running()) {
        return;
    }
    ClearBar();
    options_.dialogs.chooseFirmware(this, [this](const std::optional<std::string>& chosen) {
        // Checked again because the dialog does not block: an update may have started while it was
        // open. Every early return here leaves firmwareFile_ as it was.
        if (!chosen || updates_.Running()) {
            return;
        }
        // size() counts bytes, not characters: a path of 1023 bytes passes, one of 1024 is
        // refused.
        if (chosen->size() > kLongestPath) {
            Message(tr("The chosen path is %1 bytes long; paths of 1024 bytes or more cannot be "
                       "used. The previous choice is kept.")
                        .arg(chosen->size()));
            return;
        }
        // A dialog of the desktop may let any name through; an image is a .bin file.
        if (!IsFirmwareFileName(*chosen)) {
            Message(tr("The chosen file %1 does not end in .bin; firmware images do. The "
                       "previous choice is kept.")
                        .arg(Q(*chosen)));
            return;
        }
        // The path is kept exactly as chosen, and update() takes it from here; the text field is
        // for display.
        firmwareFile_ = *chosen;
        ui_->firmwareFileEdit->setText(Q(firmwareFile_));
        UpdateActions();
    });
}

void MainWindow::saveLog() {
    options_.dialogs.chooseLogFile(this, [this](const std::optional<std::string>& path) {
        if (!path) {
            return;
        }
        // Read once the file is chosen, so lines logged while the dialog was open are saved too.
        const QByteArray text = ui_->logView->toPlainText().toUtf8();
        // "w" empties an existing file; "e" closes the descriptor on exec, so programs started
        // meanwhile do not inherit it.
        std::FILE* file = std::fopen(path->c_str(), "we");
        // A short write counts as a failure. An empty log succeeds, as 0 bytes written equal 0
        // asked for.
        const bool written =
            file != nullptr && std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()),
                                           file) == static_cast<size_t>(text.size());
        // Taken before fclose(), which may overwrite the errno of a failed open or write.
        const int writeError = errno;
        // The file is closed even after a failed write. Buffered text may reach the disk only
        // here, so a full disk can first show as a failed close.
        const bool closed = file != nullptr && std::fclose(file) == 0;
        Message(written && closed
                    ? tr("The log was saved to %1.").arg(Q(*path))
                    : tr("The log could not be saved to %1: %2. Choose another "
                         "place.")
                          .arg(Q(*path), QString::fromLocal8Bit(std::strerror(writeError))));
    });
}

void MainWindow::saveReport() {
    const auto selected = Selected();
    if (!selected) {
        Message(tr("No bridge selected: choose the bridge the report is about."));
        return;
    }
    // The device is fixed at the click: selecting another bridge while the dialog is open does not
    // change whose report is written. Unlike the version read, this is allowed during an update.
    options_.dialogs.chooseReportFile(this, [this, device = selected->path](
                                                const std::optional<std::string>& file) {
        if (!file) {
            return;
        }
        std::string program = options_.reportProgram;
        if (program.empty()) {
            const QString beside = QCoreApplication::applicationDirPath() + "/vtxflash";
            // A file of that name that is not executable is passed over; the bare name leaves the
            // search to the PATH.
            program = QFileInfo(beside).isExecutable() ? beside.toStdString() : "vtxflash";
        }
        ReportRequest request{.device = device,
                              .file = *file,
                              .logFiles = {},
                              .traceFiles = {},
                              .tool = program,
                              .version = VTX_VERSION,
                              .state = options_.state};
        Message(tr("Writing the report of %1 ...").arg(Q(device)));
        // Its commands take seconds: on a worker of its own, so the window and its reads go on.
        reporter_.Post([this, request = std::move(request)] {
            auto written = WriteReport(request);
            const QString said =
                written
                    ? tr("The report was saved to %1: attach it to the bug.").arg(Q(written->file))
                    : tr("The report could not be written: %1").arg(Words::Of(written.error()));
            // reportDone follows a written report and a failed one alike, but not a dismissed file
            // dialog, which returns before anything is posted.
            OnMain([this, said, ok = written.has_value()] {
                Message(said);
                emit reportDone(ok);
            });
        });
    });
}

void MainWindow::about() {
    // On the heap because open() returns at once and the box must outlive this call. It deletes
    // itself when closed, or goes with the window, its parent, if that goes first.
    auto* box = new QMessageBox(
        QMessageBox::Information, tr("About vtxflash-gui"),
        tr("vtxflash-gui %1\nReads, backs up and updates the firmware of VTX7740 storage "
           "bridges. Disks are only ever read: commands travel as sector reads.")
            .arg(QStringLiteral(VTX_VERSION)),
        QMessageBox::Close, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace vtx::gui
