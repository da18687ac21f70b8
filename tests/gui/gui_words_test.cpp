// The window's words: each value worded in its own terms, every text translated, the
// configuration's error and the report of the Help menu.
#include "gui_support.hpp"

namespace vtx::gui::gui_test {

// Qt Test runs each private slot in declaration order as one test. Two slots load translations
// into the application, which all tests share, and take them out again before they return, so the
// tests after them can look for source texts such as "Report" or "does not open". The helpers
// Window, Bench and GuiCase stand between the tests and the real window: dialogs are answered by
// callbacks and their texts collected, so no test waits for a person.
class GuiWordsTest : public GuiCase {
    Q_OBJECT

  private slots:
    void initTestCase() { Begin("GuiWordsTest"); }
    void cleanupTestCase() { End(); }

    // Each of the engine's values, worded by the command line and by the window: none is empty,
    // and neither shell's words carry the other's (a command or a flag; a button to press).
    void eachValueIsWordedByEachShellInItsOwnTerms() {
        // The spaces are part of the patterns: "vtxflash " finds a command to type but not the
        // program name "vtxflash-gui", and " --" finds a flag but not a hyphen inside a word.
        const auto cliOnly = [](const QString& text) {
            return text.contains("vtxflash ") || text.contains(" --");
        };
        // Both cases are looked for because the instruction may open a sentence or stand inside
        // one. The space at the end keeps "pressed" from matching.
        const auto windowOnly = [](const std::string& text) {
            return text.find("press ") != std::string::npos ||
                   text.find("Press ") != std::string::npos;
        };
        // A failed QVERIFY2 returns from this lambda only, not from the slot. The test is then
        // marked as failed, but the loops go on to the next value. `what` names the value in the
        // failure message, since the loops give no other hint of where they were.
        auto check = [&](const std::string& what, const std::string& cli, const QString& window) {
            QVERIFY2(!cli.empty() && !window.isEmpty(), what.c_str());
            QVERIFY2(!cliOnly(window), qPrintable(QString::fromStdString(what) + ": " + window));
            QVERIFY2(!windowOnly(cli), (what + ": " + cli).c_str());
        };
        // The loop counts from 0 to the last enumerator, so the kinds must be numbered without
        // gaps, and a kind added after OtherBridgeRecord is reached only once this bound names it.
        // Every text field is filled, so a wording can draw on whichever ones it needs.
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
                // Exactly one of restoreBackup and unchecked is filled: a backup to go back to, or
                // the reason why none could be confirmed. The recorded device differs from the
                // present one, and the image's state is Changed with two different CRC-32s, so the
                // wordings have both to tell.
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
                // The offer to restore must follow the backup in both directions: with
                // "/b/backup.bin" each shell offers it in its own terms, and with an empty path
                // neither does.
                QCOMPARE(cli.find("vtxflash restore") != std::string::npos, !unchecked);
                QCOMPARE(window.contains("press Restore"), !unchecked);
            }
        }
        // Counting starts at 1, which leaves out the value 0: each remedy tested here must add
        // something to the bare message, as the inequality at the end of the loop demands.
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
                // The same sector lists and versions go with every outcome, even Unchanged, so
                // only the outcome and the backup path vary between the ten reports.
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
                // Only agreement is asked for here: the two shells may word the flash's state
                // differently, but one must not stay silent where the other speaks.
                QCOMPARE(cli::FlashState(report).empty(), Words::FlashState(report).isEmpty());
                const std::string next = cli::NextStepWords(report);
                const QString windowNext = Words::NextStep(report);
                // NextStepOf is the common source of the decision. Each shell is compared with it,
                // not with the other shell, so both being wrong in the same way still fails.
                QCOMPARE(next.empty(), NextStepOf(report) == NextStep::None);
                QCOMPARE(windowNext.isEmpty(), NextStepOf(report) == NextStep::None);
                if (!next.empty()) {
                    check(what + " next", next, windowNext);
                    // Restoring is named for FinishOrRestore and for no other step; a step that
                    // only asks to try again must not send the user to the backup.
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
        // Its destructor runs on every way out, including the early return of a failed QVERIFY.
        // Locals are destroyed in reverse order, so the window goes first, then the translator is
        // taken out, and `pseudo` itself goes last.
        struct Remove {
            QTranslator* translator;
            ~Remove() { QCoreApplication::removeTranslator(translator); }
        } remove{&pseudo};
        Bench bench;
        auto& model = bench.Add("bridge0", "0c0000000040");
        // This fault makes the bridge refuse an erase, so the update further down fails and the
        // texts of a failure are collected too.
        AddFaults(model, "status opcode=0x23 status=0xE0 address=0x5000 count=99");
        const auto image = Image("0c0000000041", 0xF000);
        std::vector<QString> shown;
        Window w(&bench);
        // Adds what the window shows at this moment to `shown`. It is called again after each step
        // because labels, tooltips and the message change with the state; texts collected twice do
        // no harm.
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
        // These are removed in the order listed, so the image's whole path comes before the state
        // directory: were the directory cut out first, a path inside it would no longer match.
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
        // Matches a bracketed part that holds no further bracket. Translated texts can be nested,
        // when one is put into another as an argument, so the loop below peels from the inside.
        // With square brackets for these: "[a [b] c]" becomes "[a  c]", then nothing, and the next
        // pass changes nothing and ends it.
        static const QRegularExpression innermost(QStringLiteral("\u27e6[^\u27e6\u27e7]*\u27e7"));
        // Three letters in a row count as a word, so short leftovers such as a unit or the "x" of
        // a hexadecimal number pass.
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
        // The file name carries the language code, by which the translation for a German locale is
        // found. Overwriting lets the test run again over a directory that already holds the file.
        std::filesystem::copy_file(VTX_GUI_PSEUDO_QM, dir / "vtxflash-gui_de.qm",
                                   std::filesystem::copy_options::overwrite_existing);
        const QDialogButtonBox english(QDialogButtonBox::Cancel);
        const QString cancel = english.button(QDialogButtonBox::Cancel)->text();
        {
            const Translations german(QLocale(QLocale::German, QLocale::Germany),
                                      QString::fromStdString(dir.string()));
            QVERIFY2(german.Loaded().size() == 2, qPrintable(german.Loaded().join(", ")));
            // Made while `german` is alive, because a standard button takes its text when it is
            // created; the box made before the block keeps its old one.
            const QDialogButtonBox box(QDialogButtonBox::Cancel);
            QVERIFY2(box.button(QDialogButtonBox::Cancel)->text().contains("Abbrechen"),
                     qPrintable(box.button(QDialogButtonBox::Cancel)->text()));
            Window w(nullptr);
            const QString help = w.window->menuBar()->actions().front()->text();
            QVERIFY2(help.startsWith(QChar(0x27e6)), qPrintable(help));
        }
        const QDialogButtonBox after(QDialogButtonBox::Cancel);
        QCOMPARE(after.button(QDialogButtonBox::Cancel)->text(), cancel);
        // The directory holds a German file only, so a locale without a translation must load
        // nothing instead of falling back to that file.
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
        // open() returns at once, unlike exec(), so the test itself can go on to press Close.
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
        // Stands in for the file dialog and answers at once with the same path each time, which is
        // what makes the second report below meet an existing file.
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
        // The spy must exist before the trigger, or an early signal would be missed. It keeps
        // every emission: front() is the first report's result and back() the second's.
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
};

// Q_OBJECT stands in a .cpp file here, so the moc output for this class has to be included at the
// end, after the class is complete.
VTX_GUI_TEST(GuiWordsTest)

} // namespace vtx::gui::gui_test

#include "gui_words_test.moc"
