// The window driven through its real widgets on the offscreen platform, against vtx-emulator.
#include "discovery/device_list.hpp"
#include "e2e/emulator_process.hpp"
#include "firmware/firmware.hpp"
#include "gui/app_delegate.hpp"
#include "support/console_capture.hpp"
#include "update/device.hpp"
#include "update/engine.hpp"

#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>

namespace vtx::gui {
namespace {

using test::EmulatorProcess;

std::string MakeImage(const std::filesystem::path& dir, const std::string& version, uint32_t size) {
    const auto path = (dir / ("image-" + version + "-" + std::to_string(size) + ".bin")).string();
    const auto made = test::RunProgram({VTX_EMULATOR_BIN, "make-image", path, "--version", version,
                                        "--size", std::to_string(size)});
    return made.exitCode == 0 ? path : std::string();
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A 128 KiB flash file: the firmware of an image behind a configuration table of the bridge's
// own, so a table taken from the image, or lost, shows.
std::string BridgeFlash(const std::filesystem::path& dir, const std::string& version,
                        const std::string& name) {
    std::vector<uint8_t> flash = ReadFile(MakeImage(dir, version, 0xF000));
    flash.resize(0x20000, 0xFF);
    for (uint32_t i = 0; i < 128; ++i) {
        flash[i] = static_cast<uint8_t>((i * 37 + 11) & 0xFFU);
    }
    const auto path = (dir / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flash.data()),
              static_cast<std::streamsize>(flash.size()));
    return path;
}

// A window and its controller, with a file chooser, an update question and a result dialog that
// give prepared answers and keep what they were shown.
struct Window {
    explicit Window(GuiOptions options = {}) {
        options.chooseFile = [this](QWidget*) {
            std::optional<std::string> next;
            if (!choices.empty()) {
                next = choices.front();
                choices.pop_front();
            }
            return next;
        };
        if (!options.confirmUpdate) {
            options.confirmUpdate = [this](QWidget*, const std::string&,
                                           const std::string& question) {
                questions.push_back(question);
                return answer;
            };
        }
        if (!options.showResult) {
            options.showResult = [this](QWidget*, const ResultDialog& result) {
                results.push_back(result);
                return restoreOnResult;
            };
        }
        window = MakeMainWindow();
        delegate = std::make_unique<AppDelegate>(window.get(), std::move(options));
        window->show();
        delegate->applicationDidFinishLaunching();
    }
    ~Window() {
        delegate.reset();
        window.reset();
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void Click(const char* button) const {
        QTest::mouseClick(delegate->Button(button), Qt::LeftButton);
    }
    void Choose(const std::string& path) {
        choices.push_back(path);
        Click("btnSetPath");
    }

    // Lists bridges as an arrival would, and waits until their rows show a version.
    void List(const std::vector<std::string>& paths) {
        for (const auto& path : paths) {
            QVERIFY(gDevlist.Add(path) == DeviceList::Added::Yes);
        }
        delegate->RefreshDevices();
        QTRY_VERIFY_WITH_TIMEOUT(
            std::ranges::all_of(delegate->Rows(),
                                [](const BridgeRow& row) { return !row.version.empty(); }),
            20000);
    }
    [[nodiscard]] QString Cell(int row, int column) const {
        const auto* item = delegate->deviceTable()->item(row, column);
        return item != nullptr ? item->text() : QString();
    }

    std::deque<std::optional<std::string>> choices;
    std::vector<std::string> questions;
    std::vector<ResultDialog> results;
    bool answer = true;
    bool restoreOnResult = false;
    std::unique_ptr<QMainWindow> window;
    std::unique_ptr<AppDelegate> delegate;
};

} // namespace

class GuiTest : public QObject {
    Q_OBJECT

  private:
    std::filesystem::path dir_;

  private slots:
    void initTestCase() {
        dir_ = test::MakeTempDir("vtx-gui");
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString((dir_ / "state").string()));
        qputenv("VTXFLASH_SYSTEM_STATE_DIR", QByteArray::fromStdString((dir_ / "system").string()));
    }
    void cleanupTestCase() { std::filesystem::remove_all(dir_); }
    void init() {
        gDevlist.Clear();
        gsBinFilePath.fill('\0');
        gsFileName.clear();
    }

