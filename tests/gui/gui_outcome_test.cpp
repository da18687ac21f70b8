// What the window says once a run ends (the status, the log, the result dialog) and the restore
// it offers.
#include "gui_support.hpp"

namespace vtx::gui::gui_test {

class GuiOutcomeTest : public GuiCase {
    Q_OBJECT

  private slots:
    void initTestCase() { Begin("GuiOutcomeTest"); }
    void cleanupTestCase() { End(); }

    // A failing update leaves a mixed flash: the dialog names its state, and Restore puts the old
    // flash back byte for byte.
    void aFailureOffersTheRestoreThatPutsTheOldFlashBack() {
        Bench bench;
        const auto before = BridgeFlash("040000000001");
        auto& model = bench.Add("bridge0", before);
        AddFaults(model, "status opcode=0x23 status=0xE0 address=0x5000 count=99");
        QString rowState;
        QString rowTip;
        bool restoreOffered = false;
        Window* window = nullptr;
        WindowOptions options;
        options.dialogs.showResult = [&](QWidget*, const ResultDialog& shown,
                                         const std::function<void(bool)>& reply) {
            window->results.push_back(shown);
            rowState = window->Cell(0, BridgeTableModel::State);
            const auto& rows = window->window->Bridges();
            rowTip = rows.data(rows.index(0, BridgeTableModel::State), Qt::ToolTipRole).toString();
            restoreOffered = window->Form().restoreButton->isEnabled();
            reply(true);
        };
        Window w(&bench, options);
        window = &w;
        w.List({"bridge0"});
        w.Choose(Image("050000000001", 0xF000));
        QSignalSpy finished(w.window.get(), &MainWindow::updateFinished);
        w.Click(w.Form().updateButton);
        QVERIFY(finished.wait(120000));
        QCOMPARE(finished.front().front().toBool(), false);
        QTRY_COMPARE(w.results.size(), 1U);
        const ResultDialog& result = w.results.front();
        QVERIFY2(result.text.contains("State of the flash"), qPrintable(result.text));
        QVERIFY(!result.restoreBackup.empty());
        QCOMPARE(ReadFile(result.restoreBackup).size(), 0xF000U);
        // While the dialog was open, the row said the flash is mixed and named the backup.
        QCOMPARE(rowState, QString("failed, flash mixed"));
        QVERIFY2(rowTip.contains(QString::fromStdString(result.restoreBackup)), qPrintable(rowTip));
        QVERIFY(restoreOffered);
        // The restore the dialog asked for runs, after its own question, which names the backup
        // once.
        QVERIFY(finished.wait(120000));
        QCOMPARE(finished.back().front().toBool(), true);
        QCOMPARE(w.questions.size(), 2U);
        const std::string& question = w.questions.back();
        QVERIFY(question.find("Write the backup back") != std::string::npos);
        QVERIFY(question.find("Backup to write: ") != std::string::npos);
        QCOMPARE(w.Cell(0, BridgeTableModel::Firmware), QString("040000000001"));
        const auto after = model.Flash();
        QVERIFY(std::equal(before.begin(), before.begin() + 0xF000, after.begin()));
    }

    // A bridge whose unfinished update backed up the large region: Restore writes the whole
    // 0x1F000 bytes back.
    void aLargeRegionBackupIsRestored() {
        Bench bench;
        const auto before = BridgeFlash("060000000001");
        auto& model = bench.Add("bridge0", before);
        const auto image = Image("070000000001", 0x1F000);
        {
            // An update of the large region, cut at 0x9000, as the command line would run it:
            // the record names its backup of 0x1F000 bytes.
            AddFaults(model, "status opcode=0x23 status=0xE0 address=0x9000 count=99");
            UpdateRequest cut;
            cut.device = "bridge0";
            cut.image = image;
            cut.region = ImageRegion::Large;
            cut.state = StateLocations::FromEnvironment();
            RunShell shell; // says yes; backs up first, as every shell does
            const RunResult run = RunUpdates(bench.devices, {cut}, shell).front();
            QVERIFY(run.report.has_value() && run.report->outcome != Outcome::Success);
            QVERIFY(!run.backup.empty());
        }
        // The same bridge without the fault, as after a power cycle.
        const auto cutFlash = model.Flash();
        auto& again = bench.Add("bridge0", cutFlash);
        Window w(&bench);
        w.List({"bridge0"});
        QCOMPARE(w.Cell(0, BridgeTableModel::State), QString("unfinished earlier update"));
        QVERIFY(w.Form().restoreButton->isEnabled());
        QVERIFY(w.Run(w.Form().restoreButton));
        QCOMPARE(w.questions.size(), 1U);
        QVERIFY(w.questions.front().find("126976 bytes") != std::string::npos);
        const auto after = again.Flash();
        QVERIFY(std::equal(before.begin(), before.begin() + 0x1F000, after.begin()));
        QCOMPARE(w.Cell(0, BridgeTableModel::State), QString("restored"));
    }

