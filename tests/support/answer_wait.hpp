// Sets the poll's real-time bound for one test (lost answers then end soon), and puts the default
// back when it goes, however the test ends.
#pragma once

#include "protocol/ack.hpp"

#include <cstdint>

namespace vtx::test {

class AnswerWait {
  public:
    explicit AnswerWait(uint32_t ms) { SetAnswerWaitMs(ms); }
    ~AnswerWait() { SetAnswerWaitMs(kDefaultAnswerWaitMs); }
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;
};

} // namespace vtx::test
