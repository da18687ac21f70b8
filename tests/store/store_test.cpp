// The history database: several processes writing at once lose nothing, a file that is not a
// history is refused and left as it is, a lock held a moment is waited for, the files have the
// rights asked for and another user can read the world-readable one.
#include "store/history_store.hpp"
#include "store/store_detail.hpp"
#include "store_support.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

using store_test::Record;
using test::TempDir;

// Runs body in a child process; its exit code.
template <class Body> int InChild(Body&& body) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it runs neither the parent's destructors nor the rest of
    // the test program.
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as 128, apart from the small
    // codes the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string Bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(HistoryStore, ProcessesWritingAtOnceLoseNothing) {
    TempDir dir;
    const auto path = dir / "history.db";
    constexpr int kWriters = 4;
    constexpr int kEach = 40;
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Each child opens its own store after the fork, since an SQLite connection must not
            // be carried across one. The file does not exist yet, so the writers may also compete
            // to create it.
            auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
            if (!store) {
                std::fprintf(stderr, "%s\n", store.error().message.c_str());
                ::_exit(2);
            }
            for (int i = 0; i < kEach; ++i) {
                // The writer number keeps ids apart between processes: 0-0 up to 3-39.
                const std::string id = std::to_string(writer) + "-" + std::to_string(i);
                // Three separate calls for each record give 4 * 40 * 3 = 480 writes that can
                // interleave. Any error ends the child with code 3, so a write refused because of
                // a lock fails the test.
                if (!store->Insert(Record(id)) || !store->Mark(id, 0, false) ||
                    !store->Finish(id, RecordEnd{.result = "success", .open = false},
                                   ChainEnd::Keep)) {
                    std::fprintf(stderr, "write %s failed\n", id.c_str());
                    ::_exit(3);
                }
            }
            ::_exit(0);
        }
        // Waiting starts after the last fork; waiting inside this loop would run the writers one
        // after another.
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
    auto store = HistoryStore::Open(path, StoreAccess::ReadOnly, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    const auto all = store->List({});
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), size_t{kWriters * kEach});
    EXPECT_TRUE(std::ranges::all_of(*all, [](const UpdateRecord& r) {
        // The result and the closed state come from Finish and the reached value from Mark, so an
        // update lost from either call shows here even when the count is right.
        return r.result == "success" && !r.open && r.reached == 0;
    }));
    EXPECT_TRUE(store->OpenHeads()->empty());
}

// Heads of open chains, a chain closed by an end that left the flash whole (kept with its digests
// dropped, or removed from the machine record), forgetting, and the filters of a listing.
TEST(HistoryStore, ChainsHeadsAndFilters) {
    for (const ChainEnd chain : {ChainEnd::Keep, ChainEnd::Remove}) {
        SCOPED_TRACE(chain == ChainEnd::Keep ? "keep" : "remove");
        TempDir dir;
        auto store =
            HistoryStore::Open(dir / "h.db", StoreAccess::ReadWrite, StoreVisibility::Private);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        auto first = Record("a");
        first.backupChunks = {0x00112233};
        ASSERT_TRUE(store->Insert(first));
        ASSERT_TRUE(store->Finish("a", {.result = "failed", .open = true}, chain));
        ASSERT_TRUE(store->Insert(Record("b", "a")));
        auto other = Record("c");
        other.tags.serial = "SER-C";
        other.device = "/dev/sdy";
        other.tableCrc32 = 0x12345678;
        ASSERT_TRUE(store->Insert(other));
        auto heads = store->OpenHeads().value();
        ASSERT_EQ(heads.size(), 2U);
        EXPECT_EQ(heads[0].record.id, "c") << "newest first";
        EXPECT_EQ(heads[1].record.id, "b") << "a is followed by b";

        ASSERT_TRUE(store->Finish("b", {.result = "success", .open = false}, chain));
        heads = store->OpenHeads().value();
        ASSERT_EQ(heads.size(), 1U);
        EXPECT_EQ(heads[0].record.id, "c");
        const auto a = store->ById("a").value();
        if (chain == ChainEnd::Keep) {
            ASSERT_TRUE(a.has_value());
            EXPECT_TRUE(a->backupChunks.empty()) << "digests go once the flash is whole";
            EXPECT_FALSE(a->open) << "the record b finished is closed with it";
        } else {
            EXPECT_FALSE(a.has_value()) << "the machine record keeps only what is open";
            EXPECT_FALSE(store->ById("b").value().has_value());
        }

        EXPECT_EQ(store->List({.bridge = "SER-C"}).value().size(), 1U);
        EXPECT_EQ(store->List({.bridge = "0bad"}).value().size(), chain == ChainEnd::Keep ? 2U : 0U)
            << "c has another table";
        EXPECT_EQ(store->List({.node = "/dev/sdy"}).value().size(), 1U);
        EXPECT_EQ(store->List({.result = "open"}).value().size(), 1U)
            << "only c is still unfinished";
        EXPECT_EQ(store->List({.since = "2027-01-01T00:00:00Z"}).value().size(), 0U);
        EXPECT_EQ(store->List({.limit = 1}).value().size(), 1U);
        // A value with SQL in it is a value.
        EXPECT_EQ(store->List({.node = "x' OR '1'='1"}).value().size(), 0U);

        EXPECT_TRUE(store->Forget("c").value());
        EXPECT_FALSE(store->Forget("nope").value());
        EXPECT_TRUE(store->OpenHeads()->empty());
        EXPECT_FALSE(store->ById("c").value()->forgotten.empty());
    }
}

