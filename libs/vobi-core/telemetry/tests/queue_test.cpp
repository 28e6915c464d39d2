/*
 * Exercises the on-disk telemetry queue from the stored text up to the take and acknowledge cycle.
 * The state lives in one JSON file per support folder, so a test changes it through a call, then
 * reads the file back to see what was really stored. A take marks the oldest rows as in flight but
 * leaves them in the file; the acknowledgement later removes them or sets a time for the next try.
 * The clock is passed in as a number of seconds, which lets the tests cross hours and days without
 * sleeping.
 */
#include "vobi-core/telemetry/queue.hpp"

#include "../src/telemetry_detail.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vobi;
namespace detail = vobi::telemetry_detail;

namespace {

// Mid-morning, so adding 3600 stays on the same UTC day, while adding `day` lands on the next one.
constexpr double may1 = 1714555800.0;  // 2024-05-01T09:30:00Z
constexpr double day = 86400.0;

// Rows built from this context carry the os as "6.8", cut from "6.8.0", and the channel "release",
// which follows from the application id.
const UsageContext consenting{
    .platform = "linux",
    .application_id = "app.vobi.Vobi",
    .app_version = "0.2.5",
    .os_version = "6.8.0",
    .sharing = Sharing::on,
};

// The defaults give the release id, so a test that passes nothing but Sharing::off gets a refusal
// on an otherwise allowed context.
UsageContext with_sharing(Sharing sharing, std::string id = "app.vobi.Vobi") {
    UsageContext c = consenting;
    c.sharing = sharing;
    c.application_id = std::move(id);
    return c;
}

// A distinct event per number, for telling rows apart.
UsageEvent event_number(std::size_t n) {
    // Each length is the lower edge of a minute bucket, so the stored rows differ and not just the
    // events. Source cycles with n % 2 and length with n % 7, so a pair comes back after 14
    // numbers: 0 and 14 are both a call of 0 seconds. Longer queues are therefore compared by row
    // id.
    static constexpr double lengths[] = {0, 60, 300, 900, 1800, 3600, 7200};
    return RecordingSaved{.source = n % 2 == 0 ? "call" : "import", .seconds = lengths[n % 7]};
}

// The mask drops the file type bits, so the result compares directly with a mode such as 0600. If
// stat fails, the expectation is recorded and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A file put in place by a rename brings its own inode, so an unchanged number shows that the
// queue was not replaced that way.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Keeps the queue's order, so comparing the result with a list checks the order of the rows as
// well as which ones are left.
std::vector<std::uint64_t> ids_of(const TelemetryQueue& q) {
    std::vector<std::uint64_t> ids;
    for (const QueuedRow& r : q.rows) ids.push_back(r.id);
    return ids;
}

// Both ends are included: id_range(51, 75) holds 25 ids.
std::vector<std::uint64_t> id_range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

// A support folder with a queue file on disk.
class QueueFolder {
public:
    const fs::path& support() const { return dir_.path(); }
    // Reads the file anew on each call, so an expectation sees what was persisted and not a copy
    // held by the test.
    TelemetryQueue queue() const { return read_telemetry_queue(support()); }

