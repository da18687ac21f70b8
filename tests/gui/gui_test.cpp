// The window driven through its real widgets on the offscreen platform, against vtx-emulator.
#include "discovery/device_list.hpp"
#include "e2e/emulator_process.hpp"
#include "firmware/firmware.hpp"
#include "gui/app_delegate.hpp"
#include "support/console_capture.hpp"

#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <deque>
#include <filesystem>

namespace vtx::gui {
namespace {

using test::EmulatorProcess;

std::string MakeImage(const std::filesystem::path& dir, const std::string& version, uint32_t size) {
    const auto path = (dir / ("image-" + version + "-" + std::to_string(size) + ".bin")).string();
    const auto made = test::RunProgram({VTX_EMULATOR_BIN, "make-image", path, "--version", version,
                                        "--size", std::to_string(size)});
    return made.exitCode == 0 ? path : std::string();
}

// A window and its controller, with a file chooser that gives prepared answers.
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

    std::deque<std::optional<std::string>> choices;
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
    }
    void cleanupTestCase() { std::filesystem::remove_all(dir_); }
    void init() { gDevlist.Clear(); }

    void versionFromTheBridgesRegisters() {
        EmulatorProcess emulator({.version = "123456789abc"});
        QVERIFY(emulator.Ready());
        Window w;
        QVERIFY(gDevlist.Add(emulator.Disk()) == DeviceList::Added::Yes);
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
        }
    }

    void aByteThatCouldNotBeReadShowsAsDashes() {
        // The first register read is refused; the last one answers, so the line still shows.
        EmulatorProcess emulator(
            {.faults = "status opcode=0x50 status=0xE0", .version = "123456789abc"});
        QVERIFY(emulator.Ready());
        Window w;
        QVERIFY(gDevlist.Add(emulator.Disk()) == DeviceList::Added::Yes);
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
        w.Click("btnShowFwVersion");
        w.Click("btnUpdateFw");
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
        QVERIFY(gDevlist.Add(emulator.Disk()) == DeviceList::Added::Yes);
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
        QVERIFY(gDevlist.Add(emulator.Disk()) == DeviceList::Added::Yes);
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
        QVERIFY(gDevlist.Add(emulator.Disk()) == DeviceList::Added::Yes);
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
        QVERIFY(gDevlist.Add(emulator.Disk()) == DeviceList::Added::Yes);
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
};

} // namespace vtx::gui

QTEST_MAIN(vtx::gui::GuiTest)
#include "gui_test.moc"
