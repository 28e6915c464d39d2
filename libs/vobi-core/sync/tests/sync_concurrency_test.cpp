// Several handles on one store, in this process and in child processes: the
// own log stays gapless, a writer waits for the write lock, a killed apply
// leaves all of its batch or none, and blobs committed with their rows
// survive a collection running beside them.
//
// The children are this test program started again with
// VOBI_SYNC_STORE_CHILD set; it then runs one of the roles below instead of
// the tests and talks to the parent through its standard streams.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <kit-process/process.hpp>

#include "store_testing.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_queries.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
namespace fs = std::filesystem;
namespace proc = kit::process;

constexpr std::string_view child_variable = "VOBI_SYNC_STORE_CHILD";
constexpr double now_s = 1000.0;

void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

std::vector<std::string> split(std::string_view role_line) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in{std::string(role_line)};
    while (std::getline(in, part, '|')) parts.push_back(part);
    return parts;
}

// One incoming batch of `size` rows of meeting "1-b<k>", as another device
// sends it.
std::vector<Row> batch(std::uint64_t k, std::uint64_t size) {
    std::vector<Row> rows;
    for (std::uint64_t j = 0; j < size; ++j) {
        rows.push_back(cell("meeting", "1-b" + std::to_string(k), "f" + std::to_string(j), j,
                            Stamp{1000 * k, static_cast<std::uint32_t>(j), device(2)}, (k - 1) * size + j + 1));
    }
    return rows;
}

// write|<path>|<count>|<tag>|<when>: says "ready", waits for a line on its
// input, then writes `count` own rows, one transaction each. The store is
// opened before "ready", or after the line when <when> is "open-late".
int write_role(const std::vector<std::string>& a) {
    const bool late = a.at(4) == "open-late";
    std::optional<SyncStore> store;
    const auto open = [&] {
        auto opened = sync_store_open_at(a.at(1), device(1));
        if (!opened) return say("error " + opened.error().message()), false;
        store = std::move(*opened);
        return true;
    };
    if (!late && !open()) return 1;
    say("ready");
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) return 1;
    if (late && !open()) return 1;
    const int count = std::stoi(a.at(2));
    for (int k = 0; k < count; ++k) {
        const LocalChange c = change("meeting", "1-" + a.at(3), "f" + std::to_string(k), k);
        if (auto r = sync_apply_local(*store, std::span(&c, 1), now_s); !r)
            return say("error " + r.error().message()), 1;
    }
    say("done");
    return 0;
}

// apply-loop|<path>|<size>: batch after batch, saying each one's number once
// it has committed, until killed.
int apply_loop_role(const std::vector<std::string>& a) {
    auto store = sync_store_open_at(a.at(1), device(9));
    if (!store) return say("error " + store.error().message()), 1;
    const std::uint64_t size = std::stoull(a.at(2));
    for (std::uint64_t k = 1;; ++k) {
        if (auto r = sync_apply_incoming(*store, batch(k, size), now_s); !r)
            return say("error " + r.error().message()), 1;
        say("committed " + std::to_string(k));
    }
}

int stop_in_commit(void*) {
    say("in commit");
    while (true) ::pause();  // killed here, the batch written but not committed
}

// stuck-in-commit|<path>|<size>: batch 1, then batch 2 stopping in its commit.
int stuck_in_commit_role(const std::vector<std::string>& a) {
    auto store = sync_store_open_at(a.at(1), device(9));
    if (!store) return say("error " + store.error().message()), 1;
    const std::uint64_t size = std::stoull(a.at(2));
    if (auto r = sync_apply_incoming(*store, batch(1, size), now_s); !r) return say("error " + r.error().message()), 1;
    say("committed 1");
    sqlite3_commit_hook(store->db.handle(), stop_in_commit, nullptr);
    (void)sync_apply_incoming(*store, batch(2, size), now_s);
    return 1;
}

// hold-lock|<path>|<ms>: takes the write lock, moves the own seq to 100 as
// another handle's writes would, says so, holds the lock for <ms>, commits.
int hold_lock_role(const std::vector<std::string>& a) {
    auto db = kit::sql::Database::open(a.at(1));
    if (!db) return say("error " + db.error().message), 1;
    auto tx = kit::sql::Transaction::begin(*db);
    if (!tx) return say("error " + tx.error().message), 1;
    if (!db->exec("UPDATE meta SET value = '100' WHERE key = 'seq'")) return say("error update"), 1;
    say("locked");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a.at(2))));
    if (!tx->commit()) return say("error commit"), 1;
    say("committed");
    return 0;
}

