// A temporary home for one end-to-end test: the images it makes, the state directory vtxflash
// uses, and vtxflash runs with that state directory.
#pragma once

#include "emulator_process.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace vtx::test {

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Workspace {
  public:
    Workspace() : dir_(MakeTempDir("vtx-update")) {}
    ~Workspace() { std::filesystem::remove_all(dir_); }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    std::filesystem::path Path(const std::string& name) const { return dir_ / name; }
    std::string Image(const std::string& version, uint32_t size = 0xF000) const {
        const auto path = Path("image-" + version + "-" + std::to_string(size) + ".bin").string();
        const auto made = RunProgram({VTX_EMULATOR_BIN, "make-image", path, "--version", version,
                                      "--size", std::to_string(size)});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return path;
    }
    ProcessResult Vtxflash(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{VTX_FLASH_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, "", Environment());
    }
    std::vector<std::string> Environment() const {
        // A station's state file goes into the workspace too, never into the machine's /run.
        return {"XDG_STATE_HOME=" + Path("state").string(),
                "VTXFLASH_SYSTEM_STATE_DIR=" + Path("system").string(),
                "RUNTIME_DIRECTORY=" + Path("run").string()};
    }
    nlohmann::json History() const {
        const auto history = Vtxflash({"history", "--json"});
        EXPECT_EQ(history.exitCode, 0) << history.err;
        return nlohmann::json::parse(history.out, nullptr, false);
    }

    // A 128 KiB flash file with the firmware of `version` behind a configuration table of the
    // bridge's own (not an image's), so a table taken from an image, or lost, shows; bridges of
    // another `seed` have other tables.
    std::vector<uint8_t> BridgeFlash(const std::string& version, const std::string& name,
                                     uint8_t seed = 0) const {
        std::vector<uint8_t> flash = ReadBytes(Image(version));
        flash.resize(0x20000, 0xFF);
        for (uint32_t i = 0; i < 128; ++i) {
            flash[i] = static_cast<uint8_t>((i * 37 + 11 + seed * 101) & 0xFFU);
        }
        std::ofstream out(Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(flash.data()),
                  static_cast<std::streamsize>(flash.size()));
        return flash;
    }

    // The bridges that `vtxflash list` finds and that are not in `ours`: a test that updates
    // every bridge of the machine must not run beside them.
    std::vector<std::string> OtherBridges(const std::vector<std::string>& ours) const {
        std::vector<std::string> others;
        const auto listed = Vtxflash({"list", "--json"});
        const auto json = nlohmann::json::parse(listed.out, nullptr, false);
        if (!json.is_array()) {
            others.push_back("(vtxflash list failed: " + listed.err + ")");
            return others;
        }
        for (const auto& disk : json) {
            const std::string device = disk.value("device", "");
            if (disk.value("bridge", false) &&
                std::find(ours.begin(), ours.end(), device) == ours.end()) {
                others.push_back(device);
            }
        }
        return others;
    }

  private:
    std::filesystem::path dir_;
};

// A copy of vtxflash in a directory every user may enter and read, whatever the checkout's
// permissions, for tests that run it as another user; removed with everything in it.
class SharedTool {
  public:
    explicit SharedTool(const std::string& prefix) : dir_(MakeTempDir(prefix)) {
        namespace fs = std::filesystem;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(VTX_FLASH_BIN, Tool());
    }
    ~SharedTool() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    SharedTool(const SharedTool&) = delete;
    SharedTool& operator=(const SharedTool&) = delete;

    [[nodiscard]] const std::filesystem::path& Dir() const { return dir_; }
    [[nodiscard]] std::string Tool() const { return (dir_ / "vtxflash").string(); }

  private:
    std::filesystem::path dir_;
};

// Skips a test that updates every bridge of the machine when a bridge it did not create is
// attached: a developer's real bridge is never written by the tests.
#define VTX_SKIP_BESIDE_OTHER_BRIDGES(work, ...)                                                   \
    do {                                                                                           \
        const auto others = (work).OtherBridges({__VA_ARGS__});                                    \
        if (!others.empty()) {                                                                     \
            std::string names;                                                                     \
            for (const auto& other : others) {                                                     \
                names += " " + other;                                                              \
            }                                                                                      \
            GTEST_SKIP() << "this test updates every bridge of the machine, and bridges it did "   \
                            "not create are attached:"                                             \
                         << names << "; detach them to run it";                                    \
        }                                                                                          \
    } while (false)

} // namespace vtx::test
