// The subcommands of the bridge's RAID and registers: status, register, bist, rebuild,
// raid-verify, mode-change.
#include "cli/bridge_command.hpp"
#include "cli/commands.hpp"

#include "base/files.hpp"
#include "firmware/firmware.hpp"
#include "protocol/command.hpp"
#include "protocol/status.hpp"
#include "update/json_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vtx::cli {

// Each command function here checks its operands, sends its work to the bridge through a lambda,
// and returns the session's exit code. Commands that bring data back go through Query, whose
// template argument is the answer's length in bytes and has to match the extent of the lambda's
// span; commands without an answer go through Simple. Operands are parsed before either is called,
// so a bad one ends the run with no command sent. Setting a register is the exception: it opens
// the bridge itself, because its write and its read back have to share one context.
int RunStatus(Session& session) {
    const Options& options = session.Opts();
    const std::string& what = options.raw.what;
    if (what == "topology") {
        return Query<64>(
            session, what, Changes::Nothing,
            [](CommandContext& c, std::span<uint8_t, 64> a) { return IFCmdGetTopology(c, a); });
    }
    if (what == "capabilities") {
        return Query<47>(session, what, Changes::Nothing,
                         [](CommandContext& c, std::span<uint8_t, 47> a) {
                             return IFCmdGetCapabilities(c, kCascadeAll, kCascadeAll, a);
                         });
    }
    if (what == "raid") {
        return Query<68>(session, what, Changes::Nothing,
                         [](CommandContext& c, std::span<uint8_t, 68> a) {
                             return IFCmdGetRAIDStatus(c, kCascadeAll, kCascadeAll, a);
                         });
    }
    if (what == "disks") {
        return Query<384>(session, what, Changes::Nothing,
                          [](CommandContext& c, std::span<uint8_t, 384> a) {
                              return IFCmdGetDiskStatus(c, kCascadeAll, kCascadeAll, a);
                          });
    }
    // The word is not checked here: whatever matched none of the branches above ends up as the
    // enclosure query, so a new word needs its own branch before this line.
    return Query<8>(session, what, Changes::Nothing,
                    [](CommandContext& c, std::span<uint8_t, 8> a) {
                        return IFCmdGetEnclosureStatus(c, kCascadeAll, kCascadeAll, a);
                    });
}

int RunRegisterGet(Session& session) {
    const Options& options = session.Opts();
    // The limit of 0xFFFF is what lets the cast to uint16_t below keep the whole number.
    const auto reg = Number(options.raw.reg, 0xFFFF, "REG");
    if (!reg) {
        return session.FailUsage(reg.error());
    }
    return Query<1>(session, fmt::format("register 0x{:X}", *reg), Changes::Nothing,
                    [&](CommandContext& c, std::span<uint8_t, 1> a) {
                        return IFCmdGetRegister(c, kCascadeAll, kCascadeAll,
                                                static_cast<uint16_t>(*reg), a[0]);
                    });
}

// Success takes more than a zero status from the write: the register is read again in the same
// context, and the run succeeds only if that read works and returns the value written.
int RunRegisterSet(Session& session) {
    const Options& options = session.Opts();
    const auto reg = Number(options.raw.reg, 0xFFFF, "REG");
    const auto value = Number(options.raw.value, 0xFF, "VALUE");
    // When both operands are bad, only the error of REG is reported.
    if (!reg || !value) {
        return session.FailUsage(!reg ? reg.error() : value.error());
    }
    const std::string what = fmt::format("setting register 0x{:X}", *reg);
    auto opened = Open(session, Changes::Bridge);
    if (!opened) {
        return session.Fail(opened.error());
    }
    CommandContext& context = *opened->context;
    const auto number = static_cast<uint16_t>(*reg);
    const uint32_t status =
        IFCmdSetRegister(context, kCascadeAll, kCascadeAll, number, static_cast<uint8_t>(*value));
    // A refused write ends here, so the read back below always follows a write that the bridge
    // accepted.
    if (status != 0) {
        return session.Fail(CommandError(context, options.device, what, status));
    }
    // A bridge may say "done" to a register it does not let be written: read it back.
    uint8_t held = 0;
    const uint32_t read = WithFreshAnswer(context, [&] {
        return WithData(context, IFCmdGetRegister(context, kCascadeAll, kCascadeAll, number, held));
    });
    // The status of the read has to be part of this test. held starts at 0, so after writing 0x00
    // a failed read that left it untouched would otherwise pass as a match.
    const bool holds = read == 0 && held == *value;
    // The JSON object goes out before the outcome is judged, so a read back that failed or differs
    // prints this object first and then the error object from Fail.
    if (options.json) {
        nlohmann::json json{{"device", options.device},
                            {"command", what},
                            {"status", status},
                            {"value", *value},
                            {"holds", holds}};
        // Without a successful read held is no answer from the bridge, so the field is left out
        // instead of showing a made-up 0.
        if (read == 0) {
            json["read_back"] = held;
        }
        session.Result(DumpJson(json) + "\n");
    }
    // This has to come before the test of holds, which is false after a failed read too and would
    // report held as a value the register returned.
    if (read != 0) {
        return session.Fail(Failure{kExitFailedUnchanged,
                                    fmt::format("{}: register 0x{:X} was set, but reading it back "
                                                "failed ({}): whether it holds 0x{:02X} is not "
                                                "known",
                                                options.device, *reg, StatusName(read), *value),
                                    ""});
    }
    if (!holds) {
        return session.Fail(Failure{kExitFailedUnchanged,
                                    fmt::format("{}: the bridge said done, but register 0x{:X} "
                                                "reads back 0x{:02X}, not 0x{:02X}: it does not "
                                                "hold the value written (a read-only register?)",
                                                options.device, *reg, held, *value),
                                    ""});
    }
    if (!options.json) {
        session.Result(
            fmt::format("{}: {} done; it reads back 0x{:02X}\n", options.device, what, held));
    }
    return session.Finish(kExitSuccess);
}