// A chain whose records go back to each other (a damaged or hand-edited file) is closed all the
// same, and the end returns.
TEST(HistoryStore, AChainThatLoopsIsClosedAndTheEndReturns) {
    TempDir dir;
    auto store = HistoryStore::Open(dir / "h.db", StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    ASSERT_TRUE(store->Insert(Record("x", "z")));
    ASSERT_TRUE(store->Insert(Record("y", "x")));
    ASSERT_TRUE(store->Insert(Record("z", "y")));
    ASSERT_TRUE(store->Insert(Record("other")));
    ASSERT_TRUE(store->Finish("z", {.result = "success", .open = false}, ChainEnd::Keep));
    for (const char* id : {"x", "y", "z"}) {
        EXPECT_FALSE(store->ById(id).value()->open) << id;
    }
    EXPECT_TRUE(store->ById("other").value()->open) << "another chain stays open";
}

// Nothing that is not a history database is opened, written or replaced: the message says what
// is wrong and what to do.
TEST(HistoryStore, WhatIsNotAHistoryIsRefusedAndLeftAsItIs) {
    TempDir dir;
    const auto target = dir / "elsewhere.db";
    // The link case points here, so following the link for writing would change this text.
    std::ofstream(target) << "someone else's file";
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        const char* says;
    };
    const Case cases[] = {
        {"a symbolic link", [&](const auto& p) { std::filesystem::create_symlink(target, p); },
         "symbolic link"},
        {"a directory", [](const auto& p) { std::filesystem::create_directory(p); },
         "not a regular file"},
        {"a damaged file", [](const auto& p) { std::ofstream(p) << std::string(4096, 'x'); },
         "damaged or not a history database"},
        {"another program's database",
         [](const auto& p) {
             // A sound SQLite file with a foreign table, so it must be refused for its content and
             // not as damaged.
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "not a history one"},
        {"a newer schema",
         [](const auto& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             // The table name fits a history here, which leaves the schema number as the reason to
             // refuse.
             sqlite3_exec(db, "CREATE TABLE records (x); PRAGMA user_version=99", nullptr, nullptr,
                          nullptr);
             sqlite3_close(db);
         },
         "newer vtxflash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / (std::string("case-") + c.what);
        c.make(path);
        // is_regular_file follows links, so for the link this reads the target's bytes; for the
        // directory it stays empty.
        const std::string before = std::filesystem::is_regular_file(path) ? Bytes(path) : "";
        // Both ways of opening run on the same file, and the comparison below covers the two
        // together.
        for (const auto access : {StoreAccess::ReadWrite, StoreAccess::ReadOnly}) {
            auto store = HistoryStore::Open(path, access, StoreVisibility::Private);
            ASSERT_FALSE(store.has_value());
            EXPECT_NE(store.error().message.find(c.says), std::string::npos)
                << store.error().message;
            EXPECT_NE(store.error().message.find(path.string()), std::string::npos);
        }
        // The link is left out here because its target is compared once after the loop.
        if (std::filesystem::is_regular_file(path) && !std::filesystem::is_symlink(path)) {
            EXPECT_TRUE(Bytes(path) == before) << "left as it was";
        }
    }
    EXPECT_EQ(Bytes(target), "someone else's file");
}

// Another process's transaction held a moment: the write waits for it and then goes in.
TEST(HistoryStore, AWriteWaitsForAnotherProcessesTransaction) {
    TempDir dir;
    const auto path = dir / "h.db";
    // Creates the database first. The temporary store is destroyed within this statement, so no
    // open connection passes into the child.
    ASSERT_TRUE(HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // IMMEDIATE takes the write lock now; a plain BEGIN would wait until the first write and
        // hold nothing.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        (void)!::write(ready[1], "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the holder has its transaction. Without this the insert could get in first and
    // the test would show nothing about waiting.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Opening falls within the 1.5 seconds the lock is held, so it has to cope with the lock as
    // well as the insert.
    auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    const auto inserted = store->Insert(Record("waited"));
    EXPECT_TRUE(inserted.has_value()) << inserted.error().message;
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(store->ById("waited").value().has_value());
}

// One snapshot at a time, from its copy to its rename, so that a copy taken earlier never
// replaces a later one: a snapshot waits for the one being written, and copies what is open
// when it goes on.
TEST(HistoryStore, ASnapshotWaitsForTheOneBeingWrittenAndCopiesWhatIsThenOpen) {
    TempDir dir;
    const auto path = dir / "machine.db";
    const auto snapshot = dir / "machine-open.db";
    auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    ASSERT_TRUE(store->Insert(Record("first")));
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0); // as another root process writing its snapshot
    std::expected<void, Error> written;
    std::thread writer([&] { written = store->SnapshotTo(snapshot); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(snapshot)) << "it waits for the one being written";
    // Nothing between the writer's start and its join may leave the test early.
    if (auto other = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private)) {
        EXPECT_TRUE(other->Insert(Record("second")));
    } else {
        ADD_FAILURE() << other.error().message;
    }
    ::close(held);
    writer.join();
    ASSERT_TRUE(written.has_value()) << written.error().message;
    auto read = HistoryStore::Open(snapshot, StoreAccess::Snapshot, StoreVisibility::Private);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->OpenHeads().value().size(), 2U) << "copied once the other was done";
}

// Every history is its owner's alone (an older world-readable one is made private when its
// owner opens it); another user reads only the snapshot of its open records, which holds no
// closed record and no marks, takes no lock and makes nothing beside it.
TEST(HistoryStore, RightsOfTheFilesAndTheSnapshotAnotherUserReads) {
    TempDir dir;
    const auto path = dir / "machine.db";
    const auto snapshot = dir / "machine-open.db";
    const mode_t mask = ::umask(0);
    {
        auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
        ::umask(mask);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        auto marked = Record("open");
        marked.marked = true;
        marked.planned = {0x1000, 0x2000};
        ASSERT_TRUE(store->Insert(marked));
        ASSERT_TRUE(store->Mark("open", 1, false));
        ASSERT_TRUE(store->Insert(Record("closed")));
        ASSERT_TRUE(store->Forget("closed").value());
        const auto written = store->SnapshotTo(snapshot);
        ASSERT_TRUE(written.has_value()) << written.error().message;
    }
    for (const auto& [file, mode] : {std::pair{path.string(), 0600},
                                     {path.string() + "-wal", 0600},
                                     {path.string() + "-shm", 0600},
                                     {snapshot.string(), 0644}}) {
        SCOPED_TRACE(file);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, static_cast<mode_t>(mode));
    }
    {
        auto read = HistoryStore::Open(snapshot, StoreAccess::Snapshot, StoreVisibility::Private);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        const auto heads = read->OpenHeads().value();
        ASSERT_EQ(heads.size(), 1U) << "the closed record is left out";
        EXPECT_EQ(heads[0].record.id, "open");
        EXPECT_FALSE(heads[0].record.marked) << "a snapshot's marks would be stale after a sector";
        EXPECT_TRUE(read->ById("open").value().has_value());
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(std::filesystem::exists(snapshot.string() + suffix)) << suffix;
    }
    // A history an earlier version left readable by all is made its owner's at the next open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ::chmod((path.string() + suffix).c_str(), 0644);
    }
    ASSERT_TRUE(HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat info {};
        ASSERT_EQ(::stat((path.string() + suffix).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600U) << suffix;
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "reading as another user needs root to become one";
    }
    ::chmod(dir.Root().c_str(), 0755);
    const auto asNobody = [&](const std::filesystem::path& file, StoreAccess access) {
        return InChild([&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                return 10;
            }
            auto store = HistoryStore::Open(file, access, StoreVisibility::Private);
            if (!store) {
                std::fprintf(stderr, "%s\n", store.error().message.c_str());
                return 11;
            }
            const auto heads = store->OpenHeads();
            return heads && heads->size() == 1 ? 0 : 12;
        });
    };
    EXPECT_EQ(asNobody(snapshot, StoreAccess::Snapshot), 0) << "another user reads the snapshot";
    EXPECT_EQ(asNobody(path, StoreAccess::ReadOnly), 11) << "and never the database itself";
}

