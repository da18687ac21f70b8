// One thread that runs the window's background work in order. What a task hands back to the window
// goes through a queued call, so results are applied on the main thread in the same order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vtx::gui {

// Pending tasks are dropped when it goes; a running one is waited for.
class SerialWorker {
  public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    void Post(std::function<void()> task);

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> tasks_;
    std::jthread thread_;
};

} // namespace vtx::gui
