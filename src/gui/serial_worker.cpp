// The window's one background thread: tasks run in order, their results handed back to the window.
#include "gui/serial_worker.hpp"

namespace vtx::gui {

SerialWorker::SerialWorker()
    : thread_([this](std::stop_token stop) {
          for (;;) {
              std::function<void()> task;
              {
                  std::unique_lock lock(mutex_);
                  if (!wake_.wait(lock, stop, [this] { return !tasks_.empty(); })) {
                      return; // asked to end: pending tasks are dropped
                  }
                  task = std::move(tasks_.front());
                  tasks_.pop_front();
              }
              // Runs unlocked, so a task may itself call Post.
              task();
          }
      }) {}

SerialWorker::~SerialWorker() {
    // Only signals; the join follows when thread_, declared last, is destroyed first.
    thread_.request_stop();
}

void SerialWorker::Post(std::function<void()> task) {
    {
        std::scoped_lock lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

} // namespace vtx::gui
