// How long the window's event loop can go without a turn while a login probes four disks (an
// emulated bridge and three plain loop disks) and the table reads the bridge's version, the version
// is read and an update runs. A timer
// that fires on every turn records the longest gap between two turns in each phase. Needs root
// (FUSE, loop devices). Usage: gui_responsiveness
#include "discovery/device_list.hpp"
#include "e2e/emulator_process.hpp"
#include "firmware/firmware.hpp"
#include "gui/main_window.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// The longest time between two turns of the event loop since the last Reset().
class TurnGaps {
  public:
    TurnGaps() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        clock_.start();
        timer_.start(0);
    }
    void Reset() {
        last_ = clock_.nsecsElapsed();
        longest_ = 0;
    }
    [[nodiscard]] double LongestMs() const { return static_cast<double>(longest_) / 1e6; }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

void RunUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const auto dir = vtx::test::MakeTempDir("vtx-gui-bench");
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString((dir / "state").string()));
    qputenv("VTXFLASH_SYSTEM_STATE_DIR", QByteArray::fromStdString((dir / "system").string()));
    QApplication app(argc, argv);

    vtx::gui::WindowOptions options;
    options.dialogs.confirmUpdate = [](QWidget*, const QString&, const QString&,
                                       const std::function<void(bool)>& answer) { answer(true); };
    std::string firmware;
    options.dialogs.chooseFirmware = [&](QWidget*, const vtx::gui::PathAnswer& answer) {
        answer(firmware);
    };
    auto window = std::make_unique<vtx::gui::MainWindow>(std::move(options));
    window->show();
    window->refreshDevices();
    TurnGaps gaps;

    // Login first, then the disks come: each arrival is granted and probed.
    gaps.Reset();
    window->login();
    // The disks are attached from another thread, so that only the window's own work counts. The
    // thread lives until the end: the emulator it started ends with it.
    std::unique_ptr<vtx::test::EmulatorProcess> emulator;
    std::vector<std::string> plain;
    std::atomic<bool> ready{false};
    std::atomic<bool> measured{false};
    std::thread attach([&] {
        emulator = std::make_unique<vtx::test::EmulatorProcess>(
            vtx::test::EmulatorProcess::Options{.loop = true});
        for (int i = 0; i < 3; ++i) {
            const auto image = (dir / ("plain" + std::to_string(i) + ".img")).string();
            std::ofstream(image).close();
            std::filesystem::resize_file(image, 64 << 20);
            const auto attached =
                vtx::test::RunProgram({"/usr/sbin/losetup", "--find", "--show", image});
            plain.push_back(attached.out.substr(0, attached.out.find('\n')));
        }
        ready = true;
        while (!measured) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    RunUntil([] { return false; }, 3000);
    RunUntil([&] { return ready.load(); }, 30000);
    RunUntil([&] { return window->Listed().Count() > 0; }, 20000);
    RunUntil(
        [&] {
            return !window->Bridges().Rows().empty() &&
                   std::ranges::all_of(
                       window->Bridges().Rows(),
                       [](const vtx::gui::BridgeRow& row) { return !row.version.empty(); });
        },
        20000);
    RunUntil([] { return false; }, 1000); // the plain disks' probes end too
    const double login = gaps.LongestMs();

    gaps.Reset();
    bool shown = false;
    QObject::connect(window.get(), &vtx::gui::MainWindow::versionShown, [&] { shown = true; });
    window->showVersion();
    RunUntil([&] { return shown; }, 20000);
    const double version = gaps.LongestMs();

    firmware = (dir / "firmware.bin").string();
    (void)vtx::test::RunProgram(
        {VTX_EMULATOR_BIN, "make-image", firmware, "--version", "020000000001"});
    window->chooseFile();
    gaps.Reset();
    bool finished = false;
    QObject::connect(window.get(), &vtx::gui::MainWindow::updateFinished, [&] { finished = true; });
    window->update();
    RunUntil([&] { return finished; }, 180000);
    const double update = gaps.LongestMs();

    measured = true;
    attach.join();
    for (const auto& node : plain) {
        (void)vtx::test::RunProgram({"/usr/sbin/losetup", "--detach", node});
    }
    std::printf("longest gap between two event-loop turns (target: under 50 ms)\n");
    std::printf("  login probing 4 disks (%u listed) and the table's version reads: %.1f ms\n",
                window->Listed().Count(), login);
    std::printf("  version read:                      %.1f ms\n", version);
    std::printf("  update of 61440 bytes (%s):    %.1f ms\n", finished ? "done" : "timed out",
                update);
    std::filesystem::remove_all(dir);
    return 0;
}
