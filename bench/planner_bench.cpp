// Sector reads that reach the bridge for one update, planner against plain writer, in three
// situations: an image identical to the flash, one that differs everywhere, and one whose second
// half changed with erased (0xFF) padding. The counters are exact counts, not timings.
#include "emulator/bridge_model.hpp"
#include "firmware/firmware.hpp"
#include "firmware/planner.hpp"
#include "protocol/console.hpp"
#include "support/console_capture.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace vtx {
namespace {

// The standard fixes the output of mt19937, so one seed gives the same bytes on every run and the
// read counts can be compared between runs. Each byte is the low 8 bits of one output.
std::vector<uint8_t> Random(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

// The values travel as benchmark arguments and are cast back in UpdateReads.
enum Scenario { kIdentical, kDifferent, kHalfChanged };

struct Setup {
    std::vector<uint8_t> flash;
    std::vector<uint8_t> image;
};

Setup Make(Scenario scenario) {
    Setup setup;
    setup.flash = Random(128 * 1024, 1);
    // The image starts as a prefix of the flash, so kImageLimit must not exceed the 131072 bytes
    // made above.
    setup.image.assign(setup.flash.begin(), setup.flash.begin() + kImageLimit);
    if (scenario == kDifferent) {
        setup.image = Random(kImageLimit, 2);
        // The first kConfigTableSize bytes stay those of the flash, so the two differ only after
        // them.
        std::copy_n(setup.flash.begin(), kConfigTableSize, setup.image.begin());
    } else if (scenario == kHalfChanged) {
        for (size_t a = kImageLimit / 2; a < kImageLimit; ++a) {
            // Each 4096-byte block gets 1024 patterned bytes and 3072 of padding. The cast keeps
            // the low byte of the product: an address of 37 would give 259, stored as 3.
            setup.image[a] = (a % 4096) < 1024 ? static_cast<uint8_t>(a * 7) : 0xFF;
        }
    }
    return setup;
}

// Every call loads a fresh model, so nothing carries over from an earlier run. The result includes
// the reads of ReadCurrent, not just those of Apply; 0 stands for an update that did not succeed.
uint64_t PlannerReads(const Setup& setup) {
    emu::BridgeModel model({});
    model.LoadFlash(setup.flash);
    auto context = OpenCommandContext(std::make_unique<emu::EmulatedSectorReader>(model));
    FlashUpdater updater(*context, {});
    const auto current = updater.ReadCurrent();
    const auto target = BuildTarget(setup.image, *current, ConfigTable::KeepBridges);
    if (updater.Apply(*current, target).outcome != Outcome::Success) {
        return 0;
    }
    return model.Stats().reads;
}

// Starts from the same flash as PlannerReads, again in its own model, so the two counts compare.
// WriteFirmwareFile takes a path, hence the temporary file, which is removed before the result is
// returned.
uint64_t PlainWriterReads(const Setup& setup) {
    emu::BridgeModel model({});
    model.LoadFlash(setup.flash);
    auto context = OpenCommandContext(std::make_unique<emu::EmulatedSectorReader>(model));
    char path[] = "/tmp/vtx-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    (void)!::write(fd, setup.image.data(), setup.image.size());
    ::close(fd);
    const bool ok = WriteFirmwareFile(*context, path, true, false, false);
    ::unlink(path);
    return ok ? model.Stats().reads : 0;
}

void UpdateReads(benchmark::State& state) {
    const auto scenario = static_cast<Scenario>(state.range(0));
    // Built once outside the loop, so both writers work on identical input.
    const auto setup = Make(scenario);
    ConsoleCapture quiet;
    uint64_t planner = 0;
    uint64_t plain = 0;
    for (auto _ : state) {
        planner = PlannerReads(setup);
        plain = PlainWriterReads(setup);
    }
    state.counters["planner_reads"] = static_cast<double>(planner);
    state.counters["plain_reads"] = static_cast<double>(plain);
    // The two ratios are reciprocals: 300 plain reads against 100 planner reads give 3 here and
    // 0.33 below.
    state.counters["plain_per_planner"] = static_cast<double>(plain) / static_cast<double>(planner);
    state.counters["planner_per_plain"] = static_cast<double>(planner) / static_cast<double>(plain);
    state.SetLabel(scenario == kIdentical   ? "identical image"
                   : scenario == kDifferent ? "differs everywhere"
                                            : "half changed, 0xFF padding");
}
// One iteration is enough, since the inputs are fixed and the counters hold the last pass's
// counts, not an average.
BENCHMARK(UpdateReads)
    ->Arg(kIdentical)
    ->Arg(kDifferent)
    ->Arg(kHalfChanged)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vtx

BENCHMARK_MAIN();
