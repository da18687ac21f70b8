// Loop device numbers a test process holds, so that its bridges' nodes are its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vtx::test {

// Loop device numbers held by this test process for as long as it lives: bridges attached at
// them (EmulatorProcess's loopNumber) get nodes no other test process uses, so a station held to
// them (--ports) never sees another test's bridge, and the next bridge at a port gets the node
// of the one before. Every test's loop bridge takes its number here, never the kernel's first
// free one, which could be a number held between two bridges. The holds are locks on files under
// /run/vtx-test-loops, let go by the kernel when a test dies; the devices made for them are
// removed when they are let go. Empty (Held() false) where no number could be held (not root).
class LoopNumbers {
  public:
    explicit LoopNumbers(size_t count);
    ~LoopNumbers();
    LoopNumbers(const LoopNumbers&) = delete;
    LoopNumbers& operator=(const LoopNumbers&) = delete;

    [[nodiscard]] bool Held() const { return !numbers_.empty(); }
    [[nodiscard]] size_t Size() const { return numbers_.size(); }
    [[nodiscard]] int operator[](size_t i) const { return numbers_.at(i); }
    [[nodiscard]] std::string Node(size_t i) const {
        return "/dev/loop" + std::to_string(numbers_.at(i));
    }

  private:
    void Release();

    std::vector<int> numbers_;
    std::vector<int> locks_;
};

} // namespace vtx::test
