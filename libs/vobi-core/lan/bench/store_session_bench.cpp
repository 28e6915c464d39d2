// Sessions between two support folders as the engine runs them: each side
// opens its store and recorder, the responder records what changed in its
// folder once the peer is proven, the sessions exchange rows and blobs
// through the sync store's replica, and each side writes the folder back
// when the session ends. Bytes go from one session to the other in memory.
//
//   BM_SessionWithA40MBTake       one meeting whose take is 40 MB reaches a
//                                 folder that lacks it (goal: >= 100 MB/s)
//   BM_SecondSessionNothingNew    1,000 meetings on both sides, already in
//                                 step (goal: under 50 ms)
//   BM_NothingNewBesideA40MBTake  the take of 40 MB on both sides, already in
//                                 step: no blob is read, so the time does not
//                                 grow with the bytes held (goal: under 20 ms)
//   BM_FirstSession/<n>           an empty device paired with one holding n
//                                 small ready meetings: one session brings
//                                 them all (goal: 10,000 at most 12 times
//                                 1,000, and within 10 times its floor)
//   BM_FirstSessionFloor/<n>      the floor of that: the same rows and blobs
//                                 inserted bare in one SQLite transaction,
//                                 and the same folders written bare

#include <benchmark/benchmark.h>

#include <testkit/testkit.hpp>

#include "../tests/lan_test_support.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/sync/store_replica.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_recorder.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace {

using namespace lantest;
namespace fs = std::filesystem;
using nlohmann::json;

// Seconds since 1970, handed to the refreshes and sessions in place of the wall clock. Later
// sessions add whole seconds to it, so time moves forward between one session and the next.
constexpr double now_s = 1700000000.0;

// One side of a pairing: an identity derived from the tag and a support folder of its own. The
// store lives in the folder, not in this struct, so what one session leaves behind is there when
// the next one opens it.
struct Folder {
    SyncIdentity identity;
    testkit::TempDir dir;
    explicit Folder(std::uint8_t tag) : identity(identity_of(tag)) {}
    // Each call opens the store anew. The recorder is moved into the replica, which callers reach
    // again through `recorder()`. A failed open throws, so no caller has to test the result.
    vobi::sync::StoreReplica open() const {
        auto recorder = vobi::sync::sync_store_open(dir.path(), identity.device_id);
        if (!recorder) throw std::runtime_error(recorder.error().message());
        return vobi::sync::StoreReplica(std::move(*recorder));
    }
};

// `value` needs a string "id", since `at` throws without one. The folder has to exist before the
// file can be written into it, and a failure of either throws rather than letting a benchmark time
// an incomplete setup.
void write_meeting(const fs::path& support, const json& value) {
    const std::string id = value.at("id").get<std::string>();
    if (!vobi::ensure_private_dir(vobi::meeting_dir(support, id))) throw std::runtime_error("meeting folder");
    if (!vobi::write_file_atomically(vobi::meeting_dir(support, id) / "meeting.json",
                                     vobi::meeting_text_from_value(value, true)))
        throw std::runtime_error("meeting file");
}

json meeting(const std::string& id, std::size_t turns) {
    // Made an array explicitly, so zero turns give `[]` and not `null`. Turn k starts at 2k
    // seconds and lasts 1.5: k = 3 is "Speaker 1" from 6.0 to 7.5. The number at the end of the
    // text keeps the turns different from each other.
    json list = json::array();
    for (std::size_t k = 0; k < turns; ++k) {
        list.push_back(json{
            {"speaker", k % 2 == 0 ? "Me" : "Speaker 1"},
            {"start", static_cast<double>(k) * 2.0},
            {"end", static_cast<double>(k) * 2.0 + 1.5},
            {"text", "and so we went through the plan for the next release, item by item, once " + std::to_string(k)}});
    }
    return {{"id", id},
            {"app", "Zoom"},
            {"status", "ready"},
            {"startedAt", "2024-05-01T09:30:00Z"},
            {"scratchpad", "notes " + id},
            {"turns", std::move(list)}};
}

