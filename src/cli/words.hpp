// The command line's words for the update layer's values: its notices, an earlier unfinished
// update, how an update ended and what to do next, and the remedy of an error. Here, and only
// here, the values meet the tool's commands and flags.
#pragma once

#include "base/error.hpp"
#include "update/advice.hpp"
#include "update/notices.hpp"
#include "update/outcome.hpp"

#include <string>

namespace vtx::cli {

[[nodiscard]] std::string Words(const UpdateNotice& notice);
// The warning for an unfinished update that applies to the device: what may be in the flash,
// the image it was writing (and whether the file still holds it), and the commands that finish or
// undo it.
[[nodiscard]] std::string Words(const EarlierUpdate& earlier);
// The error's message with its remedy in the command line's terms.
[[nodiscard]] std::string Words(const Error& error);

// One sentence on how an update ended: "Updated /dev/sdb from version A to B: 3 sectors written
// and verified (...)." or "/dev/sdb: the update FAILED: ...".
[[nodiscard]] std::string Headline(const UpdateReport& report);
// "State of the flash: 0x0-0x2FFF hold the new image; ..."; empty unless the flash was changed
// and the update did not finish.
[[nodiscard]] std::string FlashState(const UpdateReport& report);
// What to do next after such a change, with the commands; empty otherwise.
[[nodiscard]] std::string NextStepWords(const UpdateReport& report);

} // namespace vtx::cli
