// How a context talks to its bridge, as the shell that opens it chose: the answer wait, its
// margin, and what its reader is wrapped in (a trace). Given to every context at its open, never
// process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vtx {

class SectorReader;

// Wraps the reader of a device (named as it was opened) in another: what records a trace.
using ReaderWrap = std::function<std::unique_ptr<SectorReader>(std::unique_ptr<SectorReader>,
                                                               const std::string& device)>;

// How long, in real time, a poll waits for an answer at least before it gives up (at most a
// quarter as long again, at random), whatever processor time it used:
// the processor-time limit alone lets a lost answer cost many seconds (each poll read is cheap in
// processor time, slow in real time on a slow link). The default is well above what a flash erase
// or write of the commands needs on common flash parts (a 4 KiB erase takes up to about 0.4 s), and
// is a setting, not a fact of the chip: a bridge that answers more slowly needs a larger one.
// 0 turns the real-time bound off.
inline constexpr uint32_t kDefaultAnswerWaitMs = 1000;

// How many times the longest answer of a kind seen in this run the answer wait of that kind
// lasts, in real time and in polls, before a packet is taken for lost (it is never longer than
// the wait above). Not a fact of the chip: a bridge whose answer times vary more than this needs
// a larger margin. 0 turns the adaptive wait off: every poll waits the whole wait.
inline constexpr uint32_t kDefaultAnswerMargin = 4;

struct ChannelOptions {
    uint32_t answerWaitMs = kDefaultAnswerWaitMs;
    uint32_t answerMargin = kDefaultAnswerMargin;
    // Every reader of a context opened on a node goes through it; none: the reader as it is.
    ReaderWrap wrap;
    // A descriptor that becomes readable when the shell wants to stop (a signalfd, a closed
    // pipe): a wait of an open outside the exchange (udisksd, while polkit asks the user) then
    // ends at once, refused as stopped. -1 for none. Not owned: it outlives every open.
    int stopFd = -1;
};

} // namespace vtx
