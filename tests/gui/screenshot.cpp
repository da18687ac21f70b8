// Takes the README's pictures of the window on the X server in DISPLAY (Xvfb in
// scripts/screenshot.sh), with two emulated bridges and the window's real dialogs:
//   DIR/vtxflash-gui.png           the table with both bridges and their versions
//   DIR/vtxflash-gui-question.png  the question before an update
//   DIR/vtxflash-gui-progress.png  an update in progress
//   DIR/vtxflash-gui-success.png   after it succeeded: Restore offers the backup it took
//   DIR/vtxflash-gui-failure.png   a failed update with its dialog
//   DIR/vtxflash-gui-stopped.png   an update stopped by "Stop and close", with what the flash holds
// Usage: gui_screenshot DIR
#include "discovery/device_list.hpp"
#include "e2e/emulator_process.hpp"
#include "firmware/firmware.hpp"
#include "gui/main_window.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace {

void RunUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// The screen around the window and the dialog over it, as a user sees them.
bool Save(QWidget* window, const std::string& path) {
    RunUntil([] { return false; }, 400); // let the last paint land
    QRect area = window->frameGeometry();
    if (QWidget* dialog = QApplication::activeModalWidget()) {
        area = area.united(dialog->frameGeometry());
    }
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(),
                                                                      area.width(), area.height());
    const bool saved = shot.save(QString::fromStdString(path));
    std::printf("%s %s\n", saved ? "saved" : "could not save", path.c_str());
    return saved;
}

// Waits for the window's dialog, lets `seen` look at it, then presses the button that `pick`
// gives.
void Answer(const std::function<QAbstractButton*(QMessageBox*)>& pick,
            const std::function<void(QMessageBox*)>& seen) {
    auto* timer = new QTimer; // deletes itself once it has answered
    QObject::connect(timer, &QTimer::timeout, [timer, pick, seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        timer->stop();
        seen(box);
        if (QAbstractButton* pressed = pick(box)) {
            pressed->click();
        }
        timer->deleteLater();
    });
    timer->start(50);
}

void Answer(QMessageBox::StandardButton button, const std::function<void(QMessageBox*)>& seen) {
    Answer([button](QMessageBox* box) { return box->button(button); }, seen);
}

// The button of a dialog whose role is `role` (the window's own buttons have no standard one).
QAbstractButton* WithRole(QMessageBox* box, QMessageBox::ButtonRole role) {
    for (QAbstractButton* button : box->buttons()) {
        if (box->buttonRole(button) == role) {
            return button;
        }
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gui_screenshot DIR\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const auto dir = vtx::test::MakeTempDir("vtx-shot");
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString((dir / "state").string()));
    qputenv("VTXFLASH_SYSTEM_STATE_DIR", QByteArray::fromStdString((dir / "system").string()));
    QApplication app(argc, argv);
    vtx::test::EmulatorProcess first({.version = "010203040506", .delay = 15});
    vtx::test::EmulatorProcess second(
        {.faults = "status opcode=0x23 status=0xE0 address=0x5000 count=99",
         .version = "010203040506"});
    if (!first.Ready() || !second.Ready()) {
        std::fprintf(stderr, "gui_screenshot: the emulators did not start\n");
        return 1;
    }
    const auto image = (dir / "firmware-020100000007.bin").string();
    (void)vtx::test::RunProgram(
        {VTX_EMULATOR_BIN, "make-image", image, "--version", "020100000007"});

    vtx::gui::WindowOptions options;
    options.state = vtx::StateLocations::FromEnvironment();
    const auto other = (dir / "firmware-030000000001.bin").string();
    (void)vtx::test::RunProgram(
        {VTX_EMULATOR_BIN, "make-image", other, "--version", "030000000001"});
    std::string chosen = image;
    options.dialogs.chooseFirmware = [&](QWidget*, const vtx::gui::PathAnswer& answer) {
        answer(chosen);
    };
    auto window = std::make_unique<vtx::gui::MainWindow>(std::move(options));
    window->move(40, 40);
    window->show();
    window->refreshDevices();
    (void)window->Listed().Add(first.Disk());
    (void)window->Listed().Add(second.Disk());
    window->refreshDevices();
    window->chooseFile();
    RunUntil(
        [&] {
            return std::ranges::all_of(
                window->Bridges().Rows(),
                [](const vtx::gui::BridgeRow& row) { return !row.version.empty(); });
        },
        20000);
    bool ok = Save(window.get(), (out / "vtxflash-gui.png").string());

    // The first bridge: the question, then the update in progress.
    bool finished = false;
    QObject::connect(window.get(), &vtx::gui::MainWindow::updateFinished, [&] { finished = true; });
    Answer(QMessageBox::Yes, [&](QMessageBox*) {
        ok = Save(window.get(), (out / "vtxflash-gui-question.png").string()) && ok;
    });
    window->selectRow(0);
    window->update();
    RunUntil([&] { return window->Progress() > 45.0; }, 120000);
    ok = Save(window.get(), (out / "vtxflash-gui-progress.png").string()) && ok;
    RunUntil([&] { return finished; }, 180000);
    ok = Save(window.get(), (out / "vtxflash-gui-success.png").string()) && ok;

    // The second bridge refuses an erase halfway: the failure and its dialog.
    finished = false;
    bool asked = false;
    Answer(QMessageBox::Yes, [&](QMessageBox*) { asked = true; });
    window->selectRow(1);
    window->update();
    RunUntil([&] { return asked; }, 60000);
    Answer(QMessageBox::Close, [&](QMessageBox*) {
        ok = Save(window.get(), (out / "vtxflash-gui-failure.png").string()) && ok;
    });
    RunUntil([&] { return finished && QApplication::activeModalWidget() == nullptr; }, 180000);

    // The first bridge again, with other firmware: the window is closed halfway and the update
    // stopped; the dialog says what the flash holds before the window goes.
    chosen = other;
    window->chooseFile();
    finished = false;
    asked = false;
    Answer(QMessageBox::Yes, [&](QMessageBox*) { asked = true; });
    window->selectRow(0);
    window->update();
    RunUntil([&] { return asked && window->Progress() > 40.0; }, 120000);
    Answer([](QMessageBox* box) { return WithRole(box, QMessageBox::DestructiveRole); },
           [](QMessageBox*) {});
    window->close();
    Answer(QMessageBox::Close, [&](QMessageBox*) {
        ok = Save(window.get(), (out / "vtxflash-gui-stopped.png").string()) && ok;
    });
    RunUntil([&] { return finished && window->isHidden(); }, 180000);
    ok = ok && window->isHidden();
    window.reset();
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
