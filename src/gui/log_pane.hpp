// The log pane: every console line of the tools, from any thread, appended to a text view on the
// main thread in batches. The lines still go where they went before.
#pragma once

#include <QObject>
#include <QPlainTextEdit>

#include <memory>
#include <string_view>

namespace vtx::gui {

class LogPane final : public QObject {
    Q_OBJECT

  public:
    // Takes the console sink until it goes, then gives it back.
    explicit LogPane(QPlainTextEdit* view);
    ~LogPane() override;
    LogPane(const LogPane&) = delete;
    LogPane& operator=(const LogPane&) = delete;

    void Append(std::string_view text);
    // A line of the window's own (its actions' console lines): on standard output as the tools'
    // lines are, and in the view. Main thread.
    void Own(std::string_view text);

  private:
    struct Queue;
    QPlainTextEdit* view_;
    std::shared_ptr<Queue> queue_;
};

} // namespace vtx::gui