    // Takes the same public path as the app, one call per event, and expects each event to be
    // added, so the context must be one that allows telemetry. A failed ASSERT leaves this helper
    // only; the calling test runs on.
    void enqueue(std::size_t count, double now, const UsageContext& context = consenting) {
        for (std::size_t k = 0; k < count; ++k) {
            auto added = telemetry_enqueue(support(), event_number(k), context, now);
            ASSERT_TRUE(added) << added.error().message;
            ASSERT_TRUE(*added);
        }
    }
    // A queue of `count` rows written straight to the file.
    void fill(std::size_t count, double now) {
        // Reads and writes the file once, however many rows are added, which keeps large queues
        // quick to set up. New rows are appended to those already there and take the next ids. The
        // consenting context is fixed, so a test can plant rows and then act on them with another
        // context.
        TelemetryQueue q = queue();
        for (std::size_t k = 0; k < count; ++k) ASSERT_TRUE(detail::enqueue_event(q, event_number(k), consenting, now));
        ASSERT_TRUE(write_telemetry_queue(support(), q));
    }
    // Waits for a due batch by default, unlike take_batch below, which forces one. An error is
    // recorded as a failure and returned as Idle, so that the caller has a plan to go on with.
    BatchPlan take(double now, TakeMode mode = TakeMode::when_due, const UsageContext& context = consenting) const {
        auto plan = telemetry_take_batch(support(), context, mode, now);
        EXPECT_TRUE(plan) << plan.error().message;
        return plan ? *plan : BatchPlan{Idle{}};
    }
    // Checks the alternative before std::get, which would throw on a WaitUntil or Idle. The empty
    // Batch returned then lets the remaining expectations report as well.
    Batch take_batch(double now, TakeMode mode = TakeMode::now) const {
        const BatchPlan plan = take(now, mode);
        EXPECT_TRUE(std::holds_alternative<Batch>(plan));
        return std::holds_alternative<Batch>(plan) ? std::get<Batch>(plan) : Batch{};
    }
    // A status of nullopt stands for a send that got no answer at all.
    void acknowledge(const Batch& batch, std::optional<int> status, double now) const {
        auto done = telemetry_acknowledge(support(), batch, status, now);
        ASSERT_TRUE(done) << done.error().message;
    }

private:
    // Each QueueFolder owns a directory of its own, so a loop that declares one per case starts
    // from an empty queue.
    testkit::TempDir dir_;
};

}  // namespace

TEST(TelemetryQueueFile, WritesTheCompactLayout) {
    // An empty queue still writes all ten keys, with null for the values that are not set. Row ids
    // start at 1.
    EXPECT_EQ(telemetry_queue_text(TelemetryQueue{}),
              R"({"reference":null,"opened":null,"rows":[],"since":null,"retryAt":null,"failures":0,"inFlight":null,)"
              R"("rowIds":[],"inFlightLastId":null,"nextRowId":1})");
    // The first row lists b before a to show that keys come out sorted. The ids 7 and 9 have a gap
    // and land in the separate rowIds array, matched to the rows by position. Infinity has no JSON
    // form, which makes in_flight the one field that does not survive the round trip.
    const TelemetryQueue q{
        .reference = Reference{.day = "2024-05-01", .value = "0123456789abcdef0123456789abcdef"},
        .opened = "2024-05-01",
        .rows = {{.id = 7, .row = {{"b", "2"}, {"a", "1"}}}, {.id = 9, .row = {{"x", 1.5}}}},
        .since = may1,
        .retry_at = 0.25,
        .failures = 3,
        .in_flight = std::numeric_limits<double>::infinity(),
        .in_flight_last_id = 7,
        .next_row_id = 10,
    };
    const std::string text = telemetry_queue_text(q);
    EXPECT_EQ(text,
              R"({"reference":{"day":"2024-05-01","value":"0123456789abcdef0123456789abcdef"},"opened":"2024-05-01",)"
              R"("rows":[{"a":"1","b":"2"},{"x":1.5}],"since":1714555800.0,"retryAt":0.25,"failures":3,)"
              R"("inFlight":null,"rowIds":[7,9],"inFlightLastId":7,"nextRowId":10})");
    TelemetryQueue back = q;
    back.in_flight.reset();  // not finite: written as null
    EXPECT_EQ(parse_telemetry_queue(text), back);
}

