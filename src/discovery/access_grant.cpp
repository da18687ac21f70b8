// The access grant through sudo and setfacl.
#include "discovery/access_grant.hpp"
#include "base/try.hpp"

#include "base/unique_fd.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vtx {
namespace {

// Fixed places, never the caller's PATH: what runs as root must not depend on the environment.
constexpr std::array kSudo = {"/usr/bin/sudo", "/bin/sudo"};

// A started child that is always waited for, so none is left behind as a zombie.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() { (void)Wait(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int Wait() {
        if (pid_ <= 0) {
            return status_;
        }
        int raw = 0;
        (void)RetryOnEintr([&] { return ::waitpid(pid_, &raw, 0); });
        pid_ = -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }

  private:
    pid_t pid_;
    int status_ = -1;
};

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
    return {};
}

int AccessGrant::Grant(const std::string& node) {
    if (!Needed()) {
        return 0;
    }
    const char* sudo = nullptr;
    for (const char* candidate : kSudo) {
        if (::access(candidate, X_OK) == 0) {
            sudo = candidate;
            break;
        }
    }
    if (sudo == nullptr) {
        return -1;
    }
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.Get(), STDIN_FILENO);
    const std::string entry = "u:" + std::to_string(uid_) + ":r";
    std::vector<std::string> args{sudo, "-S", "-k", "-p", "", "setfacl", "-m", entry, node};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, sudo, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    Child child(pid);
    readEnd.Reset();
    // The password goes only through the pipe; a sudo that needs none may have gone already.
    (void)(WriteWithoutPipeSignal(writeEnd.Get(), password_.View()) &&
           WriteWithoutPipeSignal(writeEnd.Get(), "\n"));
    writeEnd.Reset();
    return child.Wait();
}

} // namespace vtx
