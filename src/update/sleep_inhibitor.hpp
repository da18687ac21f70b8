// A logind "block" inhibitor for sleep and shutdown, held while a flash is being changed: a
// machine that suspends or powers off mid-write leaves the bridge half written.
#pragma once

#include "base/unique_fd.hpp"

#include <string>

namespace vtx {

class SleepInhibitor {
  public:
    // Asks logind on the system bus ($DBUS_SYSTEM_BUS_ADDRESS, or its standard socket) for the
    // inhibitor, with why naming the bridges. Where no bus or no logind answers, the change goes
    // on without one: Held() is false and WhyNot() says why.
    explicit SleepInhibitor(const std::string& why);
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    [[nodiscard]] bool Held() const { return static_cast<bool>(fd_); }
    [[nodiscard]] const std::string& WhyNot() const { return whyNot_; }
    // Lets go of it now (closing the descriptor logind handed out); also when it goes.
    void Release() { fd_.Reset(); }

  private:
    UniqueFd fd_;
    std::string whyNot_;
};

} // namespace vtx
