// The window's bridges: their rows, what Version and Identify show, the chosen file, and which
// bridge a button acts on.
#include "gui_support.hpp"

namespace vtx::gui::gui_test {

// Runs the main window against emulated bridges and checks what it shows and which bridge it acts
// on. In the tests that need bridges, a Bench is filled first, a Window is opened on it and List()
// brings the bridges into the table. Buttons are then clicked, and the results are read from the
// form, the log, the message and, for updates, the emulated flash itself. Work started by a click
// finishes later, so a signal spy is set up before the click and waited on afterwards. The slots
// share one temporary directory but no bench or window.
class GuiBridgesTest : public GuiCase {
    Q_OBJECT

  private slots:
    // QtTest calls this once before the other slots. Begin() makes the temporary directory and
    // points the state variables into it, so backups and images stay out of the user's own state.
    void initTestCase() { Begin("GuiBridgesTest"); }
    void cleanupTestCase() { End(); }

    void versionFromTheBridgesRegisters() {
        // The bench is declared before the window that holds a pointer to it. Locals are destroyed
        // in reverse order, so the window goes first; keep this order.
        Bench bench;
        bench.Add("bridge0", "123456789abc");
        Window w(&bench);
        w.List({"bridge0"});
        QCOMPARE(w.Cell(0, BridgeTableModel::Model), QString("Emulated"));
        QSignalSpy shown(w.window.get(), &MainWindow::versionShown);
        w.Click(w.Form().versionButton);
        // The button is off as soon as the click returns and on again once the version is shown,
        // so a second read cannot be started from it meanwhile.
        QVERIFY(!w.Form().versionButton->isEnabled());
        QVERIFY(shown.wait(10000));
        QCOMPARE(w.Form().versionEdit->text(), QString("123456789abc"));
        QVERIFY(w.Log().ends_with("Identify test status:\nAcknowledge status:00\n"));
        QVERIFY(w.Form().versionButton->isEnabled());
    }

    void testIdentifyOnTheFixedNode() {
        Bench bench;
        bench.Add("bridge0", "010000000001");
        // Each round opens a new window, so the log and message of the first node cannot satisfy
        // the checks of the second.
        for (const auto& [node, acknowledged] :
             std::vector<std::pair<std::string, bool>>{{"bridge0", true}, {"missing", false}}) {
            WindowOptions options;
            options.testDevice = node;
            Window w(&bench, options);
            QSignalSpy done(w.window.get(), &MainWindow::identifyDone);
            w.Click(w.Form().identifyButton);
            QVERIFY(done.wait(10000));
            const std::string log = w.Log();
            const std::string line = acknowledged ? "Identify test status:\nAcknowledge status:00\n"
                                                  : "Identify test status:\n";
            QVERIFY2(log.find(line) != std::string::npos, log.c_str());
            // A node that is not there says so, never that a bridge gave a status.
            QVERIFY2(
                w.Message().contains(acknowledged ? "a bridge answered" : "could not be opened"),
                qPrintable(w.Message()));
        }
    }

    void aByteThatCouldNotBeReadShowsAsDashes() {
        // The first register read of Show Version (after the arrival's Identify, and the
        // Identify and six register reads of its version) is refused; the last one answers, so
        // the line still shows.
        Bench bench;
        auto& model = bench.Add("bridge0", "123456789abc");
        AddFaults(model, "status opcode=0x50 status=0xE0 after=8");
        Window w(&bench);
        w.List({"bridge0"});
        QSignalSpy shown(w.window.get(), &MainWindow::versionShown);
        w.Click(w.Form().versionButton);
        QVERIFY(shown.wait(10000));
        // The refused register holds the first version byte, 0x12, so only its two digits turn
        // into dashes and the other five bytes keep their places.
        QCOMPARE(w.Form().versionEdit->text(), QString("--3456789abc"));
        QVERIFY(w.Log().ends_with("Acknowledge status:00\n"));
    }

