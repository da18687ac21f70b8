// An update from the window: the bar, the question before it, a second press, closing the window
// while it runs, and an image the configuration does not allow.
#include "gui_support.hpp"

namespace vtx::gui::gui_test {

class GuiUpdateTest : public GuiCase {
    Q_OBJECT

  private slots:
    void initTestCase() { Begin("GuiUpdateTest"); }
    void cleanupTestCase() { End(); }

    // Whole sectors, a part of one and the largest image: the bar rises once to 100 in each.
    void updatesEndWithTheBarAt100AndNeverGoBack() {
        Bench bench;
        auto& model = bench.Add("bridge0", "010000000001");
        Window w(&bench);
        w.List({"bridge0"});
        const std::vector<std::pair<std::string, uint32_t>> images{
            {"0a0000000001", 8192}, {"0a0000000002", 6000}, {"0a0000000003", 61440}};
        for (const auto& [version, size] : images) {
            w.Choose(Image(version, size));
            BarWatch bar(w.Form().progressBar);
            QVERIFY(w.Run(w.Form().updateButton));
            QCOMPARE(w.window->Progress(), 100.0);
            QCOMPARE(w.Form().progressBar->value(), w.Form().progressBar->maximum());
            QVERIFY2(bar.NeverBack(), "the bar went back");
            QVERIFY(bar.values.size() > 2);
            QVERIFY(w.Log().ends_with("Fw update test status:success\n"));
            QVERIFY(w.Status().contains("Backup of the old flash"));
            QVERIFY2(w.Form().restoreButton->isEnabled(), "the backup just taken applies");
            // The row keeps what the update did.
            QCOMPARE(w.Cell(0, BridgeTableModel::State),
                     QString("updated to %1").arg(QString::fromStdString(version)));
        }
        QCOMPARE(model.Stats().violations.size(), 0U);
        // Another action does not leave the last update's full bar standing.
        w.Click(w.Form().versionButton);
        QCOMPARE(w.window->Progress(), 0.0);
    }

    void aFailingUpdateSaysSoInTheWindowAndOnTheConsole() {
        Bench bench;
        auto& model = bench.Add("bridge0", "010000000001");
        AddFaults(model, "status opcode=0x23 status=0xE0 count=99");
        Window w(&bench);
        w.List({"bridge0"});
        w.Choose(Image("0b0000000001", 61440));
        QVERIFY2(!w.Run(w.Form().updateButton), qPrintable(w.Status()));
        // Every erase refused from the first: the read-back finds the flash as it was.
        QVERIFY2(w.Status().contains("failed, unchanged") && w.Status().contains("failed:") &&
                     w.Status().contains("Nothing was changed"),
                 qPrintable(w.Status()));
        QVERIFY(w.Log().find("Fw update test status:failed") != std::string::npos);
        QVERIFY(w.window->Progress() < 100.0);
    }