    // An update the window left unfinished, then finished by another user: the window's next run
    // finds the image already there and records that, which ends this user's unfinished record.
    void aRunThatFindsTheImageAlreadyThereIsRecorded() {
        Bench bench;
        auto& model = bench.Add("bridge0", "080000000001");
        AddFaults(model, "status opcode=0x23 status=0xE0 address=0x5000 count=3");
        const auto image = Image("090000000001", 0xF000);
        Window w(&bench);
        w.List({"bridge0"});
        w.Choose(image);
        QVERIFY(!w.Run(w.Form().updateButton));
        auto before = History::Open(StateLocations::FromEnvironment())->Records();
        QVERIFY(before.has_value() && !before->empty());
        const std::string cut = before->back().id;
        QVERIFY(before->back().LeftFlashMixed());

        // Another user finishes it: the record of that is in their history, not in this one.
        UpdateRequest other;
        other.device = "bridge0";
        other.image = image;
        other.backup = BackupMode::None;
        other.state = {.user = dir_ / "other-user" / "vtxflash", .machine = dir_ / "system"};
        {
            auto job = UpdateJob::Prepare(bench.devices, other);
            QVERIFY(job.has_value());
            QCOMPARE((*job)->Apply({}, {}).outcome, Outcome::Success);
        }

        QVERIFY(w.Run(w.Form().updateButton));
        QVERIFY2(w.Status().contains("already holds"), qPrintable(w.Status()));
        const auto after = History::Open(StateLocations::FromEnvironment())->Records();
        QVERIFY(after.has_value());
        QCOMPARE(after->size(), before->size() + 1);
        QCOMPARE(after->back().result, std::string("unchanged"));
        QCOMPARE(after->back().follows, cut);
        QCOMPARE(w.Cell(0, BridgeTableModel::State), QString("ready"));
    }

    // A notice of the engine reaches the window, in its own words: the status line and the log.
    // A bridge left without its configuration table is no success.
    void aNoticeOfTheEngineIsShownInTheStatusAndTheLog() {
        Bench bench;
        auto flash = BridgeFlash("0a0000000001");
        std::fill(flash.begin(), flash.begin() + 128, 0xFF); // the table was lost before
        bench.Add("bridge0", flash);
        Window w(&bench);
        w.List({"bridge0"});
        w.Choose(Image("0b0000000002", 0xF000));
        QVERIFY(!w.Run(w.Form().updateButton));
        // The status line tells the outcome; the notice is in the log, once, in the window's
        // words: its buttons, never a command or a flag.
        QVERIFY2(w.Status().contains("without its configuration table"), qPrintable(w.Status()));
        const QString log = w.Form().logView->toPlainText();
        QVERIFY2(log.count("so it stays erased") == 1, qPrintable(log));
        QVERIFY2(log.contains("write it back with Restore"), qPrintable(log));
        QVERIFY2(!log.contains("vtxflash ") && !log.contains("--replace-config"),
                 "the window names no command or flag");
    }

    void theLogPaneShowsTheConsoleAndIsSaved() {
        Bench bench;
        bench.Add("bridge0", "123456789abc");
        WindowOptions options;
        const auto saved = (dir_ / "saved.log").string();
        options.dialogs.chooseLogFile = [&](QWidget*, const PathAnswer& reply) { reply(saved); };
        Window w(&bench, options);
        QVERIFY(!w.Form().logView->isVisible());
        w.Click(w.Form().showLogButton);
        QVERIFY(w.Form().logView->isVisible());
        w.List({"bridge0"});
        QSignalSpy shown(w.window.get(), &MainWindow::versionShown);
        w.Click(w.Form().versionButton);
        QVERIFY(shown.wait(10000));
        QTRY_VERIFY(w.Form().logView->toPlainText().contains("Acknowledge status:00"));
        w.Click(w.Form().saveLogButton);
        std::ifstream in(saved);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        QVERIFY(text.find("Acknowledge status:00") != std::string::npos);
        QVERIFY(w.Message().contains("saved"));
    }

