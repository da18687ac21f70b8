// An emulated bridge with a known flash, a context on it, and files in a temporary directory.
#pragma once

#include "emulator/bridge_model.hpp"
#include "protocol/console.hpp"
#include "protocol/packet.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace vtx::test {

// The same seed gives the same bytes on every run, so a failure repeats. The fixture fills its
// flash with seed 1; an image meant to differ from it needs another seed.
inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

// Members are destroyed in reverse order, so the context, whose reader works on the model, goes
// before the model does. Keep model_ declared ahead of context_.
class BridgeFixture {
  public:
    // answerWaitMs: the poll's real-time bound (lost answers then end soon).
    explicit BridgeFixture(const std::string& faults = "", uint32_t flashSize = 128 * 1024,
                           uint32_t answerWaitMs = kDefaultAnswerWaitMs)
        : model_(Config(faults, flashSize)) {
        flash_ = RandomBytes(flashSize, 1);
        model_.LoadFlash(flash_);
        context_ = OpenCommandContext(std::make_unique<emu::EmulatedSectorReader>(model_),
                                      {.answerWaitMs = answerWaitMs});
        // mkdtemp writes the unique name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/vtx-fw-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~BridgeFixture() { std::filesystem::remove_all(dir_); }
    BridgeFixture(const BridgeFixture&) = delete;
    BridgeFixture& operator=(const BridgeFixture&) = delete;

    CommandContext& Context() { return *context_; }
    emu::BridgeModel& Model() { return model_; }
    const std::vector<uint8_t>& InitialFlash() const { return flash_; }
    std::string File(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const auto path = (dir_ / name).string();
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    uint64_t Commands(uint8_t opcode) const {
        const auto stats = model_.Stats();
        const auto it = stats.commandsByOpcode.find(opcode);
        // An opcode the bridge has not seen has no entry in the map and counts as 0.
        return it == stats.commandsByOpcode.end() ? 0 : it->second;
    }

  private:
    // Static because it runs in the initializer of model_, before any member exists.
    static emu::BridgeConfig Config(const std::string& faults, uint32_t flashSize) {
        emu::BridgeConfig config;
        config.flashSize = flashSize;
        config.faults = emu::ParseFaults(faults).value();
        return config;
    }
    emu::BridgeModel model_;
    std::vector<uint8_t> flash_;
    ContextPtr context_;
    std::filesystem::path dir_;
};

// A file that cannot be opened reads as empty, so callers also check the size or the contents they
// expect.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace vtx::test