// Texts and what they read as (none: not a queue, which loads as empty).
TEST(TelemetryQueueFile, ReadsOnlyItsOwnShape) {
    // This row would fail the event schema, yet the parser takes it: reading checks the shape of
    // the queue, and the rows themselves are checked when a batch is taken.
    const std::string row = R"({"day":"2024-05-01"})";
    struct Case {
        std::string name;
        std::string text;
        std::optional<TelemetryQueue> queue;
    };
    // Missing keys take their defaults, while one value of a wrong type rejects the whole text.
    // Stored ids are kept if they increase and all lie below nextRowId. Otherwise the rows are
    // numbered afresh from nextRowId: id 8 with nextRowId 2 becomes 2, and the next id is 3. With
    // ids 3,3 the in-flight last id is dropped too, since it would point into the old numbering.
    const std::vector<Case> cases = {
        {"empty object", "{}", TelemetryQueue{}},
        {"unknown keys", R"({"failures":2,"other":[1,{}]})", TelemetryQueue{.failures = 2}},
        {"rows without ids get fresh ones", R"({"rows":[)" + row + "," + row + R"(],"nextRowId":5})",
         TelemetryQueue{.rows = {{5, nlohmann::json::parse(row)}, {6, nlohmann::json::parse(row)}}, .next_row_id = 7}},
        {"ids kept", R"({"rows":[)" + row + R"(],"rowIds":[3],"nextRowId":9})",
         TelemetryQueue{.rows = {{3, nlohmann::json::parse(row)}}, .next_row_id = 9}},
        {"ids not increasing are replaced",
         R"({"rows":[)" + row + "," + row + R"(],"rowIds":[3,3],"inFlightLastId":3})",
         TelemetryQueue{.rows = {{1, nlohmann::json::parse(row)}, {2, nlohmann::json::parse(row)}}, .next_row_id = 3}},
        {"next id below the ids", R"({"rows":[)" + row + R"(],"rowIds":[8],"nextRowId":2})",
         TelemetryQueue{.rows = {{2, nlohmann::json::parse(row)}}, .next_row_id = 3}},
        {"integer times", R"({"since":5,"retryAt":-1})", TelemetryQueue{.since = 5.0, .retry_at = -1.0}},
        {"key given twice", R"({"failures":1,"failures":1})", std::nullopt},
        {"text after the object", "{} x", std::nullopt},
        {"failures negative", R"({"failures":-1})", std::nullopt},
        {"failures beyond 32 bits", R"({"failures":4294967296})", std::nullopt},
        {"failures a float", R"({"failures":1.0})", std::nullopt},
        {"since a text", R"({"since":"now"})", std::nullopt},
        {"rows not an array", R"({"rows":{}})", std::nullopt},
        {"reference not an object", R"({"reference":"x"})", std::nullopt},
        {"an array", "[]", std::nullopt},
        {"not JSON", "{", std::nullopt},
    };
    // The optional keeps two outcomes apart: "{}" is a valid queue with nothing in it, whereas
    // nullopt means that the text was refused.
    for (const Case& c : cases) EXPECT_EQ(parse_telemetry_queue(c.text), c.queue) << c.name;
}

TEST(TelemetryQueueFile, FoldersAndFilesArePrivate) {
    testkit::TempDir dir;
    const fs::path support = dir / "new" / "Vobi";
    // Neither folder exists yet, so this one call has to create both levels, the lock file and the
    // queue file.
    ASSERT_TRUE(telemetry_enqueue(support, AppOpened{}, consenting, may1));
    // The parent made on the way must be as private as the folder asked for; tightening the last
    // level alone would leave "new" at whatever the umask gives.
    EXPECT_EQ(mode_of(dir / "new"), 0700u);
    EXPECT_EQ(mode_of(support), 0700u);
    EXPECT_EQ(mode_of(telemetry_queue_path(support)), 0600u);
    EXPECT_EQ(mode_of(telemetry_lock_path(support)), 0600u);

    // A lock file left open to everyone is closed again.
    ::chmod(telemetry_lock_path(support).c_str(), 0666);
    // One fresh row is not due, so no batch comes of this. The call still opens the lock file, and
    // that is enough to restore its mode.
    ASSERT_TRUE(telemetry_take_batch(support, consenting, TakeMode::when_due, may1));
    EXPECT_EQ(mode_of(telemetry_lock_path(support)), 0600u);
}

TEST(TelemetryQueueFile, ALockThatCannotBeTakenIsAnError) {
    testkit::TempDir dir;
    fs::create_directories(telemetry_lock_path(dir.path()));  // a folder where the lock file should be
    auto added = telemetry_enqueue(dir.path(), AppOpened{}, consenting, may1);
    // All three operations must fail without the lock. Going on without it would let two writers
    // read the same queue and overwrite each other's rows.
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().message.starts_with("vobi-core: telemetry: cannot open ")) << added.error().message;
    EXPECT_FALSE(telemetry_take_batch(dir.path(), consenting, TakeMode::now, may1));
    EXPECT_FALSE(telemetry_acknowledge(dir.path(), Batch{}, 204, may1));
    // The lock comes before any write, so the failed enqueue has left no queue file behind.
    EXPECT_FALSE(fs::exists(telemetry_queue_path(dir.path())));
}

