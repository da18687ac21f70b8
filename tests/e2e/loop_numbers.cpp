// Loop numbers held through locks on files under /run/vtx-test-loops, one file a number.
#include "loop_numbers.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx::test {
namespace {

// The numbers a test takes from: above those a machine makes at boot and the kernel's first
// free ones that other programs take.
constexpr int kFirstTestLoop = 256;
constexpr int kLastTestLoop = 1023;
const char* const kLoopLocks = "/run/vtx-test-loops";

// Whether /dev/loopN is bound to a file now (by anyone).
bool LoopBound(int number) {
    std::error_code ignored;
    return std::filesystem::exists(
        "/sys/block/loop" + std::to_string(number) + "/loop/backing_file", ignored);
}

} // namespace

LoopNumbers::LoopNumbers(size_t count) {
    for (int number = kFirstTestLoop; number <= kLastTestLoop && numbers_.size() < count;
         ++number) {
        const std::string lock = std::string(kLoopLocks) + "/" + std::to_string(number);
        int fd = -1;
        // The directory goes with the last holder's file, and may go between the two calls.
        for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
            ::mkdir(kLoopLocks, 0700);
            fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0 && errno != ENOENT) {
                break;
            }
        }
        if (fd < 0) {
            break; // not root: nothing can be held
        }
        // A holder unlinks its file before it lets go: a lock taken on a file no longer at the
        // path holds nothing.
        struct stat locked {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &locked) != 0 ||
            ::stat(lock.c_str(), &named) != 0 || locked.st_ino != named.st_ino ||
            LoopBound(number)) {
            ::close(fd);
            continue;
        }
        numbers_.push_back(number);
        locks_.push_back(fd);
    }
    if (numbers_.size() < count) {
        Release();
    }
}

LoopNumbers::~LoopNumbers() {
    Release();
}

void LoopNumbers::Release() {
    // A device left bound (a bridge still being let go) stays: the next holder's bridge waits
    // for it.
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    for (size_t i = 0; i < numbers_.size(); ++i) {
        if (control >= 0) {
            (void)::ioctl(control, LOOP_CTL_REMOVE, numbers_[i]);
        }
        ::unlink((std::string(kLoopLocks) + "/" + std::to_string(numbers_[i])).c_str());
        ::close(locks_[i]);
    }
    if (control >= 0) {
        ::close(control);
    }
    ::rmdir(kLoopLocks); // the last holder's goes; another's holds it
    numbers_.clear();
    locks_.clear();
}

} // namespace vtx::test
