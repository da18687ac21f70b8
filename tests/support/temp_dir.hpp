// A temporary directory for one test, removed with everything in it however the test ends.
#pragma once

#include <filesystem>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace vtx::test {

class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "vtx-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error code, a failed removal doesn't throw out of the destructor and end the
        // test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy's destructor would remove the directory still in use.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Joins without creating anything; an absolute name would replace the root.
    [[nodiscard]] std::string Path(const std::string& name) const {
        return (path_ / name).string();
    }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
        return path_ / name;
    }
    [[nodiscard]] const std::filesystem::path& Root() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace vtx::test