    void versionFromTheBridgesRegisters() {
        EmulatorProcess emulator({.version = "123456789abc"});
        QVERIFY(emulator.Ready());
        Window w;
        w.List({emulator.Disk()});
        ConsoleCapture console;
        QSignalSpy shown(w.delegate.get(), &AppDelegate::versionShown);
        w.Click("btnShowFwVersion");
        QVERIFY(!w.delegate->Button("btnShowFwVersion")->isEnabled());
        QVERIFY(shown.wait(10000));
        QCOMPARE(w.delegate->tFwversion()->text(), QString("123456789abc"));
        QVERIFY(console.Text().ends_with("Identify test status:\nAcknowledge status:00\n"));
        QVERIFY(w.delegate->Button("btnShowFwVersion")->isEnabled());
    }

    void loginListsTheBridgeAsItComesAndTakesItOutAsItGoes() {
        Window w;
        ConsoleCapture console;
        QSignalSpy changed(w.delegate.get(), &AppDelegate::listChanged);
        w.delegate->edtPassword()->setText("not needed as root");
        w.Click("btnLogin");
        QVERIFY2(w.delegate->edtPassword()->text().isEmpty(), "the field does not keep it");
        auto emulator = std::make_unique<EmulatorProcess>(EmulatorProcess::Options{.loop = true});
        QVERIFY(emulator->Ready());
        const std::string loop = emulator->Loop();
        const std::string name = std::filesystem::path(loop).filename().string();
        // Other tests may attach disks meanwhile: only this bridge is looked at.
        auto listed = [&] { return std::ranges::count(gDevlist.Paths(), loop); };
        QTRY_VERIFY_WITH_TIMEOUT(listed() == 1, 10000);
        QVERIFY(console.Text().find("disk " + name + " appeared\n") != std::string::npos);
        QVERIFY(console.Text().find("Identify test status:00\n") != std::string::npos);
        (void)emulator->Stop();
        const std::string gone = "disk " + name + " disappeared\n";
        QTRY_VERIFY_WITH_TIMEOUT(console.Text().find(gone) != std::string::npos, 10000);
        // Unless the same node came back as another test's bridge, it is out of the list.
        QTRY_VERIFY_WITH_TIMEOUT(listed() == 0 || console.Text().find("disk " + name + " appeared",
                                                                      console.Text().find(gone)) !=
                                                      std::string::npos,
                                 10000);
    }

    void testIdentifyOnTheFixedNode() {
        EmulatorProcess emulator({});
        QVERIFY(emulator.Ready());
        for (const auto& [node, acknowledged] : std::vector<std::pair<std::string, bool>>{
                 {emulator.Disk(), true}, {"/nonexistent/sdb", false}}) {
            GuiOptions options;
            options.testDevice = node;
            Window w(options);
            ConsoleCapture console;
            QSignalSpy done(w.delegate.get(), &AppDelegate::identifyDone);
            w.Click("btnTestIdentify");
            QVERIFY(done.wait(10000));
            const std::string text = console.Text();
            QVERIFY(text.ends_with(acknowledged ? "Identify test status:\nAcknowledge status:00\n"
                                                : "Identify test status:\n"));
            QVERIFY(w.delegate->statusLine()->text().contains(acknowledged ? "a bridge answered"
                                                                           : "no bridge answered"));
        }
    }

    void aByteThatCouldNotBeReadShowsAsDashes() {
        // The first register read of Show Version (after the six of the read on arrival) is
        // refused; the last one answers, so the line still shows.
        EmulatorProcess emulator(
            {.faults = "status opcode=0x50 status=0xE0 after=6", .version = "123456789abc"});
        QVERIFY(emulator.Ready());
        Window w;
        w.List({emulator.Disk()});
        ConsoleCapture console;
        QSignalSpy shown(w.delegate.get(), &AppDelegate::versionShown);
        w.Click("btnShowFwVersion");
        QVERIFY(shown.wait(10000));
        QCOMPARE(w.delegate->tFwversion()->text(), QString("--3456789abc"));
        QVERIFY(console.Text().ends_with("Acknowledge status:00\n"));
    }

