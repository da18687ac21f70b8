// The access grant through sudo and setfacl.
#include "discovery/access_grant.hpp"
#include "base/try.hpp"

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

// Whether the node's access ACL has an entry of its own for uid (read straight from the
// extended attribute: version 2, then entries of tag, permissions and id, little-endian).
// The named entries (a user's or a group's) of the node's access ACL, as the kernel keeps them:
// tag and id of each.
std::vector<std::pair<uint16_t, uint32_t>> NamedEntries(const std::string& node) {
    std::vector<std::pair<uint16_t, uint32_t>> named;
    std::array<uint8_t, 4 + 8 * 64> acl{};
    const ssize_t n = ::getxattr(node.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    if (n < 4) {
        return named;
    }
    constexpr uint16_t kUserTag = 0x02;
    constexpr uint16_t kGroupTag = 0x08;
    for (size_t at = 4; at + 8 <= static_cast<size_t>(n); at += 8) {
        const auto tag = static_cast<uint16_t>(acl[at] | (acl[at + 1] << 8));
        const uint32_t id =
            static_cast<uint32_t>(acl[at + 4]) | (static_cast<uint32_t>(acl[at + 5]) << 8) |
            (static_cast<uint32_t>(acl[at + 6]) << 16) | (static_cast<uint32_t>(acl[at + 7]) << 24);
        if (tag == kUserTag || tag == kGroupTag) {
            named.emplace_back(tag, id);
        }
    }
    return named;
}

bool HasUserEntry(const std::string& node, uid_t uid) {
    constexpr uint16_t kUserTag = 0x02;
    const auto named = NamedEntries(node);
    return std::ranges::find(named, std::pair<uint16_t, uint32_t>{kUserTag, uid}) != named.end();
}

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

SecretBuffer::SecretBuffer() {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    size_ = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
    void* page = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return;
    }
    // Locking can be refused (RLIMIT_MEMLOCK); the page is still kept out of core dumps and
    // wiped, which is what matters most.
    (void)::mlock(page, size_);
    (void)::madvise(page, size_, MADV_DONTDUMP);
    page_ = page;
}

SecretBuffer::~SecretBuffer() {
    if (page_ != nullptr) {
        Wipe();
        ::munlock(page_, size_);
        ::munmap(page_, size_);
    }
}

void SecretBuffer::Wipe() {
    if (page_ != nullptr) {
        ::explicit_bzero(page_, size_);
    }
    length_ = 0;
}

void SecretBuffer::Assign(std::string_view secret) {
    Wipe();
    if (page_ == nullptr || secret.size() > size_) {
        return;
    }
    std::memcpy(page_, secret.data(), secret.size());
    length_ = secret.size();
}

AccessGrant::AccessGrant(uid_t uid) : uid_(uid) {}

bool AccessGrant::Needed() {
    return ::geteuid() != 0;
}

std::expected<void, Error> AccessGrant::SetPassword(std::string_view password) {
    if (password.size() > kLongestPassword) {
        return std::unexpected(Error{ErrorKind::Usage, 0,
                                     "the password is longer than " +
                                         std::to_string(kLongestPassword) +
                                         " bytes; it was not taken and no watch was started"});
    }
    if (!password_.Usable()) {
        return std::unexpected(Error{ErrorKind::Internal, ENOMEM,
                                     "no memory to keep the password in; no watch was started"});
    }
    password_.Assign(password);
    refused_ = false;
    if ((Needed() || !program_.empty()) && !udisks_) {
        SweepEndedLogins();
    }
    return {};
}

void AccessGrant::SetTimeout(int seconds) {
    timeoutSeconds_ = std::max(seconds, 1);
}

