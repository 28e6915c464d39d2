#pragma once
// The queue's decisions without the file around them: what one operation does
// to a queue that was read, under both locks. Shared by queue.cpp and the
// tests, which check them as tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vobi-core/telemetry/queue.hpp"

namespace vobi::telemetry_detail {

// The queue never holds more rows: every event rewrites the whole file, and
// a long time offline must not grow it without bound.
inline constexpr std::size_t max_rows = 500;
// Rows older than this many UTC days are no longer worth sending.
inline constexpr int kept_days = 30;
// Rows per upload: one batch stays a small request.
inline constexpr std::size_t batch_rows = 50;
// A batch is due at this many rows, so busy days send soon ...
inline constexpr std::size_t due_rows = 20;
// ... and otherwise an hour after the first waiting row.
inline constexpr double due_after_seconds = 3600;
// No other batch is taken while one is in flight for this long: well beyond
// curl's own 15-second limit, and short enough that a batch whose
// acknowledgement never came (the program ended mid-upload) goes again.
inline constexpr double in_flight_seconds = 120;
// Back-off after a failed upload: 300 s doubling per consecutive failure, at
// most six hours, so a server that is down is asked a few times a day.
inline constexpr double backoff_base_seconds = 300;
inline constexpr double backoff_most_seconds = 21600;
inline constexpr std::uint32_t backoff_most_doublings = 16;

// Everything forgotten: no rows, no reference, no marks; the row ids go on
// from where they were so a late acknowledgement cannot match new rows.
void empty_queue(TelemetryQueue& queue);

// Drops rows dated before `today` minus 30 days and rows without a day.
void prune_old_rows(TelemetryQueue& queue, std::string_view today);

// Step of telemetry_enqueue: whether a row was added.
bool enqueue_event(TelemetryQueue& queue, const UsageEvent& event, const UsageContext& context, double now);

// Step of telemetry_take_batch.
BatchPlan next_batch(TelemetryQueue& queue, const UsageContext& context, TakeMode mode, double now);

// Step of telemetry_acknowledge.
void acknowledge_batch(TelemetryQueue& queue, const Batch& batch, std::optional<int> status, double now);

// Whether an answer settles a batch for good (delivered, or refused in a way
// that sending again cannot change).
bool settles_batch(std::optional<int> status);

// A row as the file and upload bodies hold it: no white space, keys in byte
// order, bytes that are not UTF-8 as U+FFFD.
void append_compact_row(const nlohmann::json& row, std::string& out);

// Seconds to wait after a failure, given the failures before it.
double backoff_delay(std::uint32_t failures_before);

}  // namespace vobi::telemetry_detail