    void anEmptyListMakesVersionAndUpdateDoNothing() {
        Window w;
        w.delegate->tFwversion()->setText("unchanged");
        UpdatePro = 42.0;
        ConsoleCapture console;
        QSignalSpy shown(w.delegate.get(), &AppDelegate::versionShown);
        for (const char* button : {"btnShowFwVersion", "btnUpdateFw", "btnRestore"}) {
            QVERIFY(!w.delegate->Button(button)->isEnabled());
            QCOMPARE(w.delegate->Button(button)->toolTip(), QString("No bridge selected"));
        }
        w.Click("btnShowFwVersion");
        w.Click("btnUpdateFw");
        w.delegate->btnUpdateFw(); // the action itself refuses too
        QVERIFY(w.delegate->statusLine()->text().contains("No bridge selected"));
        QVERIFY(!shown.wait(300));
        QCOMPARE(w.delegate->tFwversion()->text(), QString("unchanged"));
        QVERIFY(!w.delegate->UpdateRunning());
        QCOMPARE(UpdatePro.load(), 42.0);
        QCOMPARE(QString::fromStdString(console.Text()), QString());
    }

    void theChosenFileIsKeptUntilTheNextConfirmedChoice() {
        Window w;
        const std::string first = "/tmp/a-rather-long-name/firmware-version-2.BIN";
        w.Choose(first);
        QCOMPARE(w.delegate->BinFileName()->text(), QString::fromStdString(first));
        QCOMPARE(std::string(gsBinFilePath.data()), first);
        w.choices.push_back(std::nullopt); // cancelled
        w.Click("btnSetPath");
        QCOMPARE(std::string(gsBinFilePath.data()), first);
        w.Choose("/tmp/" + std::string(1019, 'x')); // 1024 bytes: refused
        QCOMPARE(std::string(gsBinFilePath.data()), first);
        QVERIFY(w.delegate->statusLine()->text().contains("1024 bytes"));
        w.Choose("/tmp/b.bin");
        QCOMPARE(std::string(gsBinFilePath.data()), std::string("/tmp/b.bin"));
        QCOMPARE(gsFileName, QString("/tmp/b.bin"));
    }

    void updatesEndWithTheBarAt100AndThePollerEnded() {
        EmulatorProcess emulator({});
        QVERIFY(emulator.Ready());
        Window w;
        w.List({emulator.Disk()});
        const std::vector<std::pair<std::string, uint32_t>> images{
            {"0a0000000001", 8192}, {"0a0000000002", 6000}, {"0a0000000003", 61440}};
        for (const auto& [version, size] : images) {
            const auto image = MakeImage(dir_, version, size);
            QVERIFY(!image.empty());
            w.Choose(image);
            ConsoleCapture console;
            QSignalSpy finished(w.delegate.get(), &AppDelegate::updateFinished);
            w.Click("btnUpdateFw");
            QVERIFY(finished.wait(120000));
            QCOMPARE(finished.front().front().toBool(), true);
            QTRY_VERIFY(!w.delegate->PollerRunning());
            QCOMPARE(DoubleValue(w.delegate->UpdateProgress()), 100.0);
            QCOMPARE(w.delegate->UpdateProgress()->value(), 100);
            QVERIFY(console.Text().ends_with("Fw update test status:success\n"));
            QVERIFY(w.delegate->statusLine()->text().contains("Backup of the old flash"));
        }
        QCOMPARE(emulator.Status()["violations"].size(), 0U);
    }

    void aFailingUpdateSaysSoInTheWindowAndOnTheConsole() {
        EmulatorProcess emulator({.faults = "status opcode=0x23 status=0xE0 count=99"});
        QVERIFY(emulator.Ready());
        Window w;
        w.List({emulator.Disk()});
        w.Choose(MakeImage(dir_, "0b0000000001", 61440));
        ConsoleCapture console;
        QSignalSpy finished(w.delegate.get(), &AppDelegate::updateFinished);
        w.Click("btnUpdateFw");
        QVERIFY(finished.wait(120000));
        QCOMPARE(finished.front().front().toBool(), false);
        QTRY_VERIFY(!w.delegate->PollerRunning());
        QVERIFY(w.delegate->statusLine()->text().contains("FAILED"));
        QVERIFY(console.Text().find("Fw update test status:failed") != std::string::npos);
        QVERIFY(DoubleValue(w.delegate->UpdateProgress()) < 100.0);
    }

