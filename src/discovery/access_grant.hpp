// The access grant: read access to a disk's node for the user who runs the tool, through sudo
// and setfacl, with the password handed over a pipe and kept in locked memory meanwhile.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace vtx {

// A page of memory that is locked (never swapped), left out of core dumps, and wiped when its
// contents are replaced and when it goes.
class SecretBuffer {
  public:
    SecretBuffer();
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    // False when the page could not be had; a secret is then never stored.
    [[nodiscard]] bool Usable() const { return page_ != nullptr; }
    [[nodiscard]] size_t Capacity() const { return Usable() ? size_ : 0; }
    void Assign(std::string_view secret); // at most Capacity() bytes; wipes what was there
    void Wipe();
    [[nodiscard]] std::string_view View() const {
        return {static_cast<const char*>(page_), length_};
    }

  private:
    void* page_ = nullptr;
    size_t size_ = 0;
    size_t length_ = 0;
};

// What one grant came to. A grant that did not happen leaves the node unreadable, so the
// identification that follows fails; this says why, for the shells to show.
struct GrantOutcome {
    enum class Kind {
        NotNeeded,     // the process may open disks itself
        Granted,       // sudo ran setfacl and both ended with 0
        Refused,       // sudo refused the password
        RefusedBefore, // not tried: sudo refused this password earlier
        NoSudo,        // no sudo to run
        Failed,        // sudo or setfacl ended with another status, or sudo could not be started
        TimedOut,      // sudo did not end in time and was stopped
        Stopped,       // a stop was asked for while sudo ran; it was stopped
    };
    Kind kind = Kind::NotNeeded;
    int status = -1;    // sudo's exit status when it ended by itself
    std::string reason; // one line: what went wrong and what to do; empty when it went well

    [[nodiscard]] bool Ok() const { return kind == Kind::NotNeeded || kind == Kind::Granted; }
};

// The token of a kind for machine output: "not-needed", "granted", "refused", ...
[[nodiscard]] const char* GrantToken(GrantOutcome::Kind kind);

class AccessGrant {
  public:
    static constexpr size_t kLongestPassword = 39;
    static constexpr int kDefaultTimeoutSeconds = 30;

    // uid: the user who gets read access; by default the real user of the process.
    explicit AccessGrant(uid_t uid = ::getuid());
    // Takes back every entry this grant added (RevokeAll).
    ~AccessGrant();
    AccessGrant(const AccessGrant&) = delete;
    AccessGrant& operator=(const AccessGrant&) = delete;

    // True when the process cannot open disks by itself (it does not run as root).
    [[nodiscard]] static bool Needed();

    // Stores the password for later grants, wiping the one before; a password sudo refused is
    // tried again only after this. A password of 40 bytes or more is refused and the one before
    // is kept. Then takes off the entries that logins which ended without taking them back
    // (a crash, a kill) recorded, where they are still there.
    [[nodiscard]] std::expected<void, Error> SetPassword(std::string_view password);

    // Disks are opened through udisks2 (polkit decides) instead: no password is taken, Grant runs
    // nothing and nothing is recorded. The sudo route stays for a grant made without this.
    void UseUdisks() { udisks_ = true; }
    void UseSudo() { udisks_ = false; }
    [[nodiscard]] bool ViaUdisks() const { return udisks_; }

    // How long a grant waits for sudo before stopping it (at least 1 s).
    void SetTimeout(int seconds);
    // Runs program in place of sudo, with the same arguments, even when the process could open
    // disks itself: for tests, which must never run the machine's sudo. Empty: sudo.
    void SetProgram(std::string program) { program_ = std::move(program); }
    // A descriptor that becomes readable when the caller wants to stop (a signalfd, a pipe):
    // a grant that is waiting for sudo then stops it at once. -1 for none. Not owned.
    void SetStopDescriptor(int fd) { stopFd_ = fd; }

    // Runs `sudo -S -k -p PROMPT setfacl -m u:<uid>:r <node>` without a shell, in a process group
    // of its own, writes the password and a line end to its standard input, closes it and waits,
    // at most the timeout and never past a stop. What sudo prints reaches the process's standard
    // error, its password prompts left out. A second prompt means the password was refused:
    // later grants then run nothing until SetPassword. Nothing runs when no grant is needed.
    // The entry is recorded as this grant's (in memory and in the user's runtime directory,
    // $XDG_RUNTIME_DIR/vtxflash/grants-PID) unless the user had one of their own on the node
    // before: only entries this grant added are ever taken back.
    GrantOutcome Grant(const std::string& node);

    // Takes the user's entry off node (`setfacl -x`, through sudo with the stored password, not
    // stopped by the stop descriptor), when this grant added it and the node still carries it.
    // A disk that proved to be no bridge, a bridge that left.
    void Revoke(const std::string& node);
    // Every entry this grant added: the window closes, the watch ends.
    void RevokeAll();
    // The nodes this grant added an entry to and has not taken back.
    [[nodiscard]] const std::set<std::string>& Added() const { return added_; }

  private:
    GrantOutcome RunSetfacl(const std::vector<std::string>& setfaclArgs, bool honourStop);
    // `setfacl -x` of the user's entry, where the node still carries one.
    void TakeOff(const std::string& node);
    void SaveRecord();
    void SweepEndedLogins();
    static std::filesystem::path RecordDirectory();

    uid_t uid_;
    SecretBuffer password_;
    bool refused_ = false;
    bool udisks_ = false;
    int timeoutSeconds_ = kDefaultTimeoutSeconds;
    int stopFd_ = -1;
    std::string program_;
    std::set<std::string> added_;
    std::filesystem::path recordPath_;
};

} // namespace vtx
