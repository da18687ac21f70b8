// What the access-grant tests share: the test users they make and remove, and the sweep of what
// a killed test left.
#pragma once

#include "emulator_process.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vtx::grant_test {

using test::EmulatorProcess;
using test::ProcessResult;
using test::RunProgram;

inline constexpr const char* kSudoersPrefix = "/etc/sudoers.d/vtxflash-test-";
inline constexpr const char* kPolkitRulePrefix = "/etc/polkit-1/rules.d/49-vtxflash-test-";

// Ends every process of user, then removes the user.
// Users, sudoers drop-ins and processes that an earlier grant test could not remove (it was
// killed at a time limit): they carry the pid of the test process that made them, and are
// removed once that process is gone. Those of a run going on beside this one are left alone.
inline void SweepLeftovers() {
    for (const auto& user : test::LeftTestUsers({"vtxgrant", "vtxother"})) {
        const std::string pid = user.substr(user.find_first_of("0123456789"));
        std::filesystem::remove(kSudoersPrefix + pid);
        std::filesystem::remove(kPolkitRulePrefix + pid + ".rules");
        test::RemoveTestUser(user);
    }
}

// Two unprivileged users made for the grant test and removed after it, whatever happens to the
// test: the first may run setfacl through sudo with its password, the second may not.
class GrantUsers {
  public:
    GrantUsers() {
        SweepLeftovers();
        std::random_device random;
        suffix_ = std::to_string(::getpid());
        password_ = "Pw-" + std::to_string(random()) + "-grant";
        for (const auto& user : {Granted(), Other()}) {
            const auto added =
                RunProgram({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", user});
            EXPECT_EQ(added.exitCode, 0) << added.err;
        }
        const auto set = RunProgram({"/usr/sbin/chpasswd"}, Granted() + ":" + password_ + "\n");
        EXPECT_EQ(set.exitCode, 0) << set.err;
        sudoers_ = kSudoersPrefix + suffix_;
        std::ofstream(sudoers_) << Granted() << " ALL=(root) /usr/bin/setfacl\n";
        std::filesystem::permissions(sudoers_, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::group_read);
    }
    ~GrantUsers() {
        std::error_code ignored;
        std::filesystem::remove(sudoers_, ignored);
        // A watch grants every disk that arrives while it runs, other tests' loop devices too;
        // a grant left on a node would let the next user with the same uid read it.
        for (const auto& entry : std::filesystem::directory_iterator("/dev", ignored)) {
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
                continue;
            }
            for (const auto& user : {Granted(), Other()}) {
                // Only a node that carries the user's entry is touched; where it is the only
                // named entry, the ACL goes back to none (no mask is left).
                const std::string acl = RunProgram({"/usr/bin/getfacl", "--omit-header",
                                                    "--numeric", entry.path().string()})
                                            .out;
                const std::string mine = "user:" + std::to_string(Uid(user)) + ":";
                if (acl.find(mine) == std::string::npos) {
                    continue;
                }
                size_t named = 0;
                for (size_t at = 0; (at = acl.find("user:", at)) != std::string::npos; ++at) {
                    named += acl.compare(at, 6, "user::") != 0 ? 1 : 0;
                }
                for (size_t at = 0; (at = acl.find("group:", at)) != std::string::npos; ++at) {
                    named += acl.compare(at, 7, "group::") != 0 ? 1 : 0;
                }
                (void)RunProgram(
                    named == 1
                        ? std::vector<std::string>{"/usr/bin/setfacl", "-b", entry.path().string()}
                        : std::vector<std::string>{"/usr/bin/setfacl", "-x",
                                                   "u:" + std::to_string(Uid(user)),
                                                   entry.path().string()});
            }
        }
        for (const auto& user : {Granted(), Other()}) {
            test::RemoveTestUser(user);
        }
    }
    GrantUsers(const GrantUsers&) = delete;
    GrantUsers& operator=(const GrantUsers&) = delete;

    [[nodiscard]] std::string Granted() const { return "vtxgrant" + suffix_; }
    [[nodiscard]] std::string Other() const { return "vtxother" + suffix_; }
    [[nodiscard]] const std::string& Password() const { return password_; }
    static uid_t Uid(const std::string& user) {
        const passwd* entry = ::getpwnam(user.c_str());
        return entry != nullptr ? entry->pw_uid : 0;
    }
    // The command line that runs argv as user, without any group, and without the state
    // directory of the caller's environment (the user keeps their own).
    static std::vector<std::string> As(const std::string& user, std::vector<std::string> argv) {
        const std::string uid = std::to_string(Uid(user));
        std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid,
                                         "--clear-groups",   "/usr/bin/env",   "-u",
                                         "XDG_STATE_HOME"};
        command.insert(command.end(), argv.begin(), argv.end());
        return command;
    }

  private:
    std::string suffix_;
    std::string password_;
    std::string sudoers_;
};

// Whether any process shows text in its argument list or environment.
inline bool AnyProcessShows(const std::string& text) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        for (const char* file : {"cmdline", "environ"}) {
            // Read with plain calls: a process may end while it is read (ESRCH), which the
            // stream library reports by throwing.
            const int fd = ::open((entry.path() / file).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::string contents;
            char chunk[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
                contents.append(chunk, static_cast<size_t>(n));
            }
            ::close(fd);
            if (contents.find(text) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

} // namespace vtx::grant_test