    void updatePressedTwiceStartsOneUpdate() {
        EmulatorProcess emulator({.delay = 20});
        QVERIFY(emulator.Ready());
        Window w;
        w.List({emulator.Disk()});
        w.Choose(MakeImage(dir_, "0c0000000001", 61440));
        QSignalSpy finished(w.delegate.get(), &AppDelegate::updateFinished);
        w.Click("btnUpdateFw");
        QVERIFY(!w.delegate->Button("btnUpdateFw")->isEnabled());
        w.Click("btnUpdateFw");    // disabled: nothing
        w.delegate->btnUpdateFw(); // and the action itself refuses
        QVERIFY(w.delegate->statusLine()->text().contains("An update is running"));
        QVERIFY(finished.wait(180000));
        QTRY_VERIFY(!w.delegate->PollerRunning());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(emulator.Status()["flash_erases"].get<int>(), 15);
    }

    void closingDuringAnUpdateStopsAfterAWholeSector() {
        EmulatorProcess emulator({.delay = 30});
        QVERIFY(emulator.Ready());
        GuiOptions options;
        int asked = 0;
        options.confirmStop = [&](QWidget*) {
            ++asked;
            return true;
        };
        Window w(options);
        w.List({emulator.Disk()});
        const auto image = MakeImage(dir_, "0d0000000001", 61440);
        w.Choose(image);
        ConsoleCapture console;
        w.Click("btnUpdateFw");
        QTRY_VERIFY_WITH_TIMEOUT(UpdatePro.load() > 10.0, 120000);
        QVERIFY(!w.window->close()); // refused for now: it closes when the sector is done
        QCOMPARE(asked, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!w.delegate->UpdateRunning(), 60000);
        QTRY_VERIFY(!w.window->isVisible());
        QTRY_VERIFY(!w.delegate->PollerRunning());
        QVERIFY(console.Text().find("Fw update test status:interrupted") != std::string::npos);
        const QString status = w.delegate->statusLine()->text();
        QVERIFY(status.contains("stopped on request"));
        QVERIFY(!status.contains("erased or partly written"));

        // The next update names the one that stopped, and finishes its work.
        QSignalSpy finished(w.delegate.get(), &AppDelegate::updateFinished);
        w.delegate->btnUpdateFw();
        QVERIFY(finished.wait(180000));
        QCOMPARE(finished.front().front().toBool(), true);
        QVERIFY(w.delegate->statusLine()->text().contains("an earlier update of"));
        QVERIFY(w.delegate->statusLine()->text().contains("Updated"));
        QTRY_VERIFY(!w.delegate->PollerRunning());
        QCOMPARE(emulator.Status()["violations"].size(), 0U);
    }

    // Two bridges: both rows with their versions; the second one selected is the only one written,
    // after a question that names it, and keeps its own configuration table.
    void theSelectedBridgeOfTwoIsTheOneUpdated() {
        const auto firstFlash = BridgeFlash(dir_, "010000000001", "first.bin");
        const auto secondFlash = BridgeFlash(dir_, "020000000002", "second.bin");
        const auto firstBefore = ReadFile(firstFlash);
        const auto image = MakeImage(dir_, "030000000003", 0xF000);
        {
            EmulatorProcess first({.flashPath = firstFlash});
            EmulatorProcess second({.flashPath = secondFlash});
            QVERIFY(first.Ready() && second.Ready());
            Window w;
            w.List({first.Disk(), second.Disk()});
            QCOMPARE(w.delegate->deviceTable()->rowCount(), 2);
            QCOMPARE(w.Cell(0, 0), QString::fromStdString(first.Disk()));
            QCOMPARE(w.Cell(0, 3), QString("010000000001"));
            QCOMPARE(w.Cell(1, 3), QString("020000000002"));
            QCOMPARE(w.delegate->Selected()->path, first.Disk()); // entry 0 by default
            w.delegate->deviceTable()->selectRow(1);
            QCOMPARE(w.delegate->Selected()->path, second.Disk());
            QVERIFY2(!w.delegate->Button("btnUpdateFw")->isEnabled(), "no file chosen yet");
            w.Choose(image);
            QVERIFY(w.delegate->Button("btnUpdateFw")->isEnabled());
            QSignalSpy finished(w.delegate.get(), &AppDelegate::updateFinished);
            w.Click("btnUpdateFw");
            QVERIFY(finished.wait(120000));
            QCOMPARE(finished.front().front().toBool(), true);
            QCOMPARE(w.questions.size(), 1U);
            const std::string& question = w.questions.front();
            for (const std::string& part :
                 {second.Disk(), std::string("Current version: 020000000002"),
                  std::filesystem::path(image).filename().string(), std::string("61440 bytes"),
                  std::string("CRC-32"), std::string("Sectors to change: "),
                  std::string("backup of the flash is saved first in")}) {
                QVERIFY2(question.find(part) != std::string::npos, question.c_str());
            }
            QCOMPARE(w.Cell(1, 3), QString("030000000003"));
            QCOMPARE(w.delegate->tFwversion()->text(), QString("030000000003"));
            QCOMPARE(w.Cell(0, 3), QString("010000000001"));
            QCOMPARE(first.Status()["flash_erases"].get<int>(), 0);
            QTRY_VERIFY(!w.delegate->PollerRunning());
        }
        QCOMPARE(ReadFile(firstFlash), firstBefore);
        const auto secondAfter = ReadFile(secondFlash);
        const auto imageBytes = ReadFile(image);
        QVERIFY(std::equal(imageBytes.begin() + 128, imageBytes.end(), secondAfter.begin() + 128));
        for (uint32_t i = 0; i < 128; ++i) {
            QCOMPARE(secondAfter[i], static_cast<uint8_t>((i * 37 + 11) & 0xFFU));
        }
    }

