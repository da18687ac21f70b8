// One environment variable set for a test, put back as it was however the test ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vtx::test {

class EnvironmentVariable {
  public:
    explicit EnvironmentVariable(std::string name) : name_(std::move(name)) {
        if (const char* now = std::getenv(name_.c_str())) {
            before_ = now;
        }
    }
    ~EnvironmentVariable() {
        if (before_) {
            ::setenv(name_.c_str(), before_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

    // Sets it; nullptr unsets it.
    void Set(const char* value) const {
        if (value == nullptr) {
            ::unsetenv(name_.c_str());
        } else {
            ::setenv(name_.c_str(), value, 1);
        }
    }

  private:
    std::string name_;
    std::optional<std::string> before_;
};

} // namespace vtx::test