TEST(TelemetryQueueFile, ACorruptFileReadsAsEmptyAndIsReplaced) {
    QueueFolder f;
    // The object itself is complete; the text after it is what makes the file unreadable as a
    // queue.
    testkit::write_file(telemetry_queue_path(f.support()), R"({"rows":[],"failures":0} trailing)");
    EXPECT_EQ(f.queue(), TelemetryQueue{});
    f.enqueue(1, may1);
    EXPECT_EQ(f.queue().rows.size(), 1u);
}

// A file far larger than 500 rows, or nested deeper than any record, is no
// queue this code wrote: it reads as empty without being built, and the next
// change replaces it.
TEST(TelemetryQueueFile, AHugeOrDeepFileReadsAsEmpty) {
    // Builds a queue with a single row made of nested arrays. The outer object and the rows array
    // add two levels, so a depth of 100 is 102 levels in all.
    const auto nested = [](std::size_t depth) {
        return R"({"rows":[)" + std::string(depth, '[') + std::string(depth, ']') + "]}";
    };
    // A refused text would turn into a queue of 0 rows here and fail the assertion, without
    // reading an empty optional.
    ASSERT_EQ(parse_telemetry_queue(nested(100)).value_or(TelemetryQueue{}).rows.size(), 1u);  // deep but fair
    EXPECT_EQ(parse_telemetry_queue(nested(200)), std::nullopt);

    // Rows of a fair shape, but 2 MB of them.
    const std::string big_row = R"({"day":"2024-05-01","note":")" + std::string(4000, 'x') + R"("})";
    // Each row takes 4,030 bytes, so passing 2 MB needs 521 of them.
    std::string big = R"({"rows":[)" + big_row;
    while (big.size() < 2 * 1024 * 1024) big += "," + big_row;
    big += "]}";
    // Proves that the text is valid JSON, so the refusal below is due to its bulk and not to a
    // slip in building it.
    ASSERT_TRUE(nlohmann::json::accept(big));
    EXPECT_EQ(parse_telemetry_queue(big), std::nullopt);

    const std::string opening_brackets(50 * 1024 * 1024, '[');
    // Pointers, so that the 50 MB text is not copied into the list.
    const std::string* const texts[] = {&big, &opening_brackets};
    for (const std::string* text : texts) {
        QueueFolder f;
        testkit::write_file(telemetry_queue_path(f.support()), *text);
        EXPECT_EQ(f.queue(), TelemetryQueue{});
        f.enqueue(1, may1);
        EXPECT_EQ(f.queue().rows.size(), 1u);
    }
}

TEST(TelemetryQueue, AppOpenedOncePerUtcDay) {
    QueueFolder f;
    // The result has two layers: an error if the queue could not be used, otherwise a bool telling
    // whether a row was added. Comparing with true checks both at once.
    ASSERT_EQ(telemetry_enqueue(f.support(), AppOpened{}, consenting, may1), true);
    const ino_t written = inode_of(telemetry_queue_path(f.support()));
    // A second start on the same day is a normal outcome, so it gives false and not an error.
    EXPECT_EQ(telemetry_enqueue(f.support(), AppOpened{}, consenting, may1 + 3600), false);
    EXPECT_EQ(inode_of(telemetry_queue_path(f.support())), written);  // not rewritten
    const std::string first_reference = f.queue().reference->value;

    // A new UTC day brings a new app_opened row and a new reference. The row of the day before
    // keeps its old reference, so the two days do not share one.
    ASSERT_EQ(telemetry_enqueue(f.support(), AppOpened{}, consenting, may1 + day), true);
    const TelemetryQueue q = f.queue();
    ASSERT_EQ(q.rows.size(), 2u);
    EXPECT_EQ(q.opened, "2024-05-02");
    EXPECT_EQ(q.rows[0].row["reference"], first_reference);
    EXPECT_NE(q.rows[1].row["reference"], first_reference);
    EXPECT_EQ(q.rows[1].row["day"], "2024-05-02");
    EXPECT_EQ(q.reference->day, "2024-05-02");
    EXPECT_TRUE(validate_usage_event_row(q.rows[1].row));
}

