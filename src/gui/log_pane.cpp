// The log pane: console lines from any thread, appended on the window's thread in batches.
#include "gui/log_pane.hpp"

#include "protocol/console.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QTextCursor>

#include <cstdio>
#include <mutex>
#include <string>

namespace vtx::gui {

// Takes over the console sink, passes each text on to its former target and gathers it for the
// view. The sink runs on the writing thread and adds to pending under the mutex; a flush queued to
// the pane's thread takes the whole batch and appends it. Pane, sink and queued flushes share the
// queue, so it lives as long as one of them needs it.
struct LogPane::Queue {
    std::mutex mutex;
    std::string pending;
    bool flushPosted = false;
    ConsoleSink previous;
};

LogPane::LogPane(QPlainTextEdit* view) : view_(view), queue_(std::make_shared<Queue>()) {
    queue_->previous =
        SetConsoleSink([queue = queue_, self = QPointer<LogPane>(this)](std::string_view text) {
            if (queue->previous) {
                queue->previous(text);
            } else {
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
            }
            std::scoped_lock lock(queue->mutex);
            queue->pending.append(text);
            // One flush serves all the text that gathers before it runs: 100 quick lines can make
            // a single insertion.
            if (!queue->flushPosted) {
                queue->flushPosted = true;
                QMetaObject::invokeMethod(
                    self,
                    [queue, self] {
                        std::string batch;
                        {
                            std::scoped_lock taken(queue->mutex);
                            // The swap keeps the lock short: writers do not wait while the view is
                            // changed.
                            batch.swap(queue->pending);
                            queue->flushPosted = false;
                        }
                        if (self) {
                            self->Append(batch);
                        }
                    },
                    Qt::QueuedConnection);
            }
        });
}

LogPane::~LogPane() {
    SetConsoleSink(std::move(queue_->previous));
}

// Bypasses the queue, so this text can appear before console lines still pending.
void LogPane::Own(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    Append(text);
}

void LogPane::Append(std::string_view text) {
    if (text.empty()) {
        return;
    }
    // Insertion happens at the cursor and replaces a selection, so the cursor first leaves
    // wherever the user put it.
    view_->moveCursor(QTextCursor::End);
    view_->insertPlainText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    view_->moveCursor(QTextCursor::End);
}

} // namespace vtx::gui