// One session as the engine's host runs it, from both sides' open to both
// sides' write-back; whether both ended `Synced`.
bool run_session(const Folder& a, const Folder& b, double now) {
    // Both stores are opened in here and released on return, so a caller that times this function
    // also times the opening.
    vobi::sync::StoreReplica ra = a.open();
    vobi::sync::StoreReplica rb = b.open();
    auto start =
        sync_session_initiator(library_view(a.identity, {&a.identity, &b.identity}), a.identity, b.identity.device_id);
    if (!start) return false;
    SyncSession sa = std::move(start->session);
    SyncSession sb = sync_session_responder(library_view(b.identity, {&a.identity, &b.identity}), b.identity);
    // The initiator records its folder before any bytes move. The responder's turn comes inside
    // the loop, once the handshake is through.
    if (!vobi::sync::sync_refresh_local_rows(ra.recorder(), now)) return false;
    Bytes to_b = std::move(start->first.bytes);
    Bytes to_a;
    int synced = 0;
    bool b_proven = false;
    // The exchange is over when neither side has bytes waiting. The cap ends a pair that never
    // falls silent; the count of `Synced` events still decides the result.
    for (int rounds = 0; (!to_b.empty() || !to_a.empty()) && rounds < 100000; ++rounds) {
        // B is fed first because the opening message is addressed to it, and A then reads B's
        // answer in the same round. The tuples hold pointers, so the copies bound here still act
        // on the real buffers, sessions and flag.
        for (auto [bytes, out_to, session, replica, proven] :
             {std::tuple{&to_b, &to_a, &sb, &rb, &b_proven}, std::tuple{&to_a, &to_b, &sa, &ra, &b_proven}}) {
            if (bytes->empty()) continue;
            // Taken before the feed, because only a comparison of the phase before and after shows
            // that this very feed finished the handshake.
            const bool was_transport = session->phase == SessionPhase::transport;
            SessionOutput out = sync_session_feed(*session, *bytes, *replica, now);
            bytes->clear();
            // True for B alone, and once: in the feed that takes it into transport. Its folder is
            // recorded at that point, before B is fed again.
            if (session == &sb && !was_transport && session->phase == SessionPhase::transport && !*proven) {
                *proven = true;
                if (!vobi::sync::sync_refresh_local_rows(rb.recorder(), now)) return false;
            }
            out_to->insert(out_to->end(), out.bytes.begin(), out.bytes.end());
            for (const SessionEvent& e : out.events) {
                if (!std::holds_alternative<Synced>(e)) continue;
                ++synced;
                // Writes this side's folder back. It has to happen before the return, since
                // callers look for `meeting.json` on the receiving side afterwards.
                if (!vobi::sync::sync_rescan_all(replica->recorder())) return false;
            }
        }
    }
    // One event is expected from each side. If only one side finishes the count is 1, and the
    // session is reported as failed.
    return synced == 2;
}