const char* GrantToken(GrantOutcome::Kind kind) {
    switch (kind) {
    case GrantOutcome::Kind::NotNeeded:
        return "not-needed";
    case GrantOutcome::Kind::Granted:
        return "granted";
    case GrantOutcome::Kind::Refused:
        return "refused";
    case GrantOutcome::Kind::RefusedBefore:
        return "refused-before";
    case GrantOutcome::Kind::NoSudo:
        return "no-sudo";
    case GrantOutcome::Kind::Failed:
        return "failed";
    case GrantOutcome::Kind::TimedOut:
        return "timed-out";
    case GrantOutcome::Kind::Stopped:
        return "stopped";
    }
    return "failed";
}

GrantOutcome AccessGrant::Grant(const std::string& node) {
    using Kind = GrantOutcome::Kind;
    if ((!Needed() && program_.empty()) || udisks_) {
        return {};
    }
    if (refused_) {
        return {Kind::RefusedBefore, -1,
                "not tried: sudo refused this password before; log in again with the right one"};
    }
    // An entry the user had before this login is not this login's to take back.
    const bool had = HasUserEntry(node, uid_);
    GrantOutcome outcome = RunSetfacl({"-m", "u:" + std::to_string(uid_) + ":r", node}, true);
    if (outcome.kind == Kind::Granted && !had && !added_.contains(node)) {
        added_.insert(node);
        SaveRecord();
    }
    return outcome;
}

void AccessGrant::Revoke(const std::string& node) {
    if (!added_.contains(node)) {
        return;
    }
    added_.erase(node);
    SaveRecord();
    TakeOff(node);
}

void AccessGrant::TakeOff(const std::string& node) {
    // A node that is gone took its entry with it.
    if (::access(node.c_str(), F_OK) != 0 || !HasUserEntry(node, uid_)) {
        return;
    }
    // Adding a named entry made the ACL's mask too; taking the entry off with -x would leave that
    // mask behind. When the user's entry is the node's only named one, the ACL is left as it was
    // before any grant: no extended entry at all.
    const bool onlyOurs = NamedEntries(node).size() == 1;
    (void)RunSetfacl(onlyOurs ? std::vector<std::string>{"-b", node}
                              : std::vector<std::string>{"-x", "u:" + std::to_string(uid_), node},
                     false);
}

void AccessGrant::RevokeAll() {
    const std::set<std::string> nodes = added_;
    for (const auto& node : nodes) {
        Revoke(node);
    }
}

AccessGrant::~AccessGrant() {
    RevokeAll();
    if (!recordPath_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(recordPath_, ignored);
    }
}

std::filesystem::path AccessGrant::RecordDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') {
        return {};
    }
    return std::filesystem::path(runtime) / "vtxflash";
}

// One file per process: grants-<pid>, a node per line, rewritten on every change.
void AccessGrant::SaveRecord() {
    if (recordPath_.empty()) {
        const auto directory = RecordDirectory();
        if (directory.empty()) {
            return;
        }
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        ::chmod(directory.c_str(), 0700);
        recordPath_ = directory / ("grants-" + std::to_string(::getpid()));
    }
    if (added_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(recordPath_, ignored);
        return;
    }
    std::string text;
    for (const auto& node : added_) {
        text += node + "\n";
    }
    const std::string temporary = recordPath_.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, recordPath_, ignored);
}

// The records of logins that ended without taking their grants back (a crash, a kill): each
// entry that is still there is taken off, with this login's password. Records of processes that
// still run are theirs.
void AccessGrant::SweepEndedLogins() {
    const auto directory = RecordDirectory();
    std::error_code error;
    if (directory.empty() || !std::filesystem::is_directory(directory, error)) {
        return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("grants-") ||
            name.find_first_not_of("0123456789", 7) != std::string::npos || name.size() == 7) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(name.substr(7)));
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) {
            continue;
        }
        std::ifstream in(entry.path());
        for (std::string node; std::getline(in, node);) {
            if (node.starts_with("/dev/") && !added_.contains(node)) {
                TakeOff(node);
            }
        }
        std::filesystem::remove(entry.path(), error);
    }
}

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
