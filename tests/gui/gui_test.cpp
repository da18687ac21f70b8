// The window driven through its real widgets on the offscreen platform. Most tests run it in
// process on bridges emulated in the same process; the login tests go through real udev, FUSE and
// loop devices (vtx-emulator).
#include "cli/words.hpp"
#include "discovery/device_list.hpp"
#include "e2e/emulator_process.hpp"
#include "emulator/emulated_devices.hpp"
#include "emulator/faults.hpp"
#include "gui/main_window.hpp"
#include "gui/translations.hpp"
#include "gui/words.hpp"
#include "support/console_capture.hpp"
#include "ui_main_window.h"
#include "update/config.hpp"
#include "update/digest.hpp"
#include "update/state.hpp"
#include "update/update_runner.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTranslator>
#include <QtTest/QtTest>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>

namespace vtx::gui {
namespace {

using test::EmulatorProcess;

constexpr uint32_t kFlash = 0x20000;

std::array<uint8_t, 6> VersionBytesOf(const std::string& text) {
    std::array<uint8_t, 6> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

void AddFaults(emu::BridgeModel& model, const std::string& text) {
    const auto faults = emu::ParseFaults(text);
    QVERIFY2(faults.has_value(), text.c_str());
    for (const auto& fault : *faults) {
        model.AddFault(fault);
    }
}

// A 128 KiB flash: the firmware of a version behind a configuration table of the bridge's own
// (seeded), so a table taken from the image, or lost, shows.
std::vector<uint8_t> BridgeFlash(const std::string& version, uint8_t seed = 11) {
    auto flash = emu::FactoryFlash(VersionBytesOf(version), kFlash);
    for (uint32_t i = 0; i < 128; ++i) {
        flash[i] = static_cast<uint8_t>((i * 37 + seed) & 0xFFU);
    }
    return flash;
}

// Bridges emulated in process, reached by name ("bridge0", ...), as the window's devices.
struct Bench {
    emu::BridgeModel& Add(const std::string& name, const std::vector<uint8_t>& flash) {
        auto& model = models.emplace_back(std::make_unique<emu::BridgeModel>(emu::BridgeConfig{}));
        model->LoadFlash(flash);
        devices.Attach(name, *model);
        return *model;
    }
    emu::BridgeModel& Add(const std::string& name, const std::string& version) {
        return Add(name, BridgeFlash(version));
    }
    std::vector<std::unique_ptr<emu::BridgeModel>> models;
    emu::EmulatedDevices devices;
};

// A window on a bench, with a firmware chooser, an update question and a result dialog that give
// prepared answers and keep what they were shown.
struct Window {
    explicit Window(const Bench* bench, WindowOptions options = {}) {
        options.dialogs.chooseFirmware = [this](QWidget*, const PathAnswer& reply) {
            std::optional<std::string> next;
            if (!choices.empty()) {
                next = choices.front();
                choices.pop_front();
            }
            reply(next);
        };
        if (!options.dialogs.confirmUpdate) {
            options.dialogs.confirmUpdate = [this](QWidget*, const QString&,
                                                   const QString& question,
                                                   std::function<void(bool)> reply) {
                questions.push_back(question.toStdString());
                if (holdAnswer) {
                    held = std::move(reply); // answered later, by the test
                } else {
                    reply(answer);
                }
            };
        }
        if (!options.dialogs.showResult) {
            options.dialogs.showResult = [this](QWidget*, const ResultDialog& result,
                                                const std::function<void(bool)>& reply) {
                results.push_back(result);
                reply(restoreOnResult);
            };
        }
        if (bench != nullptr) {
            options.devices = &bench->devices;
            options.describe = [](const std::string& path) {
                return std::pair<std::string, std::string>("Emulated", "serial-of-" + path);
            };
        }
        if (options.state.user.empty()) {
            options.state = StateLocations::FromEnvironment(); // the test case's, as main does
        }
        window = std::make_unique<MainWindow>(std::move(options));
        window->show();
        window->refreshDevices();
    }
    ~Window() { window.reset(); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    [[nodiscard]] const Ui::MainWindow& Form() const { return window->Form(); }
    void Click(QPushButton* button) const { QTest::mouseClick(button, Qt::LeftButton); }
    void Choose(const std::string& path) {
        choices.push_back(path);
        Click(Form().chooseFileButton);
    }
    // Lists bridges as an arrival would, and waits until their rows show a version.
    void List(const std::vector<std::string>& paths) {
        for (const auto& path : paths) {
            QVERIFY(window->Listed().Add(path) == DeviceList::Added::Yes);
        }
        window->refreshDevices();
        QTRY_VERIFY_WITH_TIMEOUT(
            std::ranges::all_of(window->Bridges().Rows(),
                                [](const BridgeRow& row) { return !row.version.empty(); }),
            20000);
    }
    [[nodiscard]] QString Cell(int row, int column) const {
        const auto& model = window->Bridges();
        return model.data(model.index(row, column), Qt::DisplayRole).toString();
    }
    // The status line, whole: the selected bridge's state and what was last told of it (the
    // label shows it elided to one line, the whole text as its tooltip).
    [[nodiscard]] QString Status() const { return Form().statusLabel->toolTip(); }
    // The window's own message in the status bar.
    [[nodiscard]] QString Message() const { return window->statusBar()->currentMessage(); }
    [[nodiscard]] std::string Log() const { return Form().logView->toPlainText().toStdString(); }
    // Updates (or restores) and waits for the end; the outcome's success.
    bool Run(QPushButton* button) {
        QSignalSpy finished(window.get(), &MainWindow::updateFinished);
        Click(button);
        if (!finished.wait(120000)) {
            return false;
        }
        return finished.front().front().toBool();
    }

    std::deque<std::optional<std::string>> choices;
    std::vector<std::string> questions;
    std::vector<ResultDialog> results;
    bool answer = true;
    bool holdAnswer = false; // keep the question open: held answers it
    std::function<void(bool)> held;
    bool restoreOnResult = false;
    std::unique_ptr<MainWindow> window;
};

// The bar's values while it runs, to check it never goes back.
// The bar's values while it lives; the connection goes with it, so a later change of the bar
// never reaches a watch that is gone.
struct BarWatch {
    explicit BarWatch(QProgressBar* bar)
        : connection(QObject::connect(bar, &QProgressBar::valueChanged, bar,
                                      [this](int value) { values.push_back(value); })) {}
    ~BarWatch() { QObject::disconnect(connection); }
    BarWatch(const BarWatch&) = delete;
    BarWatch& operator=(const BarWatch&) = delete;
    [[nodiscard]] bool NeverBack() const { return std::ranges::is_sorted(values); }
    std::vector<int> values;
    QMetaObject::Connection connection;
};

} // namespace

class GuiTest : public QObject {
    Q_OBJECT

  private:
    std::filesystem::path dir_;

    std::string Image(const std::string& version, uint32_t size) const {
        const auto path =
            (dir_ / ("image-" + version + "-" + std::to_string(size) + ".bin")).string();
        WriteFile(path, emu::MakeFirmwareImage(VersionBytesOf(version), size));
        return path;
    }
    [[nodiscard]] size_t Backups() const {
        std::error_code error;
        return static_cast<size_t>(std::distance(
            std::filesystem::directory_iterator(dir_ / "state/vtxflash/backups", error),
            std::filesystem::directory_iterator{}));
    }

  private slots:
    void initTestCase() {
        dir_ = test::MakeTempDir("vtx-gui");
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString((dir_ / "state").string()));
        qputenv("VTXFLASH_SYSTEM_STATE_DIR", QByteArray::fromStdString((dir_ / "system").string()));
    }
    void cleanupTestCase() { std::filesystem::remove_all(dir_); }

    void versionFromTheBridgesRegisters() {
        Bench bench;
        bench.Add("bridge0", "123456789abc");
        Window w(&bench);
        w.List({"bridge0"});
        QCOMPARE(w.Cell(0, BridgeTableModel::Model), QString("Emulated"));
        QSignalSpy shown(w.window.get(), &MainWindow::versionShown);
        w.Click(w.Form().versionButton);
        QVERIFY(!w.Form().versionButton->isEnabled());
        QVERIFY(shown.wait(10000));
        QCOMPARE(w.Form().versionEdit->text(), QString("123456789abc"));
        QVERIFY(w.Log().ends_with("Identify test status:\nAcknowledge status:00\n"));
        QVERIFY(w.Form().versionButton->isEnabled());
    }

    void testIdentifyOnTheFixedNode() {
        Bench bench;
        bench.Add("bridge0", "010000000001");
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
        QCOMPARE(w.Form().versionEdit->text(), QString("--3456789abc"));
        QVERIFY(w.Log().ends_with("Acknowledge status:00\n"));
    }

    void anEmptyListMakesVersionAndUpdateDoNothing() {
        Bench bench;
        Window w(&bench);
        w.Form().versionEdit->setText("unchanged");
        QSignalSpy shown(w.window.get(), &MainWindow::versionShown);
        for (QPushButton* button :
             {w.Form().versionButton, w.Form().updateButton, w.Form().restoreButton}) {
            QVERIFY(!button->isEnabled());
            QCOMPARE(button->toolTip(), QString("No bridge selected"));
        }
        w.Click(w.Form().versionButton);
        w.Click(w.Form().updateButton);
        w.window->update(); // the action itself refuses too
        QVERIFY(w.Status().contains("No bridge"));
        QVERIFY(w.Message().contains("No bridge selected"));
        QVERIFY(!shown.wait(300));
        QCOMPARE(w.Form().versionEdit->text(), QString("unchanged"));
        QVERIFY(!w.window->UpdateRunning());
        QVERIFY2(w.Log().find("Identify test status") == std::string::npos &&
                     w.Log().find("Fw update test status") == std::string::npos,
                 w.Log().c_str());
    }

    void theChosenFileIsKeptUntilTheNextConfirmedChoice() {
        Window w(nullptr);
        const std::string first = "/tmp/a-rather-long-name/firmware-version-2.BIN";
        w.Choose(first);
        QCOMPARE(w.Form().firmwareFileEdit->text(), QString::fromStdString(first));
        QCOMPARE(w.window->FirmwareFile(), first);
        w.choices.push_back(std::nullopt); // cancelled
        w.Click(w.Form().chooseFileButton);
        QCOMPARE(w.window->FirmwareFile(), first);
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

    // Two bridges whose tables differ: both rows with their versions; the second one selected is
    // the only one written, after a question that names it, and keeps its own table.
    void theSelectedBridgeOfTwoIsTheOneUpdated() {
        Bench bench;
        const auto firstBefore = BridgeFlash("010000000001", 11);
        auto& first = bench.Add("bridge0", firstBefore);
        auto& second = bench.Add("bridge1", BridgeFlash("020000000002", 99));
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
        QCOMPARE(first.Stats().flashErases, 0U);
        QVERIFY(first.Flash() == firstBefore);
        const auto after = second.Flash();
        const auto imageBytes = ReadFile(image);
        QVERIFY(std::equal(imageBytes.begin() + 128, imageBytes.end(), after.begin() + 128));
        for (uint32_t i = 0; i < 128; ++i) {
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
        QCOMPARE(w.Form().versionEdit->text(), QString("030000000001"));
        DiskNotice gone{DiskNotice::Kind::Disappeared, "x", "bridge0"};
        QVERIFY(RemoveDisk(gone, w.window->Listed()));
        w.window->refreshDevices();
        QCOMPARE(w.window->Bridges().rowCount(), 1);
        QVERIFY(!w.window->Selected().has_value());
        QVERIFY(w.Form().versionEdit->text().isEmpty());
        for (QPushButton* button : {w.Form().versionButton, w.Form().updateButton}) {
            QVERIFY(!button->isEnabled());
            QCOMPARE(button->toolTip(), QString("No bridge selected"));
        }
        w.window->update();
        QVERIFY(!w.window->UpdateRunning());
        QVERIFY(w.questions.empty());
        QCOMPARE(second.Stats().flashErases, 0U);
        // Choosing the bridge that is left is the user's act.
        w.window->selectRow(0);
        QCOMPARE(w.window->Selected()->path, std::string("bridge1"));
        QVERIFY(w.Form().updateButton->isEnabled());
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

    // Each of the engine's values, worded by the command line and by the window: none is empty,
    // and neither shell's words carry the other's (a command or a flag; a button to press).
    void eachValueIsWordedByEachShellInItsOwnTerms() {
        const auto cliOnly = [](const QString& text) {
            return text.contains("vtxflash ") || text.contains(" --");
        };
        const auto windowOnly = [](const std::string& text) {
            return text.find("press ") != std::string::npos ||
                   text.find("Press ") != std::string::npos;
        };
        auto check = [&](const std::string& what, const std::string& cli, const QString& window) {
            QVERIFY2(!cli.empty() && !window.isEmpty(), what.c_str());
            QVERIFY2(!cliOnly(window), qPrintable(QString::fromStdString(what) + ": " + window));
            QVERIFY2(!windowOnly(cli), (what + ": " + cli).c_str());
        };
        for (int k = 0; k <= static_cast<int>(UpdateNotice::Kind::OtherBridgeRecord); ++k) {
            const UpdateNotice notice{.kind = static_cast<UpdateNotice::Kind>(k),
                                      .device = "/dev/sdq",
                                      .path = "/b/backup.bin",
                                      .detail = "the detail",
                                      .was = "0badcafe",
                                      .now = "0d15ea5e"};
            const std::string token(NoticeToken(notice.kind));
            QVERIFY(token != "unknown");
            check(token, cli::Words(notice), Words::Of(notice));
        }
        for (int e = 0; e <= static_cast<int>(EarlierUpdate::End::UnknownResult); ++e) {
            for (const bool unchecked : {false, true}) {
                EarlierUpdate earlier{.device = "/dev/sdq",
                                      .recordedAt = "/dev/sdr",
                                      .started = "2026-12-01T10:00:00Z",
                                      .end = static_cast<EarlierUpdate::End>(e),
                                      .result = "exploded",
                                      .image = "/i/new.bin",
                                      .imageNow = {.state = ImageNow::State::Changed,
                                                   .recordedCrc32 = "0badcafe",
                                                   .crc32 = "0d15ea5e"},
                                      .restoreBackup = unchecked ? "" : "/b/backup.bin",
                                      .unchecked = unchecked ? "why not" : ""};
                const std::string cli = cli::Words(earlier);
                const QString window = Words::Of(earlier);
                check("earlier " + std::to_string(e), cli, window);
                // Both name the image and both CRC-32s of a file that changed since.
                for (const char* part : {"/i/new.bin", "0badcafe", "0d15ea5e"}) {
                    QVERIFY2(cli.find(part) != std::string::npos && window.contains(part), part);
                }
                QCOMPARE(cli.find("vtxflash restore") != std::string::npos, !unchecked);
                QCOMPARE(window.contains("press Restore"), !unchecked);
            }
        }
        for (int r = 1; r <= static_cast<int>(Remedy::AllowBlank); ++r) {
            const Error error{.kind = ErrorKind::Usage,
                              .message = "what is wrong",
                              .remedy = static_cast<Remedy>(r)};
            check("remedy " + std::to_string(r), cli::Words(error), Words::Of(error));
            QVERIFY(cli::Words(error) != error.message);
        }
        for (const Outcome outcome :
             {Outcome::Success, Outcome::Unchanged, Outcome::FailedUnchanged,
              Outcome::FailedChanged, Outcome::Interrupted}) {
            for (const char* restoreBackup : {"", "/b/backup.bin"}) {
                UpdateReport report{.outcome = outcome,
                                    .device = "/dev/sdq",
                                    .image = "/i/new.bin",
                                    .message = "it failed",
                                    .completed = {0x0, 0x1000},
                                    .untouched = {0x2000},
                                    .versionBefore = "010000000001",
                                    .versionAfter = "020000000002",
                                    .restoreBackup = restoreBackup};
                const std::string what = std::string(OutcomeToken(outcome)) + " " + restoreBackup;
                check(what, cli::Headline(report), Words::Headline(report));
                QCOMPARE(cli::FlashState(report).empty(), Words::FlashState(report).isEmpty());
                const std::string next = cli::NextStepWords(report);
                const QString windowNext = Words::NextStep(report);
                QCOMPARE(next.empty(), NextStepOf(report) == NextStep::None);
                QCOMPARE(windowNext.isEmpty(), NextStepOf(report) == NextStep::None);
                if (!next.empty()) {
                    check(what + " next", next, windowNext);
                    QCOMPARE(next.find("vtxflash restore") != std::string::npos,
                             NextStepOf(report) == NextStep::FinishOrRestore);
                    QCOMPARE(windowNext.contains("press Restore"),
                             NextStepOf(report) == NextStep::FinishOrRestore);
                }
            }
        }
    }

    // With a pseudo-translation loaded, every text the window shows comes out of it: what is left
    // once the translated parts are taken out is the data (devices, versions, paths).
    void noTextOfTheWindowIsLeftUntranslated() {
        QTranslator pseudo;
        QVERIFY2(pseudo.load(QStringLiteral(VTX_GUI_PSEUDO_QM)), VTX_GUI_PSEUDO_QM);
        QVERIFY(QCoreApplication::installTranslator(&pseudo));
        struct Remove {
            QTranslator* translator;
            ~Remove() { QCoreApplication::removeTranslator(translator); }
        } remove{&pseudo};
        Bench bench;
        auto& model = bench.Add("bridge0", "0c0000000040");
        AddFaults(model, "status opcode=0x23 status=0xE0 address=0x5000 count=99");
        const auto image = Image("0c0000000041", 0xF000);
        std::vector<QString> shown;
        Window w(&bench);
        auto look = [&] {
            for (QPushButton* button : w.window->findChildren<QPushButton*>()) {
                shown.push_back(button->text());
                shown.push_back(button->toolTip());
            }
            for (QLabel* label : w.window->findChildren<QLabel*>()) {
                // The status line is elided to its width; its tooltip holds it whole.
                shown.push_back(label == w.Form().statusLabel ? label->toolTip() : label->text());
            }
            for (QAction* menu : w.window->menuBar()->actions()) {
                shown.push_back(menu->text());
                for (QAction* item : menu->menu()->actions()) {
                    shown.push_back(item->text());
                }
            }
            const auto& rows = w.window->Bridges();
            for (int column = 0; column < rows.columnCount(); ++column) {
                shown.push_back(
                    rows.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
            }
            for (int row = 0; row < rows.rowCount(); ++row) {
                shown.push_back(w.Cell(row, BridgeTableModel::State));
            }
            shown.push_back(w.Message());
            shown.push_back(w.Form().progressBar->format());
        };
        look();
        w.List({"bridge0"});
        look();
        w.Choose(image);
        look();
        w.Click(w.Form().versionButton);
        QTRY_VERIFY(w.Form().versionButton->isEnabled());
        look();
        QVERIFY(!w.Run(w.Form().updateButton));
        look();
        for (const auto& question : w.questions) {
            shown.push_back(QString::fromStdString(question));
        }
        for (const auto& result : w.results) {
            shown.push_back(result.title);
            shown.push_back(result.text);
        }
        // The data the window shows as it is: the bridge, its versions, the files.
        const std::string stateDir = qgetenv("XDG_STATE_HOME").toStdString();
        const QStringList data{QString::fromStdString(image),
                               QString::fromStdString(stateDir),
                               "bridge0",
                               "Emulated",
                               "serial-of-bridge0",
                               "0c0000000040",
                               "0c0000000041",
                               "CRC-32",
                               "VTX7740",
                               "vtxflash-gui",
                               "udisks2",
                               "sudo",
                               "%p%"};
        static const QRegularExpression innermost(QStringLiteral("\u27e6[^\u27e6\u27e7]*\u27e7"));
        static const QRegularExpression word(QStringLiteral("[A-Za-z]{3,}"));
        for (const QString& text : shown) {
            if (text.isEmpty()) {
                continue;
            }
            QString left = text;
            for (const QString& known : data) {
                left.remove(known);
            }
            // Engine messages (a bridge's failure) are the engine's facts, not the window's text:
            // the test's fault gives none that shows here but inside a translated sentence.
            QString before;
            while (before != left) {
                before = left;
                left.remove(innermost);
            }
            QVERIFY2(!left.contains(word), qPrintable("untranslated: " + text));
        }
    }

    // The window's own translation and Qt's load for the locale: here the pseudo-translation as
    // the window's German, and Qt's German for its own buttons; both go with the translations.
    void theWindowLoadsItsTranslationAndQtsOwn() {
        const auto dir = std::filesystem::path(qgetenv("XDG_STATE_HOME").toStdString()) / "tr";
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(VTX_GUI_PSEUDO_QM, dir / "vtxflash-gui_de.qm",
                                   std::filesystem::copy_options::overwrite_existing);
        const QDialogButtonBox english(QDialogButtonBox::Cancel);
        const QString cancel = english.button(QDialogButtonBox::Cancel)->text();
        {
            const Translations german(QLocale(QLocale::German, QLocale::Germany),
                                      QString::fromStdString(dir.string()));
            QVERIFY2(german.Loaded().size() == 2, qPrintable(german.Loaded().join(", ")));
            const QDialogButtonBox box(QDialogButtonBox::Cancel);
            QVERIFY2(box.button(QDialogButtonBox::Cancel)->text().contains("Abbrechen"),
                     qPrintable(box.button(QDialogButtonBox::Cancel)->text()));
            Window w(nullptr);
            const QString help = w.window->menuBar()->actions().front()->text();
            QVERIFY2(help.startsWith(QChar(0x27e6)), qPrintable(help));
        }
        const QDialogButtonBox after(QDialogButtonBox::Cancel);
        QCOMPARE(after.button(QDialogButtonBox::Cancel)->text(), cancel);
        const Translations none(QLocale(QLocale::Yoruba), QString::fromStdString(dir.string()));
        QVERIFY(none.Loaded().isEmpty());
    }

    // A configuration that cannot be used is a dialog that names the file, the line and what is
    // wrong, since a window started from the desktop has no terminal.
    void aConfigurationThatCannotBeUsedIsSaidInADialog() {
        const auto file = dir_ / "bad.conf";
        std::ofstream(file) << "[update]\nallowed-images = nothex\n";
        const auto config = LoadConfig(file.string(), true);
        QVERIFY(!config.has_value());
        QPointer<QMessageBox> box = ConfigurationErrorBox(config.error().message);
        QCOMPARE(box->icon(), QMessageBox::Critical);
        QVERIFY2(box->text().contains(QString::fromStdString(file.string()) + ", line 2"),
                 qPrintable(box->text()));
        QVERIFY2(box->text().contains("does not open"), qPrintable(box->text()));
        box->open();
        QVERIFY(box->isVisible());
        box->button(QMessageBox::Close)->click();
        QTRY_VERIFY(box.isNull()); // it goes once it is closed
    }

    // Help > Save a Report for a Bug writes the selected bridge's support bundle through the
    // command-line tool, into the file chosen, while the window goes on.
    void theHelpMenuSavesAReportOfTheSelectedBridge() {
        EmulatorProcess bridge({});
        QVERIFY(bridge.Ready());
        const auto bundle = (dir_ / "bug.tar.gz").string();
        WindowOptions options;
        options.reportProgram = VTX_FLASH_BIN;
        options.dialogs.chooseReportFile = [&](QWidget*, const PathAnswer& reply) {
            reply(bundle);
        };
        Window w(nullptr, options);
        w.List({bridge.Disk()});
        QAction* action = nullptr;
        for (QAction* menu : w.window->menuBar()->actions()) {
            for (QAction* item : menu->menu()->actions()) {
                if (item->text().contains("Report")) {
                    action = item;
                }
            }
        }
        QVERIFY2(action != nullptr, "the Help menu offers the report");
        QSignalSpy done(w.window.get(), &MainWindow::reportDone);
        action->trigger();
        QVERIFY(done.wait(60000));
        QCOMPARE(done.front().front().toBool(), true);
        QVERIFY2(w.Message().contains("saved"), qPrintable(w.Message()));
        const auto listed = test::RunProgram({"/bin/tar", "tzf", bundle});
        QVERIFY2(listed.out.find("vtxflash-report/traces/version.trace") != std::string::npos,
                 listed.out.c_str());
        // A second report into the same file is refused, and said.
        action->trigger();
        QVERIFY(done.wait(60000));
        QCOMPARE(done.back().front().toBool(), false);
        QVERIFY2(w.Message().contains("could not be written"), qPrintable(w.Message()));
    }

    // Through real udev: the login lists a bridge on a loop device as it comes and takes it out
    // as it goes.
    void loginListsTheBridgeAsItComesAndTakesItOutAsItGoes() {
        Window w(nullptr);
        ConsoleCapture console;
        w.Form().passwordEdit->setText("not needed as root");
        w.Click(w.Form().loginButton);
        QVERIFY2(w.Form().passwordEdit->text().isEmpty(), "the field does not keep it");
        auto emulator = std::make_unique<EmulatorProcess>(EmulatorProcess::Options{.loop = true});
        QVERIFY(emulator->Ready());
        const std::string loop = emulator->Loop();
        const std::string name = std::filesystem::path(loop).filename().string();
        // Other tests may attach disks meanwhile: only this bridge is looked at.
        auto listed = [&] { return std::ranges::count(w.window->Listed().Paths(), loop); };
        QTRY_VERIFY_WITH_TIMEOUT(listed() == 1, 60000); // a bound for a loaded machine, not a speed
        QVERIFY(console.Text().find("disk " + name + " appeared\n") != std::string::npos);
        QVERIFY(console.Text().find("Identify test status:00\n") != std::string::npos);
        (void)emulator->Stop();
        const std::string gone = "disk " + name + " disappeared\n";
        QTRY_VERIFY_WITH_TIMEOUT(console.Text().find(gone) != std::string::npos, 60000);
        // Unless the same node came back as another test's bridge, it is out of the list.
        QTRY_VERIFY_WITH_TIMEOUT(listed() == 0 || console.Text().find("disk " + name + " appeared",
                                                                      console.Text().find(gone)) !=
                                                      std::string::npos,
                                 60000);
    }

    // Through real udev: a login, a bridge on a loop device arrives, its row shows its version,
    // and Update writes it.
    void aBridgeThatArrivesAfterTheLoginIsShownAndUpdated() {
        Window w(nullptr);
        w.Click(w.Form().loginButton);
        EmulatorProcess emulator({.loop = true, .version = "060000000001"});
        QVERIFY(emulator.Ready());
        const QString loop = QString::fromStdString(emulator.Loop());
        auto row = [&]() -> int {
            for (int i = 0; i < w.window->Bridges().rowCount(); ++i) {
                if (w.Cell(i, BridgeTableModel::Device) == loop) {
                    return i;
                }
            }
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(
            row() >= 0 && w.Cell(row(), BridgeTableModel::Firmware) == "060000000001", 60000);
        w.window->selectRow(row());
        QCOMPARE(w.Form().versionEdit->text(), QString("060000000001"));
        w.Choose(Image("070000000001", 0xF000));
        QVERIFY(w.Run(w.Form().updateButton));
        QCOMPARE(w.Cell(row(), BridgeTableModel::Firmware), QString("070000000001"));
        QVERIFY(w.questions.front().find(emulator.Loop()) != std::string::npos);
    }

    // The login grants bridges only, and the window takes its grants back when it goes. A script
    // stands in for sudo and runs setfacl itself (for root's uid, on this machine's nodes), so the
    // entries are real.
    void theLoginGrantsOnlyBridgesAndTakesItBackWhenTheWindowGoes() {
        const auto fake = dir_ / "setfacl-sudo";
        const auto calls = dir_ / "setfacl-calls";
        std::ofstream(fake) << "#!/bin/sh\nread -r line\nshift 5\necho \"$*\" >> '"
                            << calls.string() << "'\nexec /usr/bin/setfacl \"$@\"\n";
        auto called = [&](const std::string& line) {
            std::ifstream in(calls);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            return text.find(line + "\n") != std::string::npos;
        };
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        auto hasEntry = [](const std::string& node) {
            return test::RunProgram({"/usr/bin/getfacl", "--omit-header", "--numeric", node})
                       .out.find("user:0:") != std::string::npos;
        };
        const auto plainImage = (dir_ / "plain.img").string();
        std::ofstream(plainImage).close();
        std::filesystem::resize_file(plainImage, 1 << 20);
        const auto attached =
            test::RunProgram({"/usr/sbin/losetup", "--find", "--show", plainImage});
        const std::string plain = attached.out.substr(0, attached.out.find('\n'));
        QVERIFY2(plain.starts_with("/dev/loop"), plain.c_str());
        struct Clean {
            std::vector<std::string> nodes;
            ~Clean() {
                for (const auto& node : nodes) {
                    // The test's own nodes had no ACL before: none is left, no mask either.
                    (void)test::RunProgram({"/usr/bin/setfacl", "-b", node});
                }
                (void)test::RunProgram({"/usr/sbin/losetup", "--detach", nodes.front()});
            }
        } clean{{plain}};
        EmulatorProcess emulator({.loop = true});
        QVERIFY(emulator.Ready());
        clean.nodes.push_back(emulator.Loop());
        {
            WindowOptions options;
            options.grantProgram = fake.string();
            options.udisksAnswers = [] { return false; }; // the sudo route, whatever runs here
            Window w(nullptr, options);
            ConsoleCapture console;
            w.Click(w.Form().loginButton);
            const std::string plainName = std::filesystem::path(plain).filename().string();
            QTRY_VERIFY_WITH_TIMEOUT(
                std::ranges::count(w.window->Listed().Paths(), emulator.Loop()) == 1 &&
                    console.Text().find("disk " + plainName + " appeared") != std::string::npos,
                20000);
            QVERIFY(hasEntry(emulator.Loop()));
            // The plain disk was granted for its Identify, and its grant taken back right after:
            // its only named entry, so the ACL goes back to none at all (no mask is left).
            QTRY_VERIFY_WITH_TIMEOUT(called("-b " + plain), 60000);
            QVERIFY(called("-m u:0:r " + plain));
            QVERIFY(!hasEntry(plain));
            QVERIFY(!called("-b " + emulator.Loop()));
        }
        QVERIFY2(!hasEntry(emulator.Loop()), "the window took its grant back when it went");
        QVERIFY(called("-b " + emulator.Loop()));
    }

    // Where udisksd answers, the window shows no password field, and its login grants nothing:
    // the bridges are listed with sudo never called.
    void whereUdisksAnswersNoPasswordIsAskedAndNothingGranted() {
        const auto calls = dir_ / "udisks-route-calls";
        const auto fake = dir_ / "recording-sudo";
        std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\nexit 1\n";
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        EmulatorProcess emulator({.loop = true});
        QVERIFY(emulator.Ready());
        WindowOptions options;
        options.grantProgram = fake.string();
        options.udisksAnswers = [] { return true; };
        Window w(nullptr, options);
        QVERIFY(w.Form().passwordEdit->isHidden());
        QCOMPARE(w.Form().loginButton->text(), QStringLiteral("&Watch Disks"));
        QVERIFY(w.Message().contains("udisks2"));
        w.Click(w.Form().loginButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            std::ranges::count(w.window->Listed().Paths(), emulator.Loop()) == 1, 20000);
        QVERIFY2(!std::filesystem::exists(calls), "sudo was never called");

        // Without udisks2, the password field is there.
        WindowOptions sudo;
        sudo.grantProgram = fake.string();
        sudo.udisksAnswers = [] { return false; };
        Window other(nullptr, sudo);
        QVERIFY(!other.Form().passwordEdit->isHidden());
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
        WindowOptions options;
        options.grantProgram = fake.string();
        options.udisksAnswers = [] { return false; }; // the sudo route, whatever runs here
        Window w(nullptr, options);
        QSignalSpy failed(w.window.get(), &MainWindow::loginFailed);
        w.Form().passwordEdit->setText("wrong");
        QTest::keyClick(w.Form().passwordEdit, Qt::Key_Return); // Enter logs in
        QVERIFY(w.Form().passwordEdit->text().isEmpty());
        EmulatorProcess emulator({.loop = true}); // one more disk after the first ones
        QVERIFY(emulator.Ready());
        QTRY_VERIFY_WITH_TIMEOUT(
            std::ranges::count(w.window->Listed().Paths(), emulator.Loop()) == 1, 20000);
        QVERIFY(failed.count() >= 1);
        QVERIFY(w.Message().contains("Wrong password"));
        std::ifstream in(calls);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        QCOMPARE(std::ranges::count(text, '\n'), 1);
    }
};

} // namespace vtx::gui

QTEST_MAIN(vtx::gui::GuiTest)
#include "gui_test.moc"