    // The selected bridge goes: its row and its version go, nothing is selected in its place and
    // nothing is written to the bridge that is left.
    void aSelectedBridgeThatGoesIsNeverReplacedByAnother() {
        EmulatorProcess first({.version = "030000000001"});
        EmulatorProcess second({.version = "020100000007"});
        QVERIFY(first.Ready() && second.Ready());
        Window w;
        w.List({first.Disk(), second.Disk()});
        w.Choose(MakeImage(dir_, "020100000007", 0xF000));
        QSignalSpy shown(w.delegate.get(), &AppDelegate::versionShown);
        w.Click("btnShowFwVersion");
        QVERIFY(shown.wait(10000));
        QCOMPARE(w.delegate->tFwversion()->text(), QString("030000000001"));
        DiskNotice gone{DiskNotice::Kind::Disappeared, "x", first.Disk()};
        QVERIFY(RemoveDisk(gone, gDevlist));
        emit w.delegate->listChanged();
        QCOMPARE(w.delegate->deviceTable()->rowCount(), 1);
        QVERIFY(!w.delegate->Selected().has_value());
        QVERIFY(w.delegate->tFwversion()->text().isEmpty());
        for (const char* button : {"btnShowFwVersion", "btnUpdateFw"}) {
            QVERIFY(!w.delegate->Button(button)->isEnabled());
            QCOMPARE(w.delegate->Button(button)->toolTip(), QString("No bridge selected"));
        }
        w.delegate->btnUpdateFw();
        QVERIFY(!w.delegate->UpdateRunning());
        QVERIFY(w.questions.empty());
        QCOMPARE(second.Status()["flash_erases"].get<int>(), 0);
        // Choosing the bridge that is left is the user's act.
        w.delegate->deviceTable()->selectRow(0);
        QCOMPARE(w.delegate->Selected()->path, second.Disk());
        QVERIFY(w.delegate->Button("btnUpdateFw")->isEnabled());
    }

