// Child-process plumbing for the end-to-end tests.
#include "emulator_process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vtx::test {
namespace {

// Starts child processes for the tests, feeds and collects their standard streams, and clears up
// what they leave behind. RunProgram runs a program to its end, SpawnedProgram keeps one running
// while a test waits for text or sends signals, and EmulatorProcess runs the emulator server. They
// share one pattern: make close-on-exec pipes, fork, put the pipe ends in place of the standard
// descriptors, exec, and close the child's ends in the parent so that end of file can be seen.
// SpawnedProgram and EmulatorProcess set pid_ to -1 once they have finished with a child, so that
// no later signal goes to a process that got the same number. The emulator's constructor reads the
// server's output up to "ready"; Status then reads through the mount, and Stop or the destructor
// takes the server, loop device and mount down. The last two functions deal with user accounts
// made for tests.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

// Reads a program's standard output and error until it has ended and they hold nothing more,
// then gives its exit code. Not until their end: a process it started and left running (a
// service that a bus it ran started on demand, say) may hold them open for ever.
int ReadUntilEnded(int pid, int outFd, int errFd, std::string& out, std::string& err) {
    // Empty while the program runs; afterwards the raw wait status, or -1 when it could not be
    // had.
    std::optional<int> status;
    // poll skips entries with a negative descriptor, so setting fd to -1 below marks a stream as
    // finished.
    pollfd streams[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    for (;;) {
        const bool open = streams[0].fd >= 0 || streams[1].fd >= 0;
        if (!status) {
            int raw = 0;
            // While a stream is open this only looks, because blocking here could leave the
            // program stuck on a full pipe. With both streams finished there is nothing left to
            // read, so it may block.
            const int reaped = ::waitpid(pid, &raw, open ? WNOHANG : 0);
            if (reaped == pid) {
                status = raw;
            } else if (reaped < 0 && errno != EINTR) {
                status = -1; // not a child of ours: no exit code to give
            }
        }
        if (!open) {
            break;
        }
        // Once it has ended, whatever it wrote is already in the pipes.
        if (::poll(streams, 2, status ? 0 : 100) <= 0) {
            // The program has ended and nothing is waiting in the pipes, so this is the end even
            // if another process still holds their write ends.
            if (status) {
                break;
            }
            // A timeout or an interrupted poll only leads back to waitpid, so the program's end is
            // noticed within about 100 ms even when it writes nothing.
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers have all closed may report POLLHUP without POLLIN; it must
            // still be read, because the read of 0 bytes is what marks the stream as finished.
            if (streams[i].fd < 0 || (streams[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(streams[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                (i == 0 ? out : err).append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // Only this copy of the descriptor is cleared; the caller still owns the real one
                // and closes it.
                streams[i].fd = -1;
            }
        }
    }
    const int raw = status.value_or(-1);
    if (raw == -1) {
        return -1;
    }
    // Follows the shell's convention: exit(3) gives 3, and a death by SIGKILL, signal 9, gives 128
    // + 9 = 137.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Waits for pid up to `seconds`; true when it ended, with its exit code in `code`.
bool WaitFor(int pid, double seconds, int& code) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // 0 means still running, and an error is treated the same way, so both go on until the
        // time is up. On false `code` is left as it was, and callers set their own value.
        const int r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged. execv finds the end of the list by the null pointer added last.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In a forked child: standard input, output and error from the descriptors, the environment
// added to, then the program; never returns.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment, int in, int out, int err) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // putenv keeps the pointer and does not copy the text; that holds here because `environment`
    // stays alive until execv replaces the process.
    for (const auto& variable : environment) {
        ::putenv(const_cast<char*>(variable.c_str()));
    }
    // execv takes non-const pointers, so they are made from a copy that may be modified.
    std::vector<std::string> args = argv;
    auto pointers = Pointers(args);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
}

} // namespace

std::filesystem::path MakeTempDir(const std::string& prefix) {
    // mkdtemp replaces the six X characters in place, so after the call the same string holds the
    // real path.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& environment) {
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps other programs started at the same time from inheriting these ends,
    // which would hold back end of file. The copies that dup2 makes as 0, 1 and 2 do not carry the
    // flag and survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    const int pid = ::fork();
    if (pid == 0) {
        ExecChild(argv, environment, in[0], out[1], err[1]);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The input is written on its own thread while this one reads. With a single thread, a program
    // that fills its output pipe before reading all its input would block, and so would we.
    // Closing the write end afterwards gives the program its end of input.
    std::thread writer([&] {
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) {
                break;
            }
            // A write may take only part of the data, so the next one continues where it stopped.
            done += static_cast<size_t>(n);
        }
        ::close(in[1]);
    });
    ProcessResult result;
    result.exitCode = ReadUntilEnded(pid, out[0], err[0], result.out, result.err);
    ::close(out[0]);
    ::close(err[0]);
    // The thread uses `in` and `input` by reference, so it has to finish before this function
    // returns.
    writer.join();
    return result;
}

SpawnedProgram::SpawnedProgram(const std::vector<std::string>& argv,
                               const std::vector<std::string>& environment,
                               const std::string& input) {
    int out[2];
    int err[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // A group of its own, so that the test ends it with everything it started (sudo, ...).
        ::setpgid(0, 0);
        ExecChild(argv, environment, in[0], out[1], err[1]);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    // Small enough for the pipe's buffer: never blocks.
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    outFd_ = out[0];
    errFd_ = err[0];
}

SpawnedProgram::~SpawnedProgram() {
    // Both signals are needed: the group signal reaches the program's descendants, and the plain
    // one covers the moment before the child has made its own group. After an explicit Wait pid_
    // is -1 and nothing is left to do.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        Wait();
    }
}

// Looks first at what earlier calls have already collected, then reads more until the text
// appears, a stream ends or the time is up. `from` applies to standard output only. With `after`
// given, the text must follow it: in "ready\nstop\nready\n" with after = "stop", the search for
// "ready" starts at 6 and finds the one at 11.
bool SpawnedProgram::WaitForOutput(const std::string& text, double seconds,
                                   const std::string& after, size_t from) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto seen = [&](const std::string& stream, size_t first) {
        const size_t start = after.empty() ? first : stream.find(after, first);
        return start != std::string::npos && stream.find(text, start) != std::string::npos;
    };
    while (!seen(out_, std::min(from, out_.size())) && !seen(err_, 0)) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char chunk[512];
            const ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                return false;
            }
            (i == 0 ? out_ : err_).append(chunk, static_cast<size_t>(n));
        }
    }
    return true;
}

