#pragma once
// The usage-event queue: `telemetry.json` in the support folder, where rows
// wait until a diagnostics thread uploads them in batches.
//
//   telemetry_enqueue      validate an event and queue its row
//   telemetry_take_batch   whether a batch is due, and take it
//   telemetry_acknowledge  settle an upload: drop exactly the rows that were
//                          sent, or back off
//   read/write_telemetry_queue, telemetry_queue_text   the file itself
//   telemetry_allowed      the consent rule
//
// Both programs, and several threads in each, use the file at once: every
// operation is one read-modify-write under a process-wide mutex and then an
// exclusive flock on `telemetry.lock`, always in that order, never held
// during an upload. The support folder is created 0700 and both files are
// 0600: the queue says when the user records and what fails.
//
// Consent: when telemetry is not allowed (a test build, or no consent) every
// enqueue and every take empties the queue, so nothing collected before can
// be sent later. Rows older than 30 days and rows outside the schema are
// dropped; the queue holds at most 500 rows and one app_opened row per UTC
// day. All times are wall-clock seconds since 1970 handed in by the caller.
//
// Each row gets a queue-local id, increasing and never reused, kept beside it
// in the file. A batch names the last id it holds, so its acknowledgement
// removes exactly the rows that were sent, whatever was pruned, emptied or
// appended meanwhile, and a second acknowledgement of the same batch removes
// nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/records/device_readers.hpp"
#include "vobi-core/records/error.hpp"
#include "vobi-core/telemetry/usage_events.hpp"

namespace vobi {

struct QueuedRow {
    std::uint64_t id = 0;
    nlohmann::json row{};
    bool operator==(const QueuedRow&) const = default;
};

struct TelemetryQueue {
    std::optional<Reference> reference{};              // today's reference
    std::optional<std::string> opened{};               // UTC day of the last app_opened row
    std::vector<QueuedRow> rows{};                     // oldest first, at most 500
    std::optional<double> since{};                     // the waiting rows count from then
    std::optional<double> retry_at{};                  // after a failure: no batch before
    std::uint32_t failures = 0;                        // consecutive failed uploads
    std::optional<double> in_flight{};                 // when the batch in flight was taken
    std::optional<std::uint64_t> in_flight_last_id{};  // the last row id of that batch
    std::uint64_t next_row_id = 1;
    bool operator==(const TelemetryQueue&) const = default;
};

// A batch to upload: the body and which rows it holds.
struct Batch {
    std::string body{};  // {"events":[...],"schema":1}
    std::size_t count = 0;
    std::uint64_t last_row_id = 0;
    double taken_at = 0.0;  // tells a batch taken again apart from the first take
    bool operator==(const Batch&) const = default;
};
struct WaitUntil {
    double time = 0.0;
    bool operator==(const WaitUntil&) const = default;
};
struct Idle {
    bool operator==(const Idle&) const = default;
};
using BatchPlan = std::variant<Batch, WaitUntil, Idle>;

// Whether a take waits for the batching rules (20 rows or an hour) or sends
// what there is at once.
enum class TakeMode : std::uint8_t { when_due, now };

template <class T>
using QueueResult = std::expected<T, Error>;

// True when a row was added; false when nothing was (not allowed, a second
// app_opened today, an event outside the schema).
QueueResult<bool> telemetry_enqueue(const std::filesystem::path& support, const UsageEvent& event,
                                    const UsageContext& context, double now);

// The batch due now, or when the next one will be. Takes are kept apart by the
// in-flight mark for two minutes, so a batch whose upload never ended is
// taken again later.
QueueResult<BatchPlan> telemetry_take_batch(const std::filesystem::path& support, const UsageContext& context,
                                            TakeMode mode, double now);

// The outcome of uploading `batch`: an HTTP status, or none when no answer
// came. 2xx and 4xx (but 408 and 429) settle it; anything else backs off.
QueueResult<void> telemetry_acknowledge(const std::filesystem::path& support, const Batch& batch,
                                        std::optional<int> status, double now);

// --- The file -------------------------------------------------------------------

std::filesystem::path telemetry_queue_path(const std::filesystem::path& support);  // telemetry.json
std::filesystem::path telemetry_lock_path(const std::filesystem::path& support);   // telemetry.lock

// Compact JSON, every key present: reference, opened, rows, since, retryAt,
// failures, inFlight, then rowIds, inFlightLastId, nextRowId.
std::string telemetry_queue_text(const TelemetryQueue& queue);
// None when the text is not a queue (not JSON, a key given twice, a value of
// the wrong kind, text after the object).
std::optional<TelemetryQueue> parse_telemetry_queue(std::string_view text);

// The queue of the support folder; the empty queue when the file is missing
// or does not read. Takes no lock.
TelemetryQueue read_telemetry_queue(const std::filesystem::path& support);
// Replaces telemetry.json atomically (0600). Takes no lock.
QueueResult<void> write_telemetry_queue(const std::filesystem::path& support, const TelemetryQueue& queue);

// --- Rules -------------------------------------------------------------------

// Never for a test build; on the release channel only with consent given; on
// beta and preview unless consent was refused.
bool telemetry_allowed(const UsageContext& context);

// "%Y-%m-%d" of the floor of the time in UTC; 1970-01-01 when not finite.
std::string utc_day_text(double now);

// 32 lowercase hexadecimal digits from the system's random source.
std::string new_reference_value();

}  // namespace vobi
