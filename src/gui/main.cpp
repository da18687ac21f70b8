// vtxflash-gui: the window over the same engine, device list and watch as vtxflash.
#include "base/files.hpp"
#include "gui/dialogs.hpp"
#include "gui/main_window.hpp"
#include "gui/translations.hpp"

#include "base/unique_fd.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Every text of the window's command line goes through the translator too (context "main").
constexpr const char* kDescription = QT_TRANSLATE_NOOP(
    "main",
    "The VTX7740 firmware update window: log in to watch the disks, pick a bridge in the table, "
    "choose a firmware file and update it.\n"
    "Every bridge found is listed with its model, serial and firmware version. Update asks "
    "before it writes, names the sectors it changes and where the backup goes, and says what "
    "happened; Restore Backup writes that backup back after a failed or stopped update.");

QString Tr(const char* text) {
    return QCoreApplication::translate("main", text); // a text marked with QT_TRANSLATE_NOOP
}

} // namespace

int main(int argc, char** argv) {
    if (!vtx::OpenStandardDescriptors()) {
        return 1;
    }
    QCoreApplication::setApplicationName("vtxflash-gui");
    QCoreApplication::setApplicationVersion(VTX_VERSION);
    QCommandLineParser parser;
    parser.setApplicationDescription(Tr(kDescription));
    const QCommandLineOption help({"h", "help"},
                                  QCoreApplication::translate("main", "Show this help and exit."));
    const QCommandLineOption version(
        {"v", "version"}, QCoreApplication::translate("main", "Show the version and exit."));
    const QCommandLineOption testDevice(
        "test-device",
        QCoreApplication::translate("main",
                                    "Node for the Test Identify button (default /dev/sdb)."),
        "PATH", "/dev/sdb");
    const QCommandLineOption configFile(
        "config",
        QCoreApplication::translate("main", "Read the machine's configuration from FILE "
                                            "(default /etc/vtxflash/vtxflash.conf)."),
        "FILE");
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(testDevice);
    parser.addOption(configFile);
    // Help, the version and usage errors need no display: they are answered before the
    // window system is reached.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    // Qt's own options (-platform, -display, ...) are the application's to take later.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    (void)parser.parse(arguments); // unknown options are Qt's; the second parse judges them
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText().replace("<executable_name>", "vtxflash-gui")),
                   stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("vtxflash-gui %s\n", VTX_VERSION);
        return 0;
    }
    // Options Qt takes itself are left to it; any other unknown one is a usage error.
    static const QStringList kQtOptions{"platform",
                                        "platformpluginpath",
                                        "platformtheme",
                                        "plugin",
                                        "qwindowgeometry",
                                        "qwindowtitle",
                                        "qwindowicon",
                                        "reverse",
                                        "session",
                                        "display",
                                        "geometry",
                                        "style",
                                        "stylesheet",
                                        "widgetcount",
                                        "name",
                                        "title",
                                        "visual",
                                        "ncols",
                                        "cmap",
                                        "nograb",
                                        "dograb",
                                        "sync",
                                        "qmljsdebugger"};
    for (const QString& unknown : parser.unknownOptionNames()) {
        if (!kQtOptions.contains(unknown)) {
            std::fputs(
                qPrintable(QCoreApplication::translate(
                               "main", "vtxflash-gui: unknown option '%1'; see 'vtxflash-gui "
                                       "--help'\n")
                               .arg(unknown)),
                stderr);
            return 1;
        }
    }
    // Without a window system Qt would abort; say what is missing instead.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        !parser.unknownOptionNames().contains("platform")) {
        std::fputs(qPrintable(QCoreApplication::translate(
                       "main", "vtxflash-gui: no display (neither DISPLAY nor WAYLAND_DISPLAY is "
                               "set); run it in a desktop session, or use vtxflash on the "
                               "command line\n")),
                   stderr);
        return 1;
    }

    // Before any thread starts, so that every thread inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        sigaddset(&ending, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const vtx::UniqueFd endingFd(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
    QApplication app(argc, argv);
    // The system's language for the window and Qt's own buttons, where a translation exists.
    const vtx::gui::Translations translations(QLocale::system(),
                                              vtx::gui::Translations::InstalledDirectory());
    QCommandLineParser windowParser;
    windowParser.addOption(testDevice);
    windowParser.addOption(help);
    windowParser.addOption(version);
    windowParser.addOption(configFile);
    windowParser.process(app);

    vtx::gui::WindowOptions options;
    options.testDevice = windowParser.value(testDevice).toStdString();
    // The machine's configuration: which images may be written here. A window started from the
    // desktop has no terminal: an error in it is a dialog too, not only a line nobody reads.
    const bool named = windowParser.isSet(configFile);
    auto config = vtx::LoadConfig(
        named ? windowParser.value(configFile).toStdString() : vtx::kDefaultConfigPath, named);
    if (!config) {
        std::fputs(("vtxflash-gui: " + config.error().message + "\n").c_str(), stderr);
        QMessageBox* box = vtx::gui::ConfigurationErrorBox(config.error().message);
        QObject::connect(box, &QDialog::finished, &app, [] { QCoreApplication::exit(1); });
        box->open();
        (void)QApplication::exec();
        return 1;
    }
    options.images = std::move(config->images);
    options.state = vtx::StateLocations::FromEnvironment();
    vtx::gui::MainWindow window(std::move(options));
    // SIGTERM, SIGHUP and SIGINT end the window as a close does, so the rights it granted are
    // taken back: they arrive on a descriptor the event loop watches (they were blocked in every
    // thread before the first one started).
    QSocketNotifier endSignals(endingFd.Get(), QSocketNotifier::Read);
    QObject::connect(&endSignals, &QSocketNotifier::activated, &window, [&] {
        signalfd_siginfo info{};
        (void)!::read(endingFd.Get(), &info, sizeof info);
        window.endOnRequest();
    });
    window.show();
    window.refreshDevices();
    return QApplication::exec();
}
