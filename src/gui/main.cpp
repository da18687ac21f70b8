// vtxflash-gui: the window over the same engine, device list and watch as vtxflash.
#include "base/files.hpp"
#include "gui/app_delegate.hpp"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char** argv) {
    if (!vtx::OpenStandardDescriptors()) {
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("vtxflash-gui");
    QCommandLineParser parser;
    parser.setApplicationDescription("VTX7740 firmware update window");
    parser.addHelpOption();
    const QCommandLineOption testDevice(
        "test-device", "node for the Test Identify button (default /dev/sdb)", "PATH", "/dev/sdb");
    parser.addOption(testDevice);
    parser.process(app);

    auto window = vtx::gui::MakeMainWindow();
    vtx::gui::GuiOptions options;
    options.testDevice = vtx::gui::Utf8String(parser.value(testDevice));
    vtx::gui::AppDelegate delegate(window.get(), options);
    QApplication::setQuitOnLastWindowClosed(
        vtx::gui::AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    window->show();
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
