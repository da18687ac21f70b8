// What the window's tests share: bridges emulated in process, a window driven through its real
// widgets with prepared answers to its dialogs, and the place each test class keeps its files.
// The tests run on the offscreen platform; the login tests go through real udev, FUSE and loop
// devices (vtx-emulator).
#pragma once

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

#include <memory>
#include <utility>
#include <vector>

namespace vtx::gui::gui_test {

using test::EmulatorProcess;

inline constexpr uint32_t kFlash = 0x20000;

inline std::array<uint8_t, 6> VersionBytesOf(const std::string& text) {
    std::array<uint8_t, 6> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

inline void AddFaults(emu::BridgeModel& model, const std::string& text) {
    const auto faults = emu::ParseFaults(text);
    QVERIFY2(faults.has_value(), text.c_str());
    for (const auto& fault : *faults) {
        model.AddFault(fault);
    }
}

// A 128 KiB flash: the firmware of a version behind a configuration table of the bridge's own
// (seeded), so a table taken from the image, or lost, shows.
inline std::vector<uint8_t> BridgeFlash(const std::string& version, uint8_t seed = 11) {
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

// A test class: its images, its user's and the machine's state in a directory of its own, made at
// its start (Begin, from initTestCase) and removed at its end.
class GuiCase : public QObject {
  protected:
    void Begin(const char* name);
    void End();
    [[nodiscard]] std::string Image(const std::string& version, uint32_t size) const;
    // The backups in the user's state directory.
    [[nodiscard]] size_t Backups() const;

    std::filesystem::path dir_;
};

// The test classes, in the order they registered (VTX_GUI_TEST); the program's main runs each.
using GuiCaseFactory = std::unique_ptr<QObject> (*)();
std::vector<std::pair<const char*, GuiCaseFactory>>& GuiCases();
struct GuiCaseRegistration {
    GuiCaseRegistration(const char* name, GuiCaseFactory make) {
        GuiCases().emplace_back(name, make);
    }
};

#define VTX_GUI_TEST(Class)                                                                        \
    const GuiCaseRegistration kRegistered##Class(                                                  \
        #Class, []() -> std::unique_ptr<QObject> { return std::make_unique<Class>(); });

} // namespace vtx::gui::gui_test