TEST(TelemetryQueue, HoldsAtMost500Rows) {
    QueueFolder f;
    // Adding a row to the full 500 pushes out id 1. The others keep their ids, so the queue then
    // runs from 2 to 501; an acknowledgement can rely on ids because they do not shift.
    f.fill(500, may1);
    f.enqueue(1, may1);
    const TelemetryQueue q = f.queue();
    ASSERT_EQ(q.rows.size(), 500u);
    EXPECT_EQ(q.rows.front().id, 2u);  // the oldest went
    EXPECT_EQ(q.rows.back().id, 501u);
}

TEST(TelemetryQueue, BatchesAreDueAt20RowsOrAfterAnHour) {
    QueueFolder f;
    // One row short of the 20 that make a batch due, so the age decides: the wait ends an hour
    // after may1, when the rows came in.
    f.fill(19, may1);
    EXPECT_EQ(f.take(may1 + 3599), BatchPlan{WaitUntil{may1 + 3600}});
    // The twentieth row arrives a second before the hour is up and makes the batch due at once.
    f.enqueue(1, may1 + 3599);
    const Batch twenty = f.take_batch(may1 + 3599, TakeMode::when_due);
    EXPECT_EQ(twenty.count, 20u);

    QueueFolder g;
    g.fill(3, may1);
    EXPECT_EQ(g.take(may1 + 3599), BatchPlan{WaitUntil{may1 + 3600}});
    // The limit is inclusive: at exactly 3600 seconds three rows are enough.
    EXPECT_EQ(g.take_batch(may1 + 3600, TakeMode::when_due).count, 3u);

    QueueFolder forced;
    forced.fill(1, may1);
    EXPECT_EQ(forced.take_batch(may1, TakeMode::now).count, 1u);

    QueueFolder empty;
    // Forcing skips the wait but cannot make a batch out of no rows.
    EXPECT_EQ(empty.take(may1, TakeMode::now), BatchPlan{Idle{}});
}

TEST(TelemetryQueue, ABatchInFlightHoldsOtherTakes) {
    QueueFolder f;
    // More than one batch holds: the take stops at 50 rows, and ids 51 to 75 stay for a later one.
    f.fill(75, may1);
    const Batch batch = f.take_batch(may1, TakeMode::when_due);
    EXPECT_EQ(batch.count, 50u);
    EXPECT_EQ(batch.last_row_id, 50u);
    // The mark is in the file and not just in the returned batch, so another process sees it too.
    EXPECT_EQ(f.queue().in_flight, may1);
    // Even a forced take respects the mark for 120 seconds; otherwise the same rows could be sent
    // twice while the first answer is still on its way.
    EXPECT_EQ(f.take(may1 + 119, TakeMode::now), BatchPlan{WaitUntil{may1 + 120}});
    // An acknowledgement that never came: the same rows go again.
    const Batch again = f.take_batch(may1 + 120);
    EXPECT_EQ(again.body, batch.body);
    EXPECT_EQ(again.last_row_id, batch.last_row_id);
}

TEST(TelemetryQueue, BatchBodyIsTheRowsAndTheSchema) {
    QueueFolder f;
    ASSERT_TRUE(telemetry_enqueue(f.support(), AppOpened{}, consenting, may1));
    ASSERT_TRUE(telemetry_enqueue(f.support(), NoteShared{.way = "copy"}, consenting, may1));
    // The reference is made anew for each queue, so the expected text has to splice in the one
    // that was stored. Both rows are from one day and share it.
    const std::string reference = f.queue().reference->value;
    const Batch batch = f.take_batch(may1);
    EXPECT_EQ(batch.body,
              R"({"events":[{"channel":"release","day":"2024-05-01","device":"pc","event":"app_opened",)"
              R"("os":"6.8","platform":"linux","reference":")" +
                  reference +
                  R"(","version":"0.2.5"},)"
                  R"({"channel":"release","day":"2024-05-01","device":"pc","event":"note_shared","os":"6.8",)"
                  R"("platform":"linux","reference":")" +
                  reference +
                  R"(","version":"0.2.5","way":"copy"}],)"
                  R"("schema":1})");
}