    void anEmptyListMakesVersionAndUpdateDoNothing() {
        Bench bench;
        Window w(&bench);
        // A marker text: had anything written to the field, even an empty version, the comparison
        // at the end would fail.
        w.Form().versionEdit->setText("unchanged");
        QSignalSpy shown(w.window.get(), &MainWindow::versionShown);
        for (QPushButton* button :
             {w.Form().versionButton, w.Form().updateButton, w.Form().restoreButton}) {
            // No file has been chosen here either, yet the tooltip names the missing bridge: that
            // reason comes first.
            QVERIFY(!button->isEnabled());
            QCOMPARE(button->toolTip(), QString("No bridge selected"));
        }
        w.Click(w.Form().versionButton);
        w.Click(w.Form().updateButton);
        w.window->update(); // the action itself refuses too
        QVERIFY(w.Status().contains("No bridge"));
        QVERIFY(w.Message().contains("No bridge selected"));
        // This wait is expected to time out, so it costs the full 300 ms on a good run. A signal
        // that did arrive would end it early and fail the test.
        QVERIFY(!shown.wait(300));
        QCOMPARE(w.Form().versionEdit->text(), QString("unchanged"));
        QVERIFY(!w.window->UpdateRunning());
        QVERIFY2(w.Log().find("Identify test status") == std::string::npos &&
                     w.Log().find("Fw update test status") == std::string::npos,
                 w.Log().c_str());
    }

    void theChosenFileIsKeptUntilTheNextConfirmedChoice() {
        Window w(nullptr);
        // The suffix is in capitals and still accepted, so the check for .bin ignores case.
        const std::string first = "/tmp/a-rather-long-name/firmware-version-2.BIN";
        w.Choose(first);
        QCOMPARE(w.Form().firmwareFileEdit->text(), QString::fromStdString(first));
        QCOMPARE(w.window->FirmwareFile(), first);
        w.choices.push_back(std::nullopt); // cancelled
        w.Click(w.Form().chooseFileButton);
        QCOMPARE(w.window->FirmwareFile(), first);
        // The length counts the whole path: 5 for "/tmp/", 1015 for the name and 4 for ".bin" make
        // 1024.
        w.Choose("/tmp/" + std::string(1015, 'x') + ".bin"); // 1024 bytes: refused
        QCOMPARE(w.window->FirmwareFile(), first);
        QVERIFY(w.Message().contains("1024 bytes"));
        w.Choose("/tmp/notes.txt"); // not an image, whatever the dialog let through
        QCOMPARE(w.window->FirmwareFile(), first);
        QVERIFY(w.Message().contains("does not end in .bin"));
        w.Choose("/tmp/b.bin");
        QCOMPARE(w.window->FirmwareFile(), std::string("/tmp/b.bin"));
        QCOMPARE(w.Form().firmwareFileEdit->text(), QString("/tmp/b.bin"));
    }

