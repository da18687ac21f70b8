// The login: through real udev, FUSE and loop devices (vtx-emulator), the bridges it lists and
// the read rights it grants and takes back.
#include "gui_support.hpp"

namespace vtx::gui::gui_test {

class GuiLoginTest : public GuiCase {
    Q_OBJECT

  private slots:
    void initTestCase() { Begin("GuiLoginTest"); }
    void cleanupTestCase() { End(); }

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

VTX_GUI_TEST(GuiLoginTest)

} // namespace vtx::gui::gui_test

#include "gui_login_test.moc"
