// The window's words for the update layer's values: where the command line names a command or a
// flag, the window names its own buttons. Every text goes through tr().
#pragma once

#include "base/error.hpp"
#include "update/advice.hpp"
#include "update/notices.hpp"
#include "update/outcome.hpp"

#include <QCoreApplication>
#include <QString>

namespace vtx::gui {

class Words {
    Q_DECLARE_TR_FUNCTIONS(Words)

  public:
    [[nodiscard]] static QString Of(const UpdateNotice& notice);
    [[nodiscard]] static QString Of(const EarlierUpdate& earlier);
    [[nodiscard]] static QString Of(const Error& error);
    // How the update ended, in one sentence.
    [[nodiscard]] static QString Headline(const UpdateReport& report);
    // The headline of each outcome, without what is said of every one.
    [[nodiscard]] static QString HeadlineOf(const UpdateReport& report);
    // What the flash holds after a change that did not finish; empty otherwise.
    [[nodiscard]] static QString FlashState(const UpdateReport& report);
    // What to do next, with the window's buttons; empty when the flash is whole.
    [[nodiscard]] static QString NextStep(const UpdateReport& report);
    // NextStep for a window that closes once its dialog is dismissed: no button of it named.
    [[nodiscard]] static QString NextStepAfterClosing(const UpdateReport& report);
    // What to do after a failure nobody foresaw: the bug report the window writes.
    [[nodiscard]] static QString ReportHint();
};

// A string of the engine (a path, a version, a reason) as the window shows it.
[[nodiscard]] inline QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace vtx::gui
