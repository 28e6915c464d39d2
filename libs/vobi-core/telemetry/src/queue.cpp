#include "vobi-core/telemetry/queue.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <kit-process/unique_fd.hpp>

#include "telemetry_detail.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/small_utils.hpp"
#include "vobi-core/records/time_text.hpp"

namespace vobi {

namespace fs = std::filesystem;

namespace telemetry_detail {

namespace {

bool has_day_not_before(const nlohmann::json& row, std::string_view cutoff) {
    if (!row.is_object()) return false;
    const auto day = row.find("day");
    return day != row.end() && day->is_string() && day->get_ref<const std::string&>() >= cutoff;
}

// The UTC day number of a time, as `utc_day_text` counts it.
std::int64_t day_number(double now) { return time_from_seconds(std::isfinite(now) ? now : 0.0).days; }

std::string day_text_of(std::int64_t days) {
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace

void empty_queue(TelemetryQueue& queue) {
    const std::uint64_t next = queue.next_row_id;
    queue = TelemetryQueue{};
    queue.next_row_id = next;
}

void prune_old_rows(TelemetryQueue& queue, std::string_view today) {
    std::string cutoff;
    if (const auto t = parse_time_text(std::string(today) + "T00:00:00Z")) cutoff = day_text_of(t->days - kept_days);
    std::erase_if(queue.rows, [&](const QueuedRow& r) { return !has_day_not_before(r.row, cutoff); });
}

bool enqueue_event(TelemetryQueue& queue, const UsageEvent& event, const UsageContext& context, double now) {
    if (!telemetry_allowed(context)) {
        empty_queue(queue);
        return false;
    }
    const std::string today = utc_day_text(now);
    const bool app_opened = std::holds_alternative<AppOpened>(event);
    if (app_opened && queue.opened == today) return false;
    Reference reference = queue.reference && queue.reference->day == today
                              ? *queue.reference
                              : Reference{.day = today, .value = new_reference_value()};
    auto row = build_usage_event_row(event, context, today, reference.value);
    if (!row) return false;
    queue.reference = std::move(reference);
    if (app_opened) queue.opened = today;
    prune_old_rows(queue, today);
    if (queue.rows.size() >= max_rows) {
        const auto over = static_cast<std::ptrdiff_t>(queue.rows.size() - (max_rows - 1));
        queue.rows.erase(queue.rows.begin(), queue.rows.begin() + over);
    }
    queue.rows.push_back({queue.next_row_id++, std::move(*row)});
    if (!queue.since) queue.since = now;
    return true;
}

BatchPlan next_batch(TelemetryQueue& queue, const UsageContext& context, TakeMode mode, double now) {
    if (!telemetry_allowed(context)) {
        empty_queue(queue);
        return Idle{};
    }
    prune_old_rows(queue, utc_day_text(now));
    if (queue.rows.empty()) {
        queue.since.reset();
        return Idle{};
    }
    if (queue.in_flight && now < *queue.in_flight + in_flight_seconds) {
        return WaitUntil{*queue.in_flight + in_flight_seconds};
    }
    if (queue.retry_at && now < *queue.retry_at) return WaitUntil{*queue.retry_at};
    if (!queue.since) queue.since = now;
    const bool due = mode == TakeMode::now || queue.rows.size() >= due_rows || now >= *queue.since + due_after_seconds;
    if (!due) return WaitUntil{*queue.since + due_after_seconds};

    // A row outside the schema (an older build, a hand-edited file) is never
    // sent: the rows of the batch are checked as they are taken.
    std::size_t n = 0;
    std::erase_if(queue.rows, [&](const QueuedRow& r) {
        if (n == batch_rows) return false;
        if (!validate_usage_event_row(r.row)) return true;
        ++n;
        return false;
    });
    if (n == 0) {
        queue.since.reset();
        return Idle{};
    }
    queue.in_flight = now;
    queue.in_flight_last_id = queue.rows[n - 1].id;
    // {"events":[...],"schema":1}: keys in byte order, rows compact.
    Batch batch{.body = "{\"events\":[", .count = n, .last_row_id = queue.rows[n - 1].id, .taken_at = now};
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) batch.body += ',';
        append_compact_row(queue.rows[k].row, batch.body);
    }
    batch.body += "],\"schema\":1}";
    return batch;
}

void append_compact_row(const nlohmann::json& row, std::string& out) {
    out += row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool settles_batch(std::optional<int> status) {
    if (!status) return false;
    if (*status >= 200 && *status <= 299) return true;
    return *status >= 400 && *status <= 499 && *status != 408 && *status != 429;
}

double backoff_delay(std::uint32_t failures_before) {
    const std::uint32_t doublings = std::min(failures_before, backoff_most_doublings);
    return std::min(backoff_base_seconds * std::ldexp(1.0, static_cast<int>(doublings)), backoff_most_seconds);
}

void acknowledge_batch(TelemetryQueue& queue, const Batch& batch, std::optional<int> status, double now) {
    // The batch in flight is this one, or none is marked (the queue was
    // emptied meanwhile). A late answer for an older batch must not clear
    // the mark or the back-off of the one now in flight.
    const bool current =
        !queue.in_flight || (queue.in_flight == batch.taken_at && queue.in_flight_last_id == batch.last_row_id);
    if (settles_batch(status)) {
        // Ids only grow, so the rows up to the batch's last id are exactly
        // those of the batch that are still queued.
        std::erase_if(queue.rows, [&](const QueuedRow& r) { return r.id <= batch.last_row_id; });
        if (current) {
            queue.in_flight.reset();
            queue.in_flight_last_id.reset();
            queue.failures = 0;
            queue.retry_at.reset();
            queue.since = queue.rows.empty() ? std::nullopt : std::optional<double>(now);
        } else if (queue.rows.empty()) {
            queue.since.reset();
        }
        return;
    }
    if (!current) return;
    queue.in_flight.reset();
    queue.in_flight_last_id.reset();
    queue.retry_at = now + backoff_delay(queue.failures);
    if (queue.failures < std::numeric_limits<std::uint32_t>::max()) ++queue.failures;
}

}  // namespace telemetry_detail

namespace {

using kit::process::UniqueFd;

// Held for the whole of every read-modify-write in this process; the flock
// then orders this process against the other program. A thread that fails
// while holding it unwinds the guard, so later callers still get it.
std::mutex& telemetry_queue_lock() {
    static std::mutex lock;
    return lock;
}

// What decides whether a queue changed. Rows never change once queued and
// their ids are never reused, so the ids stand for the rows: no copy and no
// deep comparison of 500 rows on every operation.
struct QueueShape {
    std::optional<Reference> reference;
    std::optional<std::string> opened;
    std::vector<std::uint64_t> ids;
    std::optional<double> since, retry_at;
    std::uint32_t failures = 0;
    std::optional<double> in_flight;
    std::optional<std::uint64_t> in_flight_last_id;
    std::uint64_t next_row_id = 0;
    bool operator==(const QueueShape&) const = default;
};

QueueShape shape_of(const TelemetryQueue& q) {
    QueueShape s{.reference = q.reference,
                 .opened = q.opened,
                 .ids = {},
                 .since = q.since,
                 .retry_at = q.retry_at,
                 .failures = q.failures,
                 .in_flight = q.in_flight,
                 .in_flight_last_id = q.in_flight_last_id,
                 .next_row_id = q.next_row_id};
    s.ids.reserve(q.rows.size());
    for (const QueuedRow& r : q.rows) s.ids.push_back(r.id);
    return s;
}

// The queue under both locks: `work` changes it, and it is written back only
// when it changed, so a take that finds nothing due costs no write.
template <class Work>
auto with_queue(const fs::path& support, Work&& work) -> QueueResult<decltype(work(std::declval<TelemetryQueue&>()))> {
    const std::lock_guard guard(telemetry_queue_lock());
    if (auto made = ensure_private_dir(support); !made) return std::unexpected(std::move(made.error()));
    const fs::path lock_path = telemetry_lock_path(support);
    const UniqueFd lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return std::unexpected(os_error(errno, "telemetry: cannot open " + lock_path.string()));
    // An older lock file may be open to others; its content is nothing, but
    // whoever can open it can hold the queue up.
    (void)::fchmod(lock.get(), 0600);
    // Without the lock the other program's read-modify-write could interleave
    // with this one and lose or resend rows: no lock, no change.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(os_error(errno, "telemetry: cannot lock " + lock_path.string()));
    }
    TelemetryQueue queue = read_telemetry_queue(support);
    const QueueShape before = shape_of(queue);
    auto result = work(queue);
    if (shape_of(queue) != before) {
        auto written = write_telemetry_queue(support, queue);
        if (!written) return std::unexpected(std::move(written.error()));
    }
    return result;  // the lock file closes, then the mutex is released
}

}  // namespace

bool telemetry_allowed(const UsageContext& context) {
    const AppChannel channel = telemetry_channel_of_app_id(context.application_id, context.distribution);
    if (channel.test_build) return false;
    if (channel.channel == Channel::release) return context.sharing == Sharing::on;
    return context.sharing != Sharing::off;
}

std::string utc_day_text(double now) { return telemetry_detail::day_text_of(telemetry_detail::day_number(now)); }

std::string new_reference_value() { return random_bytes(16); }

QueueResult<bool> telemetry_enqueue(const fs::path& support, const UsageEvent& event, const UsageContext& context,
                                    double now) {
    return with_queue(support,
                      [&](TelemetryQueue& q) { return telemetry_detail::enqueue_event(q, event, context, now); });
}

QueueResult<BatchPlan> telemetry_take_batch(const fs::path& support, const UsageContext& context, TakeMode mode,
                                            double now) {
    return with_queue(support, [&](TelemetryQueue& q) { return telemetry_detail::next_batch(q, context, mode, now); });
}

QueueResult<void> telemetry_acknowledge(const fs::path& support, const Batch& batch, std::optional<int> status,
                                        double now) {
    auto done = with_queue(support, [&](TelemetryQueue& q) {
        telemetry_detail::acknowledge_batch(q, batch, status, now);
        return true;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace vobi
