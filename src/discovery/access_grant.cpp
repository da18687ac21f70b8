// The access grant: the password, the grants a login made and their record, taken back when the
// login ends or by the next one.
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

} // namespace vtx
