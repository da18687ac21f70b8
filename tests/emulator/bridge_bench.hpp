// What the emulated bridge's tests share: a bridge of a known version with a command context on
// it, read in process.
#pragma once

#include "emulator/bridge_model.hpp"
#include "protocol/ack.hpp"
#include "protocol/command.hpp"
#include "support/console_capture.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace vtx::emu::model_test {

inline constexpr std::array<uint8_t, 6> kVersion{0x01, 0x02, 0x03, 0x0A, 0x0B, 0x0C};

struct Bench {
    // answerWaitMs: the poll's real-time bound (lost answers then end soon).
    explicit Bench(BridgeConfig config = {}, uint32_t answerWaitMs = kDefaultAnswerWaitMs)
        : model(std::move(config)) {
        model.LoadFlash(FactoryFlash(kVersion, 128 * 1024));
        context = OpenCommandContext(std::make_unique<EmulatedSectorReader>(model),
                                     {.answerWaitMs = answerWaitMs});
    }
    BridgeModel model;
    ContextPtr context;
    ConsoleCapture console; // Identify's timing lines
};

} // namespace vtx::emu::model_test