// What each answer does to the queue.
TEST(TelemetryQueue, AcknowledgementSettlesOrBacksOff) {
    struct Case {
        std::optional<int> status;
        bool settles;
    };
    // Any 2xx settles the batch. So does a 4xx, since sending the same rows again would be refused
    // again, except for 408 and 429, which ask for a later try. Everything else, including a
    // redirect or no answer, keeps the rows and backs off.
    const std::vector<Case> cases = {
        {204, true},  {200, true},  {299, true},  {404, true},  {400, true},  {499, true},           {408, false},
        {429, false}, {503, false}, {500, false}, {302, false}, {100, false}, {std::nullopt, false},
    };
    for (const Case& c : cases) {
        QueueFolder f;
        f.fill(25, may1);
        TelemetryQueue before = f.queue();
        // Starting from two failures shows both effects: success must bring the count back to 0,
        // and a further failure must give the third delay, 300 * 2 * 2 = 1200 seconds.
        before.failures = 2;
        ASSERT_TRUE(write_telemetry_queue(f.support(), before));
        const Batch batch = f.take_batch(may1 + 10);
        f.acknowledge(batch, c.status, may1 + 20);
        const TelemetryQueue q = f.queue();
        EXPECT_FALSE(q.in_flight) << c.status.value_or(0);
        if (c.settles) {
            EXPECT_TRUE(q.rows.empty()) << *c.status;
            EXPECT_EQ(q.failures, 0u) << *c.status;
            EXPECT_FALSE(q.retry_at) << *c.status;
            // No rows are left, so there is no waiting time to measure.
            EXPECT_FALSE(q.since) << *c.status;
        } else {
            EXPECT_EQ(q.rows.size(), 25u) << c.status.value_or(0);
            EXPECT_EQ(q.failures, 3u) << c.status.value_or(0);
            // The delay runs from the acknowledgement at may1 + 20, not from the take at may1 +
            // 10.
            EXPECT_EQ(q.retry_at, may1 + 20 + 1200) << c.status.value_or(0);
            // Back-off binds a forced take as well, up to the exact second of retry_at.
            EXPECT_EQ(f.take(may1 + 20 + 1199, TakeMode::now), BatchPlan{WaitUntil{may1 + 1220}});
            EXPECT_TRUE(std::holds_alternative<Batch>(f.take(may1 + 1220, TakeMode::now)));
        }
    }
}

TEST(TelemetryQueue, BackOffDoublesUpToSixHours) {
    // The delay starts at 300 seconds and doubles with each failure. The seventh is 19200; the
    // eighth would be 38400 and is held at 21600, which is six hours.
    const std::vector<double> delays = {300, 600, 1200, 2400, 4800, 9600, 19200, 21600, 21600};
    QueueFolder f;
    f.fill(1, may1);
    double now = may1;
    for (std::size_t k = 0; k < delays.size(); ++k) {
        const Batch batch = f.take_batch(now);
        f.acknowledge(batch, 503, now);
        EXPECT_EQ(f.queue().retry_at, now + delays[k]) << k;
        // Moves to exactly retry_at, so the next round also checks that a take is allowed at that
        // very second.
        now += delays[k];
    }
    EXPECT_EQ(f.queue().failures, delays.size());
    // Doubling this many times would overflow, so the largest count must reach the cap as well.
    EXPECT_EQ(detail::backoff_delay(std::numeric_limits<std::uint32_t>::max()), 21600);
    TelemetryQueue most{.rows = {{1, nlohmann::json::object()}}, .failures = std::numeric_limits<std::uint32_t>::max()};
    detail::acknowledge_batch(most, Batch{.count = 1, .last_row_id = 1}, 500, may1);
    EXPECT_EQ(most.failures, std::numeric_limits<std::uint32_t>::max());  // stays, never wraps
}

TEST(TelemetryQueue, RowsOlderThan30DaysGo) {
    QueueFolder f;
    // One row on each side of the limit: 31 days before may1 is March 31st, 30 days before is
    // April 1st. A row exactly 30 days old stays.
    f.fill(1, may1 - 31 * day);
    f.fill(1, may1 - 30 * day);
    ASSERT_EQ(f.queue().rows.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Batch>(f.take(may1, TakeMode::now)));
    const TelemetryQueue q = f.queue();
    ASSERT_EQ(q.rows.size(), 1u);
    EXPECT_EQ(q.rows[0].row["day"], "2024-04-01");

    // The same pruning on the other path: an enqueue drops old rows even if no batch is ever
    // taken.
    QueueFolder g;
    g.fill(1, may1 - 31 * day);
    g.enqueue(1, may1);
    EXPECT_EQ(g.queue().rows.size(), 1u);
}