// Pruning forgets closed records started before the cut, and nothing an open chain still goes
// back to: an unfinished update's records, however old, and the records they went on from.
TEST(HistoryStore, PruneKeepsWhatAnOpenChainGoesBackTo) {
    TempDir dir;
    auto store =
        HistoryStore::Open(dir / "history.db", StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    const auto add = [&](const std::string& id, const std::string& started, bool open,
                         const std::string& follows = "") {
        auto record = Record(id, follows);
        record.started = started;
        ASSERT_TRUE(store->Insert(record));
        if (!open) {
            ASSERT_TRUE(store->Finish(id, {.result = "success", .open = false}, ChainEnd::Keep));
        }
    };
    add("old-closed", "2025-01-01T00:00:00Z", false);
    add("new-closed", "2026-12-01T00:00:00Z", false);
    add("old-open", "2025-02-01T00:00:00Z", true);
    add("chain-first", "2025-03-01T00:00:00Z", true);
    add("chain-head", "2025-03-02T00:00:00Z", true, "chain-first");
    const auto pruned = store->Prune("2026-06-01");
    ASSERT_TRUE(pruned.has_value()) << pruned.error().message;
    EXPECT_EQ(*pruned, 1U);
    for (const auto& [id, kept] : {std::pair{"old-closed", false},
                                   {"new-closed", true},
                                   {"old-open", true},
                                   {"chain-first", true},
                                   {"chain-head", true}}) {
        EXPECT_EQ(store->ById(id).value().has_value(), kept) << id;
    }
    EXPECT_EQ(store->Prune("2026-06-01").value(), 0U) << "nothing more to prune";
}

// A history another user could have written is refused, naming its owner and mode and what to
// do: its records name the backups a restore writes to a bridge.
TEST(HistoryStore, AHistoryAnotherUserCouldWriteIsRefused) {
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;      // 0: the caller
        const char* file; // "" for the database itself, else the companion's suffix
        const char* says;
    };
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"writable by all", 0666, 0, "", "mode 0666"},
        {"writable by its group", 0620, 0, "", "mode 0620"},
        {"a -wal writable by all", 0666, 0, "-wal", "mode 0666"},
        {"another user's", 0600, 65534, "", "belongs to user 65534"},
    };
    for (const auto& c : cases) {
        if (c.owner != 0 && !root) {
            continue; // only root can give a file away
        }
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir / "h.db";
        {
            auto made = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
            ASSERT_TRUE(made.has_value()) << made.error().message;
            ASSERT_TRUE(made->Insert(Record("a")));
        }
        const std::filesystem::path target = path.string() + c.file;
        if (!std::filesystem::exists(target)) {
            std::ofstream(target).close();
        }
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
        }
        for (const auto access : {StoreAccess::ReadWrite, StoreAccess::ReadOnly}) {
            auto opened = HistoryStore::Open(path, access, StoreVisibility::Private);
            ASSERT_FALSE(opened.has_value());
            EXPECT_NE(opened.error().message.find(c.says), std::string::npos)
                << opened.error().message;
            EXPECT_NE(opened.error().message.find("nothing in it is trusted"), std::string::npos)
                << opened.error().message;
        }
    }
}

} // namespace
} // namespace vtx