    // Two bridges whose tables differ: both rows with their versions; the second one selected is
    // the only one written, after a question that names it, and keeps its own table.
    void theSelectedBridgeOfTwoIsTheOneUpdated() {
        Bench bench;
        // A copy of the whole flash is kept to compare with after the update of the other bridge.
        const auto firstBefore = BridgeFlash("010000000001", 11);
        auto& first = bench.Add("bridge0", firstBefore);
        auto& second = bench.Add("bridge1", BridgeFlash("020000000002", 99));
        // 0xF000 is 61440, the size the question must state below.
        const auto image = Image("030000000003", 0xF000);
        Window w(&bench);
        w.List({"bridge0", "bridge1"});
        QCOMPARE(w.window->Bridges().rowCount(), 2);
        QCOMPARE(w.Cell(0, BridgeTableModel::Device), QString("bridge0"));
        QCOMPARE(w.Cell(0, BridgeTableModel::Firmware), QString("010000000001"));
        QCOMPARE(w.Cell(1, BridgeTableModel::Firmware), QString("020000000002"));
        QCOMPARE(w.window->Selected()->path, std::string("bridge0")); // entry 0 by default
        w.window->selectRow(1);
        QCOMPARE(w.window->Selected()->path, std::string("bridge1"));
        QVERIFY2(!w.Form().updateButton->isEnabled(), "no file chosen yet");
        w.Choose(image);
        QVERIFY(w.Form().updateButton->isEnabled());
        QVERIFY(w.Run(w.Form().updateButton));
        QCOMPARE(w.questions.size(), 1U);
        const std::string& question = w.questions.front();
        for (const std::string& part :
             {std::string("Bridge: bridge1"), std::string("Current version: 020000000002"),
              std::filesystem::path(image).filename().string(), std::string("61440 bytes"),
              std::string("CRC-32"), std::string("Sectors to change: "),
              std::string("backup of the flash is saved first in")}) {
            QVERIFY2(question.find(part) != std::string::npos, question.c_str());
        }
        QCOMPARE(w.Cell(1, BridgeTableModel::Firmware), QString("030000000003"));
        QCOMPARE(w.Form().versionEdit->text(), QString("030000000003"));
        QCOMPARE(w.Cell(0, BridgeTableModel::Firmware), QString("010000000001"));
        // The erase count catches what the comparison of contents cannot: a sector erased and then
        // written back with the same bytes.
        QCOMPARE(first.Stats().flashErases, 0U);
        QVERIFY(first.Flash() == firstBefore);
        const auto after = second.Flash();
        const auto imageBytes = ReadFile(image);
        // The first 128 bytes are left out because they stay the bridge's own; from there on the
        // flash must match the image to its end.
        QVERIFY(std::equal(imageBytes.begin() + 128, imageBytes.end(), after.begin() + 128));
        for (uint32_t i = 0; i < 128; ++i) {
            // The pattern follows from the seed 99 given to BridgeFlash: byte 0 is 99, and byte 5
            // is 185 + 99 = 284, which wraps to 28. The first bridge was seeded with 11, so a
            // table taken from it would differ.
            QCOMPARE(after[i], static_cast<uint8_t>((i * 37 + 99) & 0xFFU));
        }
    }

    // The selected bridge goes: its row and its version go, nothing is selected in its place and
    // nothing is written to the bridge that is left.
    void aSelectedBridgeThatGoesIsNeverReplacedByAnother() {
        Bench bench;
        bench.Add("bridge0", "030000000001");
        auto& second = bench.Add("bridge1", "020100000007");
        Window w(&bench);
        w.List({"bridge0", "bridge1"});
        w.Choose(Image("020100000007", 0xF000));
        // Entry 0 is selected by default and its version appears without a click on Version.
        QCOMPARE(w.Form().versionEdit->text(), QString("030000000001"));
        DiskNotice gone{DiskNotice::Kind::Disappeared, "x", "bridge0"};
        // The notice is applied straight to the window's list, so refreshDevices() has to follow
        // before the table and the selection reflect it.
        QVERIFY(RemoveDisk(gone, w.window->Listed()));
        w.window->refreshDevices();
        QCOMPARE(w.window->Bridges().rowCount(), 1);
        QVERIFY(!w.window->Selected().has_value());
        QVERIFY(w.Form().versionEdit->text().isEmpty());
        for (QPushButton* button : {w.Form().versionButton, w.Form().updateButton}) {
            QVERIFY(!button->isEnabled());
            QCOMPARE(button->toolTip(), QString("No bridge selected"));
        }
        // Called directly because the button is disabled: update() must refuse by itself, before
        // any question is asked.
        w.window->update();
        QVERIFY(!w.window->UpdateRunning());
        QVERIFY(w.questions.empty());
        QCOMPARE(second.Stats().flashErases, 0U);
        // Choosing the bridge that is left is the user's act.
        w.window->selectRow(0);
        QCOMPARE(w.window->Selected()->path, std::string("bridge1"));
        // The file chosen before the bridge went is still kept, so selecting a row is enough to
        // enable Update.
        QVERIFY(w.Form().updateButton->isEnabled());
    }
};

// main() builds one object per entry of GuiCases() and matches command-line names against its
// slots, so renaming a slot changes the argument that runs it.
VTX_GUI_TEST(GuiBridgesTest)

} // namespace vtx::gui::gui_test

#include "gui_bridges_test.moc"