int run_child(std::string_view role_line) {
    const std::vector<std::string> a = split(role_line);
    const std::map<std::string_view, int (*)(const std::vector<std::string>&)> roles{
        {"write", write_role},
        {"apply-loop", apply_loop_role},
        {"stuck-in-commit", stuck_in_commit_role},
        {"hold-lock", hold_lock_role},
    };
    const auto role = a.empty() ? roles.end() : roles.find(a[0]);
    if (role == roles.end()) return say("error unknown role"), 2;
    return role->second(a);
}

// Before gtest's main: a child runs its role and ends there.
[[maybe_unused]] const bool child_ran = [] {
    if (const char* role_line = std::getenv(std::string(child_variable).c_str())) std::_Exit(run_child(role_line));
    return false;
}();

struct Running {
    proc::Child child;
    proc::Pipe out;
    std::optional<proc::Pipe> in;
    std::string pending;

    // The next line the child says; empty at the end of its output.
    std::string line() {
        while (true) {
            if (const auto nl = pending.find('\n'); nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            std::array<std::byte, 256> buf{};
            auto n = out.read(buf);
            if (!n || *n == 0) return std::exchange(pending, {});
            pending.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
    }
};

Running start(const std::vector<std::string>& role) {
    std::string role_line;
    for (const std::string& part : role) role_line += (role_line.empty() ? "" : "|") + part;
    proc::Command cmd{.program = fs::read_symlink("/proc/self/exe").string()};
    cmd.env[std::string(child_variable)] = role_line;
    cmd.stdin_mode = proc::Stdio::pipe;
    cmd.stdout_mode = proc::Stdio::pipe;
    cmd.stderr_mode = proc::Stdio::inherit;
    auto child = proc::spawn(cmd);
    if (!child) {
        ADD_FAILURE() << child.error().message;
        std::abort();
    }
    auto out = child->take_stdout();
    auto in = child->take_stdin();
    return Running{std::move(*child), std::move(*out), std::move(in), {}};
}

// The own rows of a device, by seq, and whether their digests chain up to
// the store's own log.
void expect_gapless_log(SyncStore& store, std::uint64_t count) {
    auto st = store.db.prepare("SELECT " + std::string(row_columns) + " FROM rows WHERE device = ?1 ORDER BY seq");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, std::as_bytes(std::span(store.device))));
    auto rows = read_row_lines(*st);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), count);
    Digest16 digest{};
    for (std::size_t k = 0; k < rows->size(); ++k) {
        ASSERT_EQ((*rows)[k].seq, k + 1);
        digest = row_log_digest(digest, (*rows)[k]);
    }
    ASSERT_TRUE(sync_store_load(store));
    EXPECT_EQ(store.log.seq, count);
    EXPECT_EQ(store.log.digest, digest);
    EXPECT_EQ(meta(store, "seq"), std::to_string(count));
    EXPECT_EQ(ok(sync_read_vector(store)).at(store.device), (VersionEntry{count, digest}));
}

TEST(SyncStoreConcurrency, InterleavedHandlesNumberTheirRowsWithoutGapsOrRepeats) {
    ScratchStore s;
    SyncStore other = s.reopen(device(1));  // opened at the same state: seq 0
    for (int k = 0; k < 10; ++k) {
        SyncStore& h = k % 2 == 0 ? s.store : other;
        const LocalChange c = change("meeting", "1-a", "f" + std::to_string(k), k);
        const std::vector<Row> rows = ok(sync_apply_local(h, std::span(&c, 1), now_s));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].seq, static_cast<std::uint64_t>(k + 1));
    }
    expect_gapless_log(s.store, 10);
}

TEST(SyncStoreConcurrency, TwoProcessesWritingAtOnceNumberTheirRowsWithoutGapsOrRepeats) {
    constexpr int each = 300;
    // Both open an existing store at seq 0, or both make a new file at once.
    for (const std::string when : {"open-early", "open-late"}) {
        testkit::TempDir dir;
        const fs::path path = sync_store_path(dir.path());
        if (when == "open-early") open_store(path, device(1));
        Running a = start({"write", path.string(), std::to_string(each), "a", when});
        Running b = start({"write", path.string(), std::to_string(each), "b", when});
        ASSERT_EQ(a.line(), "ready");
        ASSERT_EQ(b.line(), "ready");
        ASSERT_TRUE(a.in->write_all("\n"));
        ASSERT_TRUE(b.in->write_all("\n"));
        EXPECT_EQ(a.line(), "done") << when;
        EXPECT_EQ(b.line(), "done") << when;
        EXPECT_TRUE(a.child.wait().value().success());
        EXPECT_TRUE(b.child.wait().value().success());
        SyncStore store = open_store(path, device(1));
        expect_gapless_log(store, 2 * each);
    }
}