    // No: nothing written and no backup. An image the bridge already holds: no question at all.
    void nothingIsWrittenWithoutAYesOrWhenThereIsNothingToDo() {
        EmulatorProcess emulator({});
        QVERIFY(emulator.Ready());
        Window w;
        w.List({emulator.Disk()});
        w.Choose(MakeImage(dir_, "0e0000000001", 0xF000));
        const auto backups = std::filesystem::path(dir_) / "state/vtxflash/backups";
        auto backupCount = [&] {
            std::error_code error;
            return std::distance(std::filesystem::directory_iterator(backups, error),
                                 std::filesystem::directory_iterator{});
        };
        const auto backupsBefore = backupCount();
        w.answer = false;
        QSignalSpy finished(w.delegate.get(), &AppDelegate::updateFinished);
        w.Click("btnUpdateFw");
        QVERIFY(finished.wait(60000));
        QCOMPARE(w.questions.size(), 1U);
        QVERIFY(w.delegate->statusLine()->text().contains("Cancelled: nothing was written"));
        QCOMPARE(emulator.Status()["flash_erases"].get<int>(), 0);
        QCOMPARE(backupCount(), backupsBefore);
        QVERIFY(w.results.empty());

        w.answer = true;
        w.Click("btnUpdateFw");
        QVERIFY(finished.wait(120000));
        QCOMPARE(w.questions.size(), 2U);
        QCOMPARE(emulator.Status()["flash_erases"].get<int>(), 15);
        const auto backupsAfterUpdate = backupCount();
        QCOMPARE(backupsAfterUpdate, backupsBefore + 1);

        w.Click("btnUpdateFw");
        QVERIFY(finished.wait(60000));
        QCOMPARE(w.questions.size(), 2U);
        QVERIFY(w.delegate->statusLine()->text().contains("already holds"));
        QCOMPARE(backupCount(), backupsAfterUpdate);
        QCOMPARE(emulator.Status()["flash_erases"].get<int>(), 15);
    }

    // An update that ends while the stop question is open: Yes closes the window at once and the
    // outcome stays as it was, never "Stopping ...".
    void anUpdateThatEndsWhileTheStopQuestionIsOpenClosesTheWindow() {
        EmulatorProcess emulator({.delay = 20});
        QVERIFY(emulator.Ready());
        GuiOptions options;
        AppDelegate* delegate = nullptr;
        options.confirmStop = [&](QWidget*) {
            // The question stays open until the update is over.
            QDeadlineTimer deadline(180000);
            while (delegate->UpdateRunning() && !deadline.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            }
            return !delegate->UpdateRunning();
        };
        Window w(options);
        delegate = w.delegate.get();
        w.List({emulator.Disk()});
        w.Choose(MakeImage(dir_, "0f0000000002", 8192));
        ConsoleCapture console;
        w.Click("btnUpdateFw");
        QTRY_VERIFY_WITH_TIMEOUT(UpdatePro.load() > 1.0, 120000);
        QVERIFY(w.window->close());
        QVERIFY(!w.window->isVisible());
        QVERIFY(!w.delegate->statusLine()->text().contains("Stopping"));
        QVERIFY(w.delegate->statusLine()->text().contains("Updated"));
        QVERIFY(console.Text().find("Fw update test status:success") != std::string::npos);
        QVERIFY(w.results.empty());
    }

    // A failing update leaves a mixed flash: the dialog names its state, and Restore puts the old
    // flash back byte for byte.
    void aFailureOffersTheRestoreThatPutsTheOldFlashBack() {
        const auto flash = BridgeFlash(dir_, "040000000001", "failing.bin");
        const auto before = ReadFile(flash);
        {
            EmulatorProcess emulator(
                {.flashPath = flash,
                 .faults = "status opcode=0x23 status=0xE0 address=0x5000 count=99"});
            QVERIFY(emulator.Ready());
            QString rowState;
            QString rowTip;
            bool restoreOffered = false;
            Window* window = nullptr;
            GuiOptions options;
            options.showResult = [&](QWidget*, const ResultDialog& shown) {
                window->results.push_back(shown);
                rowState = window->Cell(0, 4);
                rowTip = window->delegate->deviceTable()->item(0, 4)->toolTip();
                restoreOffered = window->delegate->Button("btnRestore")->isEnabled();
                return true;
            };
            Window w(options);
            window = &w;
            w.List({emulator.Disk()});
            w.Choose(MakeImage(dir_, "050000000001", 0xF000));
            QSignalSpy finished(w.delegate.get(), &AppDelegate::updateFinished);
            w.Click("btnUpdateFw");
            QVERIFY(finished.wait(120000));
            QCOMPARE(finished.front().front().toBool(), false);
            QTRY_COMPARE(w.results.size(), 1U);
            const ResultDialog& result = w.results.front();
            QVERIFY2(result.text.find("State of the flash") != std::string::npos,
                     result.text.c_str());
            QVERIFY(!result.restoreBackup.empty());
            QVERIFY(ReadFile(result.restoreBackup).size() == 0xF000U);
            // While the dialog was open, the row said the flash is mixed and named the backup.
            QCOMPARE(rowState, QString("failed, flash mixed"));
            QVERIFY2(rowTip.contains(QString::fromStdString(result.restoreBackup)),
                     qPrintable(rowTip));
            QVERIFY(restoreOffered);
            // The restore the dialog asked for runs, after its own question.
            QVERIFY(finished.wait(120000));
            QCOMPARE(finished.back().front().toBool(), true);
            QCOMPARE(w.questions.size(), 2U);
            QVERIFY(w.questions.back().find("Write the backup back") != std::string::npos);
            QCOMPARE(w.Cell(0, 3), QString("040000000001"));
            QTRY_VERIFY(!w.delegate->PollerRunning());
        }
        const auto after = ReadFile(flash);
        QVERIFY(std::equal(before.begin(), before.begin() + 0xF000, after.begin()));
    }