void SpawnedProgram::Signal(int signal) {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

// A negative process number addresses the whole group, which the child made with its own number as
// the group's.
void SpawnedProgram::SignalGroup(int signal) {
    if (pid_ > 0) {
        ::kill(-pid_, signal);
    }
}

ProcessResult SpawnedProgram::Wait() {
    // Starts with what WaitForOutput has already taken from the pipes, so the result holds the
    // output from the program's start.
    ProcessResult result{.out = out_, .err = err_};
    result.exitCode = ReadUntilEnded(pid_, outFd_, errFd_, result.out, result.err);
    ::close(outFd_);
    ::close(errFd_);
    pid_ = -1;
    return result;
}

EmulatorProcess::EmulatorProcess(const Options& options) {
    dir_ = MakeTempDir("vtx-e2e");
    mount_ = dir_ / "mnt";
    std::filesystem::create_directory(mount_);
    std::vector<std::string> args{VTX_EMULATOR_BIN,
                                  "serve",
                                  mount_.string(),
                                  "--version",
                                  options.version,
                                  "--delay",
                                  std::to_string(options.delay)};
    if (options.latency > 0) {
        args.insert(args.end(), {"--latency", std::to_string(options.latency)});
    }
    int loopNumber = options.loopNumber;
    // A loop device asked for without a number gets one from LoopNumbers, and ownLoop_ keeps that
    // object as long as this one lives. If no number is held, loopNumber stays -1 and the server
    // is given a plain --loop.
    if (options.loop && loopNumber < 0) {
        ownLoop_ = std::make_unique<LoopNumbers>(1);
        loopNumber = ownLoop_->Held() ? (*ownLoop_)[0] : -1;
    }
    if (loopNumber >= 0) {
        args.insert(args.end(), {"--loop-number", std::to_string(loopNumber)});
    } else if (options.loop) {
        args.push_back("--loop");
    }
    if (!options.flashPath.empty()) {
        args.insert(args.end(), {"--flash", options.flashPath});
    }
    if (!options.capabilities.empty()) {
        args.insert(args.end(), {"--capabilities", options.capabilities});
    }
    if (options.flashSize != 0) {
        args.insert(args.end(), {"--flash-size", std::to_string(options.flashSize)});
    }
    if (!options.replay.empty()) {
        args.insert(args.end(), {"--replay", options.replay});
    }
    if (!options.faults.empty()) {
        const auto faultFile = dir_ / "faults.txt";
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before the server starts.
        std::ofstream(faultFile) << options.faults;
        args.insert(args.end(), {"--faults", faultFile.string()});
    }
    int out[2];
    // Only standard output is piped; the server's error messages go straight to the test's own
    // standard error.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that dies (an abort, a time limit) takes its bridge with it: SIGTERM detaches
        // the loop device and unmounts, so nothing is left to other tests or to the next run.
        // The signal comes when the forking thread ends, so emulators are started on threads
        // that live as long as they do.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], 1);
        auto pointers = Pointers(args);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(out[1]);
    outFd_ = out[0];
    // Read lines until "ready" (or the server ends, or 20 s pass).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Holds a line that is not complete yet: a read may end at "rea" and the next one bring
    // "dy\n".
    std::string buffer;
    while (!ready_ && std::chrono::steady_clock::now() < end) {
        pollfd p{outFd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        char chunk[256];
        const ssize_t n = ::read(outFd_, chunk, sizeof chunk);
        if (n <= 0) {
            // End of file before "ready" means the server has given up; ready_ stays false, which
            // is how a failed start shows.
            break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        size_t newline = 0;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            // These lines are gone from the pipe, so they are kept for StopWith to put in front of
            // the rest.
            startOutput_ += line + "\n";
            if (line.starts_with("disk ")) {
                disk_ = line.substr(5);
            } else if (line.starts_with("loop ")) {
                loop_ = line.substr(5);
            } else if (line == "ready") {
                ready_ = true;
            }
        }
    }
    // When a loop device was asked for, by flag or by number, "ready" is not enough: the server
    // must also have named the device.
    ready_ = ready_ && ((!options.loop && options.loopNumber < 0) || !loop_.empty());
}

EmulatorProcess::~EmulatorProcess() {
    // Stop comes first so that a live server can detach and unmount by itself. Cleanup runs again
    // because Kill skips it, and the directory goes last so that the removal does not walk into a
    // live mount.
    if (pid_ > 0) {
        Stop();
    }
    Cleanup();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

nlohmann::json EmulatorProcess::Status() const {
    std::ifstream in(mount_ / "status");
    std::stringstream text;
    text << in.rdbuf();
    // An unreadable or broken status file gives a discarded value here instead of an exception.
    return nlohmann::json::parse(text.str(), nullptr, false);
}

ProcessResult EmulatorProcess::Stop() {
    return StopWith(SIGTERM);
}

ProcessResult EmulatorProcess::WaitForExit() {
    // StopWith sends nothing for 0, so this waits for a server that is expected to end for another
    // reason.
    return StopWith(0);
}

ProcessResult EmulatorProcess::StopWith(int signal) {
    ProcessResult result;
    if (pid_ <= 0) {
        return result;
    }
    if (signal != 0) {
        ::kill(pid_, signal);
    }
    if (!WaitFor(pid_, 15, result.exitCode)) {
        // WaitFor left exitCode alone when the 15 seconds ran out; -1 tells this case from a real
        // exit code. The server is then killed and reaped, for up to 5 more seconds.
        result.exitCode = -1; // it did not end by itself
        ::kill(pid_, SIGKILL);
        int ignored = 0;
        WaitFor(pid_, 5, ignored);
    }
    pid_ = -1;
    // The process has ended, so its pipe is read to the end here, before the descriptor is closed;
    // the summary printed at shutdown is in this part.
    result.out = startOutput_ + ReadAll(outFd_);
    ::close(outFd_);
    outFd_ = -1;
    Cleanup();
    return result;
}

// Does not call Cleanup, so a test can watch whether the mount disappears without help; the
// destructor does the clearing later.
void EmulatorProcess::Kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int code = 0;
        WaitFor(pid_, 5, code);
        pid_ = -1;
        ::close(outFd_);
        outFd_ = -1;
    }
}

void EmulatorProcess::Cleanup() {
    // A server that died leaves its loop device bound to a dead file; its mount goes with it
    // (auto_unmount), but a lazy unmount costs nothing when it is already gone.
    if (!loop_.empty()) {
        // Takes the part after the last slash, so /dev/loop7 becomes loop7, the name used under
        // /sys/block.
        const std::string name = loop_.substr(loop_.rfind('/') + 1);
        // The device may be free or bound to someone else's file by now, so it is detached only if
        // its backing file is recognised as ours.
        std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
        std::string file;
        // A dead server's file shows as "/disk", a live one's under our mount.
        if (backing >> file && (file == (mount_ / "disk").string() || file == "/disk")) {
            const int fd = ::open(loop_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::ioctl(fd, LOOP_CLR_FD, 0);
                ::close(fd);
            }
        }
    }
    ::umount2(mount_.c_str(), MNT_DETACH);
}

void RemoveTestUser(const std::string& user) {
    (void)RunProgram({"/usr/bin/pkill", "-KILL", "-u", user});
    // userdel refuses while the user still has processes, and killed ones take a moment to vanish.
    // Only exit code 8 is retried, with pauses that add up to 50 × 100 ms = 5 s; any other result
    // ends the loop.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (RunProgram({"/usr/sbin/userdel", user}).exitCode != 8) { // 8: the user is logged in
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Finds accounts named with a prefix and a process number whose process no longer exists. With the
// prefix "t", "t4321" is listed once process 4321 is gone, while "t" and "t43x" are passed over.
std::vector<std::string> LeftTestUsers(const std::vector<std::string>& prefixes) {
    std::ifstream passwd("/etc/passwd");
    std::vector<std::string> left;
    for (std::string line; std::getline(passwd, line);) {
        const std::string name = line.substr(0, line.find(':'));
        for (const auto& prefix : prefixes) {
            // What passes has at least one character after the prefix, and digits only, so the
            // conversion below gets a number.
            if (!name.starts_with(prefix) || name.size() == prefix.size() ||
                name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
                continue;
            }
            const auto owner = static_cast<pid_t>(std::stol(name.substr(prefix.size())));
            // Signal 0 delivers nothing and only checks that the process exists. ESRCH alone means
            // it is gone; a refusal for lack of permission means it is alive under another user,
            // so that account is kept.
            if (owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) {
                left.push_back(name);
            }
        }
    }
    return left;
}

} // namespace vtx::test
