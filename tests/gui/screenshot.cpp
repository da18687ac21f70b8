// Takes the README's picture of the window: a real window on the X server in DISPLAY (Xvfb in
// scripts/screenshot.sh), after the version was read from an emulated bridge and an update ran.
// Usage: gui_screenshot OUTPUT.png
#include "discovery/device_list.hpp"
#include "e2e/emulator_process.hpp"
#include "gui/app_delegate.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gui_screenshot OUTPUT.png\n");
        return 2;
    }
    const auto dir = vtx::test::MakeTempDir("vtx-shot");
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString((dir / "state").string()));
    QApplication app(argc, argv);
    vtx::test::EmulatorProcess emulator({.version = "010203040506"});
    if (!emulator.Ready()) {
        std::fprintf(stderr, "gui_screenshot: the emulator did not start\n");
        return 1;
    }
    const auto image = (dir / "firmware-020100000007.bin").string();
    (void)vtx::test::RunProgram(
        {VTX_EMULATOR_BIN, "make-image", image, "--version", "020100000007"});

    auto window = vtx::gui::MakeMainWindow();
    vtx::gui::GuiOptions options;
    options.chooseFile = [&](QWidget*) { return std::optional<std::string>(image); };
    vtx::gui::AppDelegate delegate(window.get(), options);
    window->show();
    delegate.applicationDidFinishLaunching();
    (void)vtx::gDevlist.Add(emulator.Disk());

    QEventLoop wait;
    QObject::connect(&delegate, &vtx::gui::AppDelegate::updateFinished, &wait, &QEventLoop::quit);
    delegate.btnSetPath();
    delegate.btnUpdateFw();
    wait.exec();
    QObject::connect(&delegate, &vtx::gui::AppDelegate::versionShown, &wait, &QEventLoop::quit);
    delegate.btnShowFwVersion();
    wait.exec();
    QTimer::singleShot(300, &wait, &QEventLoop::quit); // let the last paint land
    wait.exec();
    const bool saved = window->grab().save(QString::fromStdString(argv[1]));
    std::filesystem::remove_all(dir);
    return saved ? 0 : 1;
}