// Both folders are made anew in each iteration: after one session B holds the take, and a second
// would have nothing to carry.
void BM_SessionWithA40MBTake(benchmark::State& state) {
    constexpr std::size_t turns = 330'000;  // about 40 MB of take
    std::size_t take_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Folder a(1);
        Folder b(2);
        write_meeting(a.dir.path(), meeting("1700000000-0000001", turns));
        {
            // The take is recorded here, with the timer paused, and its blobs are added up for the
            // throughput figure. The braces release the store before the timed session opens it
            // again.
            vobi::sync::StoreReplica ra = a.open();
            if (!vobi::sync::sync_refresh_local_rows(ra.recorder(), now_s)) throw std::runtime_error("refresh");
            auto blobs = vobi::sync::sync_referenced_blob_hashes(ra.recorder().store);
            // Set back to zero so the sum covers one take. The total below multiplies it by the
            // iterations: 2 runs of 40 MB count as 80 MB.
            take_bytes = 0;
            for (const std::string& h : *blobs)
                take_bytes += (*vobi::sync::sync_blob_get(ra.recorder().store, h))->size();
        }
        state.ResumeTiming();
        if (!run_session(a, b, now_s + 1)) state.SkipWithError("the session did not end synced");
        state.PauseTiming();
        if (!vobi::read_whole_file(vobi::meeting_dir(b.dir.path(), "1700000000-0000001") / "meeting.json"))
            state.SkipWithError("the meeting did not arrive");
        // The timer has to run again before the loop comes round, because the next iteration
        // begins by pausing it.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * take_bytes));
    state.counters["take_mb"] = static_cast<double>(take_bytes) / 1e6;
}
// The count is fixed because each iteration has to write and record a whole take before its timed
// part.
BENCHMARK(BM_SessionWithA40MBTake)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SecondSessionNothingNew(benchmark::State& state) {
    constexpr std::size_t meetings = 1000;
    Folder a(1);
    Folder b(2);
    for (std::size_t k = 0; k < meetings; ++k) {
        // The id is built from k, so no two meetings share a folder: k = 7 gives
        // "1700000007-1000007".
        write_meeting(a.dir.path(), meeting(std::to_string(1700000000 + k) + "-" + std::to_string(1000000 + k), 20));
    }
    // Brings B into step outside the timed loop. The timed sessions change nothing, so the same
    // two folders serve all iterations.
    if (!run_session(a, b, now_s)) throw std::runtime_error("first session");
    double at = now_s + 1;
    for (auto _ : state) {
        if (!run_session(a, b, at)) state.SkipWithError("the session did not end synced");
        at += 1;
    }
    state.counters["meetings"] = static_cast<double>(meetings);
}
BENCHMARK(BM_SecondSessionNothingNew)->Unit(benchmark::kMillisecond)->Iterations(10);

// Times the same idle session as the benchmark above, but with one huge meeting instead of many
// small ones, which separates the cost of bytes held from the cost of meetings held.
void BM_NothingNewBesideA40MBTake(benchmark::State& state) {
    constexpr std::size_t turns = 330'000;  // about 40 MB of take
    Folder a(1);
    Folder b(2);
    write_meeting(a.dir.path(), meeting("1700000000-0000001", turns));
    if (!run_session(a, b, now_s)) throw std::runtime_error("first session");
    double at = now_s + 1;
    for (auto _ : state) {
        if (!run_session(a, b, at)) state.SkipWithError("the session did not end synced");
        at += 1;
    }
}
BENCHMARK(BM_NothingNewBesideA40MBTake)->Unit(benchmark::kMillisecond)->Iterations(10);

// A small ready meeting: a few turns and its notes.
json small_meeting(std::size_t k) {
    json value = meeting(std::to_string(1700000000 + k) + "-" + std::to_string(1000000 + k), 3);
    value["endedAt"] = "2024-05-01T10:00:00Z";
    return value;
}

// A device holding `meetings` small meetings, already recorded as rows.
void fill(const Folder& a, std::size_t meetings) {
    for (std::size_t k = 0; k < meetings; ++k) write_meeting(a.dir.path(), small_meeting(k));
    // Recording is done during setup, so the session measured later does not have to record these
    // meetings for the first time. The store is released on return, before that session opens it.
    vobi::sync::StoreReplica ra = a.open();
    if (!vobi::sync::sync_refresh_local_rows(ra.recorder(), now_s)) throw std::runtime_error("refresh");
}