    // Restore is offered whenever a backup applies: after a success it puts back the flash the
    // update replaced, byte for byte.
    // What the window says is what happened: Tab leaves the table without choosing another
    // bridge, the status line never moves the buttons, Restore names the backup it writes, a
    // restore is said as one, and the bar belongs to the selected bridge.
    void theWindowSaysWhatHappened() {
        Bench bench;
        bench.Add("bridge0", BridgeFlash("0c0000000030"));
        bench.Add("bridge1", BridgeFlash("0c0000000031", 5));
        Window w(&bench);
        w.List({"bridge0", "bridge1"});
        QCOMPARE(w.window->Selected()->path, std::string("bridge0"));
        auto* table = w.Form().deviceTable;
        table->setFocus();
        for (int press = 0; press < 6; ++press) {
            QTest::keyClick(table, Qt::Key_Tab);
        }
        QCOMPARE(w.window->Selected()->path, std::string("bridge0"));
        QVERIFY2(!table->hasFocus(), "Tab leaves the table");

        const QRect updateAt = w.Form().updateButton->geometry();
        const QRect chooseAt = w.Form().chooseFileButton->geometry();
        const int statusHeight = w.Form().statusLabel->height();
        w.Choose(Image("0c0000000032", 0xF000));
        QVERIFY(w.Run(w.Form().updateButton));
        QApplication::processEvents();
        QVERIFY2(w.Status().size() > 80, qPrintable(w.Status()));
        QCOMPARE(w.Form().statusLabel->height(), statusHeight);
        QCOMPARE(w.Form().updateButton->geometry(), updateAt);
        QCOMPARE(w.Form().chooseFileButton->geometry(), chooseAt);
        QVERIFY(w.Form().statusLabel->text().size() <= w.Status().size());
        QCOMPARE(w.Cell(0, BridgeTableModel::State), QString("updated to 0c0000000032"));
        QCOMPARE(w.window->Progress(), 100.0);

        const std::string backup = w.window->Selected()->restoreBackup;
        QVERIFY(!backup.empty());
        QVERIFY2(w.Form().restoreButton->toolTip().contains(QString::fromStdString(backup)),
                 qPrintable(w.Form().restoreButton->toolTip()));
        w.window->selectRow(1);
        QCOMPARE(w.window->Progress(), 0.0); // the other bridge had no update
        w.window->selectRow(0);
        QCOMPARE(w.window->Progress(), 100.0);
        QVERIFY(w.Run(w.Form().restoreButton));
        QVERIFY2(w.Status().contains("Restored bridge0 from"), qPrintable(w.Status()));
        QVERIFY2(!w.Status().contains("Updated"), qPrintable(w.Status()));
        QCOMPARE(w.Cell(0, BridgeTableModel::State), QString("restored"));
    }

    void restoreAfterASuccessPutsTheOldFlashBack() {
        Bench bench;
        const auto before = BridgeFlash("0c0000000010");
        auto& model = bench.Add("bridge0", before);
        Window w(&bench);
        w.List({"bridge0"});
        QVERIFY(!w.Form().restoreButton->isEnabled());
        w.Choose(Image("0c0000000011", 0xF000));
        QVERIFY(w.Run(w.Form().updateButton));
        QCOMPARE(w.Cell(0, BridgeTableModel::Firmware), QString("0c0000000011"));
        QVERIFY(w.Form().restoreButton->isEnabled());
        QVERIFY(w.Run(w.Form().restoreButton));
        QVERIFY(w.questions.back().find("Write the backup back") != std::string::npos);
        const auto after = model.Flash();
        QVERIFY(std::equal(before.begin(), before.begin() + 0xF000, after.begin()));
        QCOMPARE(w.Cell(0, BridgeTableModel::Firmware), QString("0c0000000010"));
    }

    // "Stop and close" ends the update after a whole sector and the window goes; the next window
    // finds the stopped update and its Restore puts the flash from before it back.
    void restoreAfterAStopPutsTheOldFlashBack() {
        Bench bench;
        const auto before = BridgeFlash("0c0000000020");
        auto& model = bench.Add("bridge0", before);
        model.SetAnswerDelay(200);
        {
            WindowOptions options;
            options.dialogs.closeDuringUpdate = [](QWidget*,
                                                   const std::function<void(CloseChoice)>& reply) {
                reply(CloseChoice::StopNow);
            };
            Window w(&bench, options);
            w.List({"bridge0"});
            w.Choose(Image("0c0000000021", 0xF000));
            w.Click(w.Form().updateButton);
            QTRY_VERIFY_WITH_TIMEOUT(w.window->Progress() > 30.0, 120000);
            QVERIFY(!w.window->close());
            QTRY_VERIFY_WITH_TIMEOUT(!w.window->isVisible(), 120000);
            QCOMPARE(w.results.size(), 1U);
            QVERIFY(w.results.front().text.contains("State of the flash"));
        }
        model.SetAnswerDelay(0);
        Window w(&bench);
        w.List({"bridge0"});
        QCOMPARE(w.Cell(0, BridgeTableModel::State), QString("unfinished earlier update"));
        QVERIFY(w.Form().restoreButton->isEnabled());
        QVERIFY(w.Run(w.Form().restoreButton));
        const auto after = model.Flash();
        QVERIFY(std::equal(before.begin(), before.begin() + 0xF000, after.begin()));
        QCOMPARE(w.Cell(0, BridgeTableModel::State), QString("restored"));
    }
};

VTX_GUI_TEST(GuiOutcomeTest)

} // namespace vtx::gui::gui_test

#include "gui_outcome_test.moc"