TEST(SyncStoreConcurrency, ABlockedWriterWaitsForTheLockAndContinuesTheLog) {
    ScratchStore s;
    SyncStore writer = s.reopen(device(1));
    // The holder keeps the lock for far less than the busy time-out, long
    // enough for the writer below to meet it.
    Running holder = start({"hold-lock", s.path.string(), "700"});
    ASSERT_EQ(holder.line(), "locked");
    const LocalChange c = change("meeting", "1-a", "title", "after the holder");
    auto rows = sync_apply_local(writer, std::span(&c, 1), now_s);
    ASSERT_TRUE(rows) << rows.error().message();
    // It ran after the holder's commit, on the seq the holder left.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().seq, 101u);
    EXPECT_EQ(holder.line(), "committed");
    EXPECT_TRUE(holder.child.wait().value().success());
}

TEST(SyncStoreConcurrency, AKilledApplyLeavesAllOrNoneOfItsBatch) {
    constexpr std::uint64_t size = 400;
    struct Case {
        std::string_view role;
        std::uint64_t kill_after;  // the committed batches to wait for
    };
    for (const Case& c : {Case{"stuck-in-commit", 1}, Case{"apply-loop", 3}}) {
        ScratchStore s;
        Running child = start({std::string(c.role), s.path.string(), std::to_string(size)});
        std::uint64_t committed = 0;
        while (committed < c.kill_after) {
            const std::string line = child.line();
            ASSERT_TRUE(line.starts_with("committed ")) << c.role << ": " << line;
            committed = std::stoull(line.substr(10));
        }
        if (c.role == "stuck-in-commit") {
            ASSERT_EQ(child.line(), "in commit");
        }
        ASSERT_TRUE(child.child.kill(SIGKILL));
        EXPECT_EQ(child.child.wait().value().signal, SIGKILL);
        // The loop runs on until the kill lands: what it said meanwhile has
        // committed too.
        for (std::string line = child.line(); !line.empty(); line = child.line()) {
            ASSERT_TRUE(line.starts_with("committed ")) << c.role << ": " << line;
            committed = std::stoull(line.substr(10));
        }

        SyncStore after = s.reopen(device(1));
        std::set<std::uint64_t> present;
        for (const std::string& line :
             sql_lines(after.db, "SELECT substr(object, 4), count(*) FROM rows GROUP BY object")) {
            const auto bar = line.find('|');
            EXPECT_EQ(line.substr(bar + 1), std::to_string(size)) << c.role << ": batch " << line.substr(0, bar);
            present.insert(std::stoull(line.substr(0, bar)));
        }
        for (std::uint64_t k = 1; k <= committed; ++k) EXPECT_TRUE(present.contains(k)) << c.role << ": batch " << k;
        EXPECT_LE(present.size(), committed + 1) << c.role;
        if (c.role == "stuck-in-commit") {
            EXPECT_EQ(present, std::set<std::uint64_t>{1});
        }
        // The clock saved with the last committed batch.
        const std::uint64_t last = *present.rbegin();
        EXPECT_EQ(meta(after, "hlc"), std::to_string(1000 * last) + "." + std::to_string(size - 1)) << c.role;
    }
}

TEST(SyncStoreConcurrency, BlobsCommittedWithTheirRowsSurviveACollectionBesideThem) {
    ScratchStore s;
    SyncStore writer = s.reopen(device(1));
    struct Collector {
        SyncStore store;
        std::size_t runs = 0;
        std::size_t collected = 0;
    } collector{s.reopen(device(1))};
    // Another connection collects after every commit of the writer, the
    // moment the write lock is free again: whatever the writer makes visible
    // at any commit has to hold up to a collection.
    sqlite3_wal_hook(
        writer.db.handle(),
        [](void* arg, sqlite3*, const char*, int) {
            auto& c = *static_cast<Collector*>(arg);
            ++c.runs;
            c.collected += ok(sync_collect_blob_garbage(c.store));
            return SQLITE_OK;
        },
        &collector);
    constexpr int meetings = 20;
    for (int k = 0; k < meetings; ++k) {
        const std::string take = "take of meeting " + std::to_string(k);
        const LocalChange c = change("meeting", "1-m" + std::to_string(k), "take", blob_hash_hex(take), RowType::blob);
        const std::string blobs[] = {take};
        ASSERT_TRUE(sync_apply_local(writer, std::span(&c, 1), now_s, blobs));
    }
    EXPECT_GE(collector.runs, static_cast<std::size_t>(meetings));
    EXPECT_EQ(collector.collected, 0u);
    EXPECT_EQ(ok(sync_missing_blobs(s.store)), std::vector<std::string>{});
    EXPECT_EQ(ok(sync_referenced_blob_hashes(s.store)).size(), static_cast<std::size_t>(meetings));

    // A blob that nothing names is collected.
    ASSERT_TRUE(sync_put_blob(writer, "nobody's"));
    EXPECT_EQ(collector.collected, 1u);
}

}  // namespace