TEST(TelemetryQueue, RowsOutsideTheSchemaAreNeverSent) {
    QueueFolder f;
    f.fill(2, may1);
    // Edits the stored queue behind the enqueue, which would not build such rows: id 1 gains a
    // property outside the schema, and the new id 3 lacks most of the required ones.
    TelemetryQueue q = f.queue();
    q.rows[0].row["extra"] = "leak";
    q.rows.push_back({q.next_row_id++, nlohmann::json{{"day", "2024-05-01"}, {"event", "app_opened"}}});
    ASSERT_TRUE(write_telemetry_queue(f.support(), q));
    const Batch batch = f.take_batch(may1);
    EXPECT_EQ(batch.count, 1u);
    EXPECT_EQ(batch.body.find("leak"), std::string::npos);
    // The take also removes the refused rows from the file, so they do not come up again with the
    // next batch.
    EXPECT_EQ(ids_of(f.queue()), std::vector<std::uint64_t>{2});
}

// Without consent every enqueue and every take leaves the empty queue.
TEST(TelemetryQueue, ConsentRules) {
    struct Case {
        std::string name;
        UsageContext context;
        bool allowed;
    };
    // The application id decides what a missing choice means: a release sends only after consent,
    // while beta and preview send unless refused. A test build does not send even with consent.
    const std::vector<Case> cases = {
        {"release, consent given", with_sharing(Sharing::on), true},
        {"release, not set", with_sharing(Sharing::not_set), false},
        {"release, refused", with_sharing(Sharing::off), false},
        {"test build, consent given", with_sharing(Sharing::on, "app.vobi.Vobi.test"), false},
        {"beta, not set", with_sharing(Sharing::not_set, "app.vobi.phone"), true},
        {"beta, refused", with_sharing(Sharing::off, "app.vobi.phone"), false},
        {"preview, not set", with_sharing(Sharing::not_set, "app.vobi.phone.preview"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(telemetry_allowed(c.context), c.allowed) << c.name;
        for (int operation = 0; operation < 2; ++operation) {
            QueueFolder f;
            // The rows are planted with the consenting context, so a refusal has something to
            // clear.
            f.fill(3, may1);
            if (operation == 0) {
                auto added = telemetry_enqueue(f.support(), AppOpened{}, c.context, may1);
                // A refusal is not an error: the call succeeds and its value is false.
                ASSERT_TRUE(added) << c.name;
                EXPECT_EQ(*added, c.allowed) << c.name;
            } else {
                const BatchPlan plan = f.take(may1, TakeMode::now, c.context);
                EXPECT_EQ(std::holds_alternative<Batch>(plan), c.allowed) << c.name;
            }
            const TelemetryQueue q = f.queue();
            if (c.allowed) {
                EXPECT_FALSE(q.rows.empty()) << c.name;
            } else {
                TelemetryQueue emptied;
                // The three planted rows used ids 1 to 3. Starting again at 1 would let a late
                // acknowledgement remove new rows that happen to carry the old ids.
                emptied.next_row_id = 4;  // ids go on
                EXPECT_EQ(q, emptied) << c.name;
            }
        }
    }
}

// However the queue changed between take and acknowledgement, the
// acknowledgement removes the rows that were sent and nothing else.
TEST(TelemetryQueue, AcknowledgementRemovesExactlyTheRowsSent) {
    // The change runs between the take of ids 1 to 50 and its acknowledgement with 204.
    struct Case {
        std::string name;
        std::function<void(QueueFolder&)> meanwhile;
        std::vector<std::uint64_t> left;  // row ids after the acknowledgement
    };
    const std::vector<Case> cases = {
        {"nothing", [](QueueFolder&) {}, id_range(51, 75)},
        {"more rows", [](QueueFolder& f) { f.enqueue(5, may1); }, id_range(51, 80)},
        {"emptied and filled again",
         [](QueueFolder& f) {
             // The refused enqueue clears ids 1 to 75, and the 60 new rows get 76 to 135. None
             // lies at or below 50, so the acknowledgement removes nothing, where a removal by
             // count would take 50 unsent rows.
             ASSERT_TRUE(telemetry_enqueue(f.support(), AppOpened{}, with_sharing(Sharing::off), may1));
             f.enqueue(60, may1);
         },
         id_range(76, 135)},
        {"oldest dropped at the cap", [](QueueFolder& f) { f.enqueue(430, may1); },  // 505 rows: ids 1 to 5 drop
         id_range(51, 505)},
        {"rows aged out",
         [](QueueFolder& f) {
             f.fill(10, may1 + 31 * day);  // the next day's enqueue prunes all 75
             f.enqueue(1, may1 + 31 * day);
         },
         id_range(76, 86)},
        {"acknowledged twice",
         [](QueueFolder& f) {
             // Settles the batch once here, so the acknowledgement in the loop below is the
             // second. It finds no id up to 50 and must leave 51 to 78 alone.
             TelemetryQueue q = f.queue();
             detail::acknowledge_batch(q, Batch{.count = 50, .last_row_id = 50, .taken_at = may1}, 204, may1);
             ASSERT_TRUE(write_telemetry_queue(f.support(), q));
             f.enqueue(3, may1);
         },
         id_range(51, 78)},
    };
    for (const Case& c : cases) {
        QueueFolder f;
        f.fill(75, may1 - day);
        const Batch batch = f.take_batch(may1);
        ASSERT_EQ(batch.last_row_id, 50u);
        c.meanwhile(f);
        f.acknowledge(batch, 204, may1 + 5);
        EXPECT_EQ(ids_of(f.queue()), c.left) << c.name;
    }
}

TEST(TelemetryQueue, ALateAnswerLeavesTheBatchNowInFlightAlone) {
    QueueFolder f;
    f.fill(60, may1);
    const Batch first = f.take_batch(may1);
    // The 120 second hold has run out, so the same 50 rows are taken again and the in-flight mark
    // moves to may1 + 120. Both batches carry the same ids; the time they were taken tells them
    // apart.
    const Batch again = f.take_batch(may1 + 120);  // the first answer is late
    EXPECT_EQ(again.last_row_id, first.last_row_id);
    f.enqueue(1, may1 + 121);

    // The late failure of the first changes nothing ...
    f.acknowledge(first, std::nullopt, may1 + 130);
    EXPECT_EQ(f.queue().in_flight, may1 + 120);
    EXPECT_FALSE(f.queue().retry_at);
    // ... its late success removes its rows but keeps the mark of the second.
    f.acknowledge(first, 204, may1 + 131);
    EXPECT_EQ(ids_of(f.queue()), id_range(51, 61));
    EXPECT_EQ(f.queue().in_flight, may1 + 120);
    // The second's own answer settles it; its rows went with the first.
    f.acknowledge(again, 204, may1 + 140);
    EXPECT_FALSE(f.queue().in_flight);
    EXPECT_EQ(ids_of(f.queue()), id_range(51, 61));
    // Eleven rows are left, and their hour of waiting starts again from this answer.
    EXPECT_EQ(f.queue().since, may1 + 140);
}

TEST(TelemetryQueue, UtcDays) {
    struct Case {
        double now;
        std::string day;
    };
    // The second value lies a tenth of a second before midnight and -0.5 just before 1970, so both
    // must round down to the earlier day. A time that is not finite has no day and falls back to
    // the first one.
    const std::vector<Case> cases = {
        {may1, "2024-05-01"},
        {1714521599.9, "2024-04-30"},
        {0, "1970-01-01"},
        {-0.5, "1969-12-31"},
        {std::numeric_limits<double>::quiet_NaN(), "1970-01-01"},
        {std::numeric_limits<double>::infinity(), "1970-01-01"},
    };
    for (const Case& c : cases) EXPECT_EQ(utc_day_text(c.now), c.day) << c.now;
    const std::string reference = new_reference_value();
    EXPECT_EQ(reference.size(), 32u);
    EXPECT_EQ(reference.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(new_reference_value(), reference);
}