    // An update the window left unfinished, then finished by another user: the window's next run
    // finds the image already there and records that, which ends this user's unfinished record.
    void aRunThatFindsTheImageAlreadyThereIsRecorded() {
        const auto flash = BridgeFlash(dir_, "080000000001", "recorded.bin");
        EmulatorProcess emulator(
            {.flashPath = flash,
             .faults = "status opcode=0x23 status=0xE0 address=0x5000 count=3"});
        QVERIFY(emulator.Ready());
        const auto image = MakeImage(dir_, "090000000001", 0xF000);
        Window w;
        w.List({emulator.Disk()});
        w.Choose(image);
        QSignalSpy finished(w.delegate.get(), &AppDelegate::updateFinished);
        w.Click("btnUpdateFw");
        QVERIFY(finished.wait(120000));
        QCOMPARE(finished.back().front().toBool(), false);
        QTRY_VERIFY(!w.delegate->PollerRunning());
        auto before = History::Open()->Records();
        QVERIFY(before.has_value() && !before->empty());
        const std::string cut = before->back().id;
        QVERIFY(before->back().LeftFlashMixed());

        // Another user finishes it: the record of that is in their history, not in this one.
        UpdateRequest other;
        other.device = emulator.Disk();
        other.image = image;
        other.backup = BackupMode::None;
        const QByteArray home = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString((dir_ / "other-user").string()));
        {
            auto job = UpdateJob::Prepare(KernelDevices(), other);
            QVERIFY(job.has_value());
            QCOMPARE((*job)->Apply({}, {}).outcome, Outcome::Success);
        }
        qputenv("XDG_STATE_HOME", home);

        w.Click("btnUpdateFw");
        QVERIFY(finished.wait(120000));
        QCOMPARE(finished.back().front().toBool(), true);
        QVERIFY(w.delegate->statusLine()->text().contains("already holds"));
        const auto after = History::Open()->Records();
        QVERIFY(after.has_value());
        QCOMPARE(after->size(), before->size() + 1);
        QCOMPARE(after->back().result, std::string("unchanged"));
        QCOMPARE(after->back().follows, cut);
        QCOMPARE(w.Cell(0, 4), QString("ready"));
    }