    void updatePressedTwiceStartsOneUpdate() {
        Bench bench;
        auto& model = bench.Add("bridge0", "010000000001");
        model.SetAnswerDelay(20);
        Window w(&bench);
        w.List({"bridge0"});
        w.Choose(Image("0c0000000001", 61440));
        QSignalSpy finished(w.window.get(), &MainWindow::updateFinished);
        w.Click(w.Form().updateButton);
        QVERIFY(!w.Form().updateButton->isEnabled());
        w.Click(w.Form().updateButton); // disabled: nothing
        w.window->update();             // and the action itself refuses
        QVERIFY(w.Message().contains("An update is running"));
        QVERIFY(finished.wait(180000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(model.Stats().flashErases, 15U);
    }

    // Closing during an update: "stop" ends it after a whole sector and closes; the next update
    // names the one that stopped and finishes its work. "When done" lets it finish first.
    void closingDuringAnUpdateStopsOrWaitsAsChosen() {
        Bench bench;
        auto& model = bench.Add("bridge0", "010000000001");
        // Slow enough that the update is still writing when the window is closed, on a loaded
        // machine too.
        model.SetAnswerDelay(400);
        const auto image = Image("0d0000000001", 61440);
        for (const CloseChoice choice : {CloseChoice::StopNow, CloseChoice::WhenDone}) {
            WindowOptions options;
            int asked = 0;
            options.dialogs.closeDuringUpdate = [&](QWidget*,
                                                    const std::function<void(CloseChoice)>& reply) {
                ++asked;
                reply(choice);
            };
            Window w(&bench, options);
            w.List({"bridge0"});
            w.Choose(image);
            w.Click(w.Form().updateButton);
            QTRY_VERIFY_WITH_TIMEOUT(w.window->Progress() > 20.0, 120000);
            QVERIFY(!w.window->close()); // refused for now: it closes when the update ends
            QCOMPARE(asked, 1);
            QTRY_VERIFY_WITH_TIMEOUT(!w.window->UpdateRunning(), 120000);
            QTRY_VERIFY(!w.window->isVisible());
            if (choice == CloseChoice::StopNow) {
                QVERIFY(w.Log().find("Fw update test status:interrupted") != std::string::npos);
                QVERIFY(w.Status().contains("stopped on request"));
                // Before it closed, the window said what the flash holds, and offered no restore
                // it could not run.
                QCOMPARE(w.results.size(), 1U);
                QVERIFY2(w.results.front().text.contains("State of the flash"),
                         qPrintable(w.results.front().text));
                QVERIFY(!w.results.front().text.contains("erased or partly written"));
                QVERIFY(w.results.front().restoreBackup.empty());
                // A stop asked for is a stop, and a window that closes names no button of its.
                QCOMPARE(w.results.front().title, QString("Update stopped"));
                QVERIFY2(!w.results.front().text.contains("press", Qt::CaseInsensitive),
                         qPrintable(w.results.front().text));
            } else {
                QVERIFY2(w.Log().find("Fw update test status:success") != std::string::npos,
                         w.Log().c_str());
                QVERIFY(w.Log().find("An earlier update of") != std::string::npos);
            }
        }
        QCOMPARE(model.Stats().violations.size(), 0U);
    }

    // Asked to end from outside (SIGTERM, SIGHUP, SIGINT) while it writes: it stops after the
    // current sector and closes without a dialog that waits for an answer, so the process ends
    // and takes back its grants; with nothing running it closes at once.
    void anEndRequestStopsAfterTheSectorAndClosesWithoutADialog() {
        Bench bench;
        auto& model = bench.Add("bridge0", "010000000001");
        model.SetAnswerDelay(400);
        {
            Window w(&bench);
            w.List({"bridge0"});
            w.Choose(Image("0d0000000002", 61440));
            w.Click(w.Form().updateButton);
            QTRY_VERIFY_WITH_TIMEOUT(w.window->Progress() > 20.0, 120000);
            w.window->endOnRequest();
            QTRY_VERIFY_WITH_TIMEOUT(!w.window->isVisible(), 120000);
            QVERIFY(!w.window->UpdateRunning());
            QVERIFY2(w.Log().find("Fw update test status:interrupted") != std::string::npos,
                     w.Log().c_str());
            QVERIFY(w.results.empty());
        }
        Window idle(&bench);
        idle.List({"bridge0"});
        idle.window->endOnRequest();
        QVERIFY(!idle.window->isVisible());
        QCOMPARE(model.Stats().violations.size(), 0U);
    }

    // No: nothing written and no backup. An image the bridge already holds: no question at all.
    void nothingIsWrittenWithoutAYesOrWhenThereIsNothingToDo() {
        Bench bench;
        auto& model = bench.Add("bridge0", "010000000001");
        Window w(&bench);
        w.List({"bridge0"});
        w.Choose(Image("0e0000000001", 0xF000));
        const auto backupsBefore = Backups();
        w.answer = false;
        QVERIFY(w.Run(w.Form().updateButton) == false);
        QCOMPARE(w.questions.size(), 1U);
        QVERIFY(w.Status().contains("Cancelled: nothing was written"));
        QVERIFY2(!w.Form().restoreButton->isEnabled(), "no backup of this bridge is known yet");
        QCOMPARE(model.Stats().flashErases, 0U);
        QCOMPARE(Backups(), backupsBefore);
        QVERIFY(w.results.empty());
        QCOMPARE(w.Cell(0, BridgeTableModel::State), QString("ready"));

        w.answer = true;
        QVERIFY(w.Run(w.Form().updateButton));
        QCOMPARE(w.questions.size(), 2U);
        QCOMPARE(model.Stats().flashErases, 15U);
        QCOMPARE(Backups(), backupsBefore + 1);

        QVERIFY(w.Run(w.Form().updateButton));
        QCOMPARE(w.questions.size(), 2U);
        QVERIFY(w.Status().contains("already holds"));
        QCOMPARE(Backups(), backupsBefore + 1);
        QCOMPARE(model.Stats().flashErases, 15U);
    }

    // An image this machine may not write (the configuration's allowed list) is refused before
    // the question, with its SHA-256 named and nothing written; the allowed one goes on.
    void anImageTheConfigurationDoesNotAllowIsRefusedBeforeTheQuestion() {
        Bench bench;
        auto& model = bench.Add("bridge0", "010000000001");
        const std::string refused = Image("0e0000000031", 0xF000);
        const std::string pinned = Image("0e0000000032", 0xF000);
        const auto digestOf = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            return Sha256Text(bytes);
        };
        WindowOptions options;
        options.images = {.allowed = {digestOf(pinned)}, .blocked = {}, .source = "test.conf"};
        Window w(&bench, std::move(options));
        w.List({"bridge0"});
        w.Choose(refused);
        w.answer = true;
        QVERIFY(!w.Run(w.Form().updateButton));
        QCOMPARE(w.questions.size(), 0U);
        const std::string said = w.Status().toStdString() + w.Log();
        QVERIFY2(said.find(digestOf(refused)) != std::string::npos, said.c_str());
        QCOMPARE(model.Stats().flashErases, 0U);
        w.Choose(pinned);
        QVERIFY2(w.Run(w.Form().updateButton), qPrintable(w.Status()));
        QCOMPARE(w.questions.size(), 1U);
    }

    // An update that ends while the close question is open: the window closes at once and the
    // outcome stays as it was, never "Stopping ...".
    void anUpdateThatEndsWhileTheCloseQuestionIsOpenClosesTheWindow() {
        Bench bench;
        // Every sector to write, on a slow bridge: still running when the window is closed, also
        // on a busy machine.
        bench.Add("bridge0", "010000000001").SetAnswerDelay(400);
        WindowOptions options;
        MainWindow* window = nullptr;
        std::function<void(CloseChoice)> closeReply;
        options.dialogs.closeDuringUpdate = [&](QWidget*, std::function<void(CloseChoice)> reply) {
            closeReply = std::move(reply); // the question stays open
        };
        Window w(&bench, options);
        window = w.window.get();
        w.List({"bridge0"});
        w.Choose(Image("0f0000000002", 61440));
        w.Click(w.Form().updateButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.window->Progress() > 1.0, 120000);
        QVERIFY(!w.window->close()); // asked; the window stays while the question is open
        QVERIFY(closeReply != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(!window->UpdateRunning(), 180000);
        closeReply(CloseChoice::StopNow); // answered after the update ended
        QVERIFY(!w.window->isVisible());
        QVERIFY(!w.Status().contains("Stopping"));
        QVERIFY(w.Status().contains("Updated"));
        QVERIFY(w.Log().find("Fw update test status:success") != std::string::npos);
        QVERIFY(w.results.empty());
    }

    // The question waits on the main thread alone: the worker has ended, the window goes on, and
    // the answer, whenever it comes, writes or declines. Closing with it open declines it.
    void theQuestionWaitsWithoutHoldingTheWorker() {
        Bench bench;
        auto& model = bench.Add("bridge0", "0c0000000030");
        const auto image = Image("0c0000000031", 0xF000);
        for (const bool yes : {false, true}) {
            Window w(&bench);
            w.holdAnswer = true;
            w.List({"bridge0"});
            w.Choose(image);
            QSignalSpy finished(w.window.get(), &MainWindow::updateFinished);
            w.Click(w.Form().updateButton);
            QTRY_VERIFY_WITH_TIMEOUT(w.held != nullptr, 60000);
            QTRY_VERIFY(!w.window->UpdateWorkerBusy());
            QTest::qWait(300); // the window's loop runs on; nothing is written meanwhile
            QVERIFY(!w.window->UpdateWorkerBusy());
            QCOMPARE(model.Stats().flashErases, 0U);
            QVERIFY(w.Status().contains("Answer the question"));
            w.held(yes);
            QVERIFY(finished.wait(120000));
            QCOMPARE(finished.front().front().toBool(), yes);
            QCOMPARE(model.Stats().flashErases > 0, yes);
        }
        WindowOptions options;
        options.dialogs.closeDuringUpdate = [](QWidget*,
                                               const std::function<void(CloseChoice)>& reply) {
            reply(CloseChoice::StopNow);
        };
        Window w(&bench, options);
        w.holdAnswer = true;
        w.List({"bridge0"});
        w.Choose(Image("0c0000000032", 0xF000));
        w.Click(w.Form().updateButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.held != nullptr, 60000);
        const auto erases = model.Stats().flashErases;
        QVERIFY(!w.window->close()); // Stop and close: the question is declined
        QTRY_VERIFY(!w.window->UpdateRunning());
        QTRY_VERIFY(!w.window->isVisible());
        QCOMPARE(model.Stats().flashErases, erases);
        QVERIFY(w.Status().contains("Cancelled: nothing was written"));
        w.held(true); // an answer after the run ended does nothing
        QTest::qWait(200);
        QCOMPARE(model.Stats().flashErases, erases);
    }
};

VTX_GUI_TEST(GuiUpdateTest)

} // namespace vtx::gui::gui_test

#include "gui_update_test.moc"
