// The access grant's one privileged step: setfacl run through sudo, with the password on a pipe,
// bounded in time, and stopped with whatever it started.
#include "base/try.hpp"
#include "discovery/access_grant.hpp"

#include "base/files.hpp"
#include "base/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vtx {
namespace {

// Fixed places, never the caller's PATH: what runs as root must not depend on the environment.
constexpr std::array kSudo = {"/usr/bin/sudo", "/bin/sudo"};

// A started child in a process group of its own (so a stop reaches whatever it started), always
// waited for, and stopped when it is still running as its owner goes.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0 && !Poll()) {
            Stop();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // True once the child has ended; its status is then Status().
    bool Poll() {
        if (pid_ <= 0) {
            return true;
        }
        int raw = 0;
        const pid_t ended = RetryOnEintr([&] { return ::waitpid(pid_, &raw, WNOHANG); });
        if (ended == 0) {
            return false;
        }
        pid_ = -1;
        status_ = ended < 0 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }
    // SIGTERM to the group, SIGKILL a second later if it is still there; then reaped.
    void Stop() {
        if (pid_ <= 0) {
            return;
        }
        (void)::kill(-pid_, SIGTERM);
        for (int i = 0; i < 20 && !Poll(); ++i) {
            ::usleep(50'000);
        }
        if (pid_ > 0) {
            (void)::kill(-pid_, SIGKILL);
            (void)::kill(pid_, SIGKILL);
            int raw = 0;
            (void)RetryOnEintr([&] { return ::waitpid(pid_, &raw, 0); });
            pid_ = -1;
        }
    }
    [[nodiscard]] int Status() const { return status_; }

  private:
    pid_t pid_;
    int status_ = -1;
};

// What sudo prompts with: a text no message of sudo's contains, so the prompts can be counted and
// taken out of what reaches the user. No '%': sudo expands those.
constexpr std::string_view kPrompt = "[vtxflash grant password]";

size_t CountAndRemove(std::string& text, std::string_view what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
        ++count;
    }
    return count;
}

std::string LastLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    const size_t at = text.rfind('\n');
    return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

// Writes to a pipe whose reader may be gone without the process dying of SIGPIPE: the signal is
// blocked on this thread for the write and a pending one is taken back.
bool WriteWithoutPipeSignal(int fd, std::string_view bytes) {
    sigset_t pipeSignal;
    sigset_t before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    bool written = true;
    while (!bytes.empty()) {
        const ssize_t n = RetryOnEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n <= 0) {
            written = false;
            break;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (!written) {
        const timespec none{};
        (void)sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

} // namespace

GrantOutcome AccessGrant::RunSetfacl(const std::vector<std::string>& setfaclArgs, bool honourStop) {
    using Kind = GrantOutcome::Kind;
    const char* sudo = nullptr;
    for (const char* candidate : kSudo) {
        if (::access(candidate, X_OK) == 0) {
            sudo = candidate;
            break;
        }
    }
    if (!program_.empty()) {
        sudo = ::access(program_.c_str(), X_OK) == 0 ? program_.c_str() : nullptr;
    }
    if (sudo == nullptr) {
        return {Kind::NoSudo, -1,
                "sudo is not installed (looked for /usr/bin/sudo and /bin/sudo); install it, or "
                "run as root"};
    }
    const auto failed = [](const char* what) {
        return GrantOutcome{Kind::Failed, -1,
                            std::string("sudo could not be started: ") + what + ": " +
                                std::strerror(errno)};
    };
    int in[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return failed("pipe");
    }
    UniqueFd readEnd(in[0]);
    UniqueFd writeEnd(in[1]);
    int err[2] = {-1, -1};
    if (::pipe2(err, O_CLOEXEC) != 0) {
        return failed("pipe");
    }
    UniqueFd errRead(err[0]);
    UniqueFd errWrite(err[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with no signal blocked and the ending signals at their defaults, whatever
    // this process blocks to read them from a descriptor (the window does): a stop must reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGPIPE}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    std::vector<std::string> args{sudo, "-S", "-k", "-p", std::string(kPrompt), "setfacl"};
    args.insert(args.end(), setfaclArgs.begin(), setfaclArgs.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, sudo, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        errno = spawned;
        return failed(sudo);
    }
    Child child(pid);
    readEnd.Reset();
    errWrite.Reset();
    // The password goes only through the pipe; a sudo that needs none may have gone already.
    (void)(WriteWithoutPipeSignal(writeEnd.Get(), password_.View()) &&
           WriteWithoutPipeSignal(writeEnd.Get(), "\n"));
    writeEnd.Reset();

    // Collects what sudo prints until it ends, the time is up or a stop is asked for. A child
    // of sudo's may keep the pipe open after sudo ended: the end of sudo counts, not the pipe's.
    std::string printed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
    Kind ended = Kind::Granted;
    bool open = true;
    const auto drain = [&] {
        char buffer[1024];
        ssize_t n = 0;
        while (open && (n = RetryOnEintr(
                            [&] { return ::read(errRead.Get(), buffer, sizeof buffer); })) > 0) {
            if (printed.size() < 64 * 1024) {
                printed.append(buffer, static_cast<size_t>(n));
            }
        }
        open = open && n != 0;
    };
    (void)::fcntl(errRead.Get(), F_SETFL, O_NONBLOCK);
    while (!child.Poll()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ended = Kind::TimedOut;
            break;
        }
        std::array<pollfd, 2> fds{
            {{open ? errRead.Get() : -1, POLLIN, 0}, {honourStop ? stopFd_ : -1, POLLIN, 0}}};
        const int wait = static_cast<int>(std::min<long>(left.count(), 100));
        (void)RetryOnEintr([&] { return ::poll(fds.data(), fds.size(), wait); });
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            ended = Kind::Stopped;
            break;
        }
        if (fds[0].revents != 0) {
            drain();
        }
    }
    if (ended != Kind::Granted) {
        child.Stop();
    }
    drain();
    const size_t prompts = CountAndRemove(printed, kPrompt);
    if (!printed.empty()) {
        (void)WriteAll(STDERR_FILENO,
                       std::span(reinterpret_cast<const uint8_t*>(printed.data()), printed.size()));
    }
    const int status = child.Status();
    if (ended == Kind::TimedOut) {
        return {ended, -1,
                "sudo did not end within " + std::to_string(timeoutSeconds_) +
                    " s and was stopped; check that sudo can run setfacl without a terminal"};
    }
    if (ended == Kind::Stopped) {
        return {ended, -1, "stopped while sudo was running"};
    }
    if (status == 0) {
        return {Kind::Granted, 0, ""};
    }
    // One line, one prompt answered: a second prompt can only follow a password it refused.
    if (prompts >= 2) {
        refused_ = true;
        return {Kind::Refused, status,
                "sudo refused the password; log in again with the right one (no further disk is "
                "granted with this one)"};
    }
    const std::string said = EscapeControls(LastLine(printed));
    return {Kind::Failed, status,
            "sudo ended with status " + std::to_string(status) + (said.empty() ? "" : ": " + said) +
                "; check that this user may run setfacl "
                "through sudo"};
}

} // namespace vtx