    // A notice of the engine reaches the window, in its own words: the status line and the log.
    void aNoticeOfTheEngineIsShownInTheStatusAndTheLog() {
        const auto path = BridgeFlash(dir_, "0a0000000001", "erased-table.bin");
        auto flash = ReadFile(path);
        std::fill(flash.begin(), flash.begin() + 128, 0xFF); // the table was lost before
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(flash.data()),
                   static_cast<std::streamsize>(flash.size()));
        EmulatorProcess emulator({.flashPath = path});
        QVERIFY(emulator.Ready());
        Window w;
        w.List({emulator.Disk()});
        w.Choose(MakeImage(dir_, "0b0000000002", 0xF000));
        QSignalSpy finished(w.delegate.get(), &AppDelegate::updateFinished);
        w.Click("btnUpdateFw");
        QVERIFY(finished.wait(120000));
        QCOMPARE(finished.back().front().toBool(), true);
        const QString status = w.delegate->statusLine()->text();
        QVERIFY2(status.contains("reads as erased"), qPrintable(status));
        QVERIFY2(status.contains("vtxflash restore"), qPrintable(status));
        QVERIFY2(!status.contains("--replace-config"), "the window names no flag it lacks");
        QTRY_VERIFY(w.delegate->logView()->toPlainText().contains("reads as erased"));
    }

    void theLogPaneShowsTheConsoleAndIsSaved() {
        EmulatorProcess emulator({.version = "123456789abc"});
        QVERIFY(emulator.Ready());
        GuiOptions options;
        const auto saved = (dir_ / "saved.log").string();
        options.chooseLogFile = [&](QWidget*) { return std::optional<std::string>(saved); };
        Window w(options);
        QVERIFY(!w.delegate->logView()->isVisible());
        w.Click("btnShowLog");
        QVERIFY(w.delegate->logView()->isVisible());
        w.List({emulator.Disk()});
        QSignalSpy shown(w.delegate.get(), &AppDelegate::versionShown);
        w.Click("btnShowFwVersion");
        QVERIFY(shown.wait(10000));
        QTRY_VERIFY(w.delegate->logView()->toPlainText().contains("Acknowledge status:00"));
        w.Click("btnSaveLog");
        std::ifstream in(saved);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        QVERIFY(text.find("Acknowledge status:00") != std::string::npos);
        QVERIFY(w.delegate->statusLine()->text().contains("saved"));
    }

    // Through real udev: a login, a bridge on a loop device arrives, its row shows its version,
    // and Update writes it.
    void aBridgeThatArrivesAfterTheLoginIsShownAndUpdated() {
        Window w;
        w.Click("btnLogin");
        EmulatorProcess emulator({.loop = true, .version = "060000000001"});
        QVERIFY(emulator.Ready());
        const QString loop = QString::fromStdString(emulator.Loop());
        auto row = [&]() -> int {
            for (int i = 0; i < w.delegate->deviceTable()->rowCount(); ++i) {
                if (w.Cell(i, 0) == loop) {
                    return i;
                }
            }
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(row() >= 0 && w.Cell(row(), 3) == "060000000001", 20000);
        w.delegate->deviceTable()->selectRow(row());
        QCOMPARE(w.delegate->tFwversion()->text(), QString("060000000001"));
        w.Choose(MakeImage(dir_, "070000000001", 0xF000));
        QSignalSpy finished(w.delegate.get(), &AppDelegate::updateFinished);
        w.Click("btnUpdateFw");
        QVERIFY(finished.wait(120000));
        QCOMPARE(finished.front().front().toBool(), true);
        QCOMPARE(w.Cell(row(), 3), QString("070000000001"));
        QVERIFY(w.questions.front().find(emulator.Loop()) != std::string::npos);
        QTRY_VERIFY(!w.delegate->PollerRunning());
    }

    // A password sudo refuses: the window says so, and sudo is not called again for the disks
    // that follow. A script stands in for sudo; the machine's own is never run.
    void aWrongPasswordIsSaidAndNotTriedAgain() {
        const auto calls = dir_ / "sudo-calls";
        const auto fake = dir_ / "fake-sudo";
        std::ofstream(fake) << "#!/bin/sh\necho call >> '" << calls.string()
                            << "'\nprintf '%s' \"$4\" >&2; read -r line\n"
                               "echo 'Sorry, try again.' >&2; printf '%s' \"$4\" >&2\n"
                               "read -r line; echo 'sudo: 1 incorrect password attempt' >&2\n"
                               "exit 1\n";
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        GuiOptions options;
        options.grantProgram = fake.string();
        Window w(options);
        QSignalSpy failed(w.delegate.get(), &AppDelegate::loginFailed);
        w.delegate->edtPassword()->setText("wrong");
        QTest::keyClick(w.delegate->edtPassword(), Qt::Key_Return); // Enter logs in
        QVERIFY(w.delegate->edtPassword()->text().isEmpty());
        EmulatorProcess emulator({.loop = true}); // one more disk after the first ones
        QVERIFY(emulator.Ready());
        QTRY_VERIFY_WITH_TIMEOUT(std::ranges::count(gDevlist.Paths(), emulator.Loop()) == 1, 20000);
        QVERIFY(failed.count() >= 1);
        QVERIFY(w.delegate->statusLine()->text().contains("Wrong password"));
        std::ifstream in(calls);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        QCOMPARE(std::ranges::count(text, '\n'), 1);
    }
};

} // namespace vtx::gui

QTEST_MAIN(vtx::gui::GuiTest)
#include "gui_test.moc"