void BM_FirstSession(benchmark::State& state) {
    const auto meetings = static_cast<std::size_t>(state.range(0));
    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Folder a(1);
        Folder b(2);
        fill(a, meetings);
        state.ResumeTiming();
        if (!run_session(a, b, now_s + 1)) state.SkipWithError("the session did not end synced");
        state.PauseTiming();
        {
            vobi::sync::StoreReplica rb = b.open();
            auto objects = vobi::sync::sync_list_objects(rb.recorder().store, "meeting");
            // The empty argument asks as a peer that holds nothing yet, so the rows come back in
            // full.
            auto all = vobi::sync::sync_rows_for_peer(rb.recorder().store, {});
            if (!objects || objects->size() != meetings || !all) state.SkipWithError("meetings missing on B");
            if (all) rows = all->rows.size();
        }
        std::size_t folders = 0;
        // The store was checked above; this checks the write-back. Rows can be in the store while
        // folders are still absent, so both counts must match. Each directory adds 1 and a plain
        // file 0.
        for (const auto& entry : fs::directory_iterator(b.dir.path() / "Meetings")) folders += entry.is_directory();
        if (folders != meetings) state.SkipWithError("folders missing on B");
        state.ResumeTiming();
    }
    state.counters["meetings"] = static_cast<double>(meetings);
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FirstSession)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Rows, blobs and file texts are read from A into memory before the loop, so the timed part holds
// only inserts and file writes.
void BM_FirstSessionFloor(benchmark::State& state) {
    const auto meetings = static_cast<std::size_t>(state.range(0));
    Folder a(1);
    fill(a, meetings);
    std::vector<vobi::sync::Row> rows;
    std::vector<std::pair<std::string, std::string>> blobs;
    {
        vobi::sync::StoreReplica ra = a.open();
        auto all = vobi::sync::sync_rows_for_peer(ra.recorder().store, {});
        if (!all) throw std::runtime_error("rows");
        rows = std::move(all->rows);
        auto hashes = vobi::sync::sync_referenced_blob_hashes(ra.recorder().store);
        if (!hashes) throw std::runtime_error("blobs");
        // The outer dereference takes the result of the call, the inner one the blob that was
        // found.
        for (const std::string& h : *hashes) blobs.emplace_back(h, **vobi::sync::sync_blob_get(ra.recorder().store, h));
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(a.dir.path() / "Meetings")) {
        files.emplace_back(entry.path().filename(), *vobi::read_whole_file(entry.path() / "meeting.json"));
    }
    for (auto _ : state) {
        state.PauseTiming();
        Folder b(2);
        // Optional so that the store can be opened and closed at chosen points, both with the
        // timer paused.
        std::optional<vobi::sync::SyncStore> store;
        if (auto opened = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(b.dir.path()), b.identity.device_id))
            store.emplace(std::move(*opened));
        else
            throw std::runtime_error("store");
        state.ResumeTiming();
        {
            // One transaction means one commit for all inserts instead of one for each. The
            // enclosing braces also end the transaction and both statements before the store is
            // closed below.
            auto tx = kit::sql::Transaction::begin(store->db);
            auto insert = store->db.prepare(
                "INSERT INTO rows (kind, object, field, key, ty, value, ms, counter, device, seq, prev) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL)");
            auto put = store->db.prepare("INSERT INTO blobs (hash, bytes) VALUES (?1, ?2)");
            if (!tx || !insert || !put) throw std::runtime_error("prepare");
            for (const vobi::sync::Row& r : rows) {
                const std::string value = r.value.dump();
                // SQLite refuses new bindings on a statement that has been stepped until it is
                // reset. Resetting lets one prepared statement serve every row.
                insert->reset();
                // `run` is reached only if binding succeeded. `value` is a named local, so its
                // text is still alive when the statement runs.
                if (!insert->bind_all(r.id.kind, r.id.object, r.id.field, r.id.key, static_cast<int>(r.ty), value,
                                      static_cast<std::int64_t>(r.stamp.ms), static_cast<std::int64_t>(r.stamp.counter),
                                      std::as_bytes(std::span(r.stamp.device)), static_cast<std::int64_t>(r.seq)) ||
                    !insert->run())
                    throw std::runtime_error("insert");
            }
            for (const auto& [hash, bytes] : blobs) {
                put->reset();
                if (!put->bind_all(hash, std::as_bytes(std::span(bytes))) || !put->run())
                    throw std::runtime_error("blob");
            }
            if (!tx->commit()) throw std::runtime_error("commit");
        }
        // Makes the same two calls as `write_meeting`, but with finished text, so no JSON is built
        // in the timed part.
        for (const auto& [id, text] : files) {
            if (!vobi::ensure_private_dir(vobi::meeting_dir(b.dir.path(), id)) ||
                !vobi::write_file_atomically(vobi::meeting_dir(b.dir.path(), id) / "meeting.json", text))
                throw std::runtime_error("folder");
        }
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["meetings"] = static_cast<double>(meetings);
    state.counters["rows"] = static_cast<double>(rows.size());
}
// Uses the same sizes as `BM_FirstSession`, so each result has its counterpart to be divided by.
BENCHMARK(BM_FirstSessionFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