int RunBistStart(Session& session) {
    const Options& options = session.Opts();
    const auto p1 = Number(options.raw.p1, 0xFF, "P1");
    const auto p2 = Number(options.raw.p2, 0xFF, "P2");
    const auto p3 = Number(options.raw.p3, 0xFF, "P3");
    // The operands are checked in order and the first bad one is reported, so the casts below only
    // see values that parsed within one byte.
    for (const auto* p : {&p1, &p2, &p3}) {
        if (!*p) {
            return session.FailUsage(p->error());
        }
    }
    return Simple(session, "self test start", [&](CommandContext& c) {
        return IFCmdBistStart(c, kCascadeAll, kCascadeAll, static_cast<uint8_t>(*p1),
                              static_cast<uint8_t>(*p2), static_cast<uint8_t>(*p3));
    });
}

// Although it fetches 15 bytes like a status query, this is passed as Changes::Bridge, not
// Changes::Nothing.
int RunBistStop(Session& session) {
    return Query<15>(session, "self test result", Changes::Bridge,
                     [](CommandContext& c, std::span<uint8_t, 15> a) {
                         return IFCmdBistStop(c, kCascadeAll, kCascadeAll, a);
                     });
}

// Serves two subcommands that take the same operands; verify picks both the command sent and the
// name used for it in messages.
int RunRebuild(Session& session, bool verify) {
    const Options& options = session.Opts();
    const auto selector = Number(options.raw.p1, 0xFF, "SELECTOR");
    const auto index = Number(options.raw.p2, 0xFF, "INDEX");
    if (!selector || !index) {
        return session.FailUsage(!selector ? selector.error() : index.error());
    }
    // Number only bounds both values to one byte, so the narrower ranges are enforced here: 0x83
    // with 15 passes, 0x84 or an index of 16 does not. Both values did parse, so there is no Error
    // for FailUsage and the Failure is built by hand with the same exit code.
    if (*selector < 0x80 || *selector > 0x83 || *index > 15) {
        return session.Fail(
            Failure{kExitUsage, "SELECTOR must be 0x80 to 0x83 and INDEX 0 to 15", ""});
    }
    const char* what = verify ? "RAID verify" : "RAID rebuild";
    return Simple(session, what, [&](CommandContext& c) {
        const auto s = static_cast<uint8_t>(*selector);
        const auto i = static_cast<uint8_t>(*index);
        return verify ? IFCmdVerify(c, kCascadeAll, kCascadeAll, s, i)
                      : IFCmdRebuild(c, kCascadeAll, kCascadeAll, s, i);
    });
}

int RunModeChange(Session& session) {
    const Options& options = session.Opts();
    // The limit is one byte above the payload, so that a file which is too long shows up as 129
    // bytes and fails the size check instead of looking like exactly 128.
    auto data = ReadRegularFile(options.image, kPayloadSize + 1, "mode data");
    if (!data) {
        return session.Fail(data.error());
    }
    // The message gives data->size, because the count in bytes may have been cut off by the read
    // limit.
    if (data->bytes.size() != kPayloadSize) {
        return session.Fail(Failure{kExitUsage,
                                    fmt::format("mode data {} must be exactly 128 bytes, it is {}",
                                                options.image, data->size),
                                    ""});
    }
    // A span of fixed extent must be built with exactly that many elements, which the size check
    // above guarantees. It points into data, which stays alive until Simple returns.
    return Simple(session, "mode change", [&](CommandContext& c) {
        return IFCmdModeChange(
            c, kCascadeAll, kCascadeAll,
            std::span<const uint8_t, kPayloadSize>(data->bytes.data(), kPayloadSize));
    });
}

} // namespace vtx::cli
