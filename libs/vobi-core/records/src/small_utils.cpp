/*
 * Independent helpers of the records module: random hex text, clock readings, word counting and
 * splitting, strict number parsing, JSON list handling and callback adapters. Random bytes come
 * from getrandom, with a generated UUID text in their place when it fails, so random_bytes has no
 * error to report. The monotonic clock counts from an epoch that its first use in the process
 * sets. The parsers answer nullopt for input they do not accept, and the progress adapters keep
 * references to counters their caller owns.
 */
#include "vobi-core/records/small_utils.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <kit-text/text.hpp>
#include <nlohmann/json.hpp>

#include "vobi-core/records/hex_text.hpp"

namespace vobi {
namespace {

// A version-4 UUID text from whatever entropy is left when the random source
// has failed: the clocks, the process id, a counter and the standard library's
// device.
std::string fallback_uuid_text() {
    // Tells apart calls that fall into the same clock tick of one process.
    static std::atomic<std::uint64_t> counter{0};
    timespec mono{};
    timespec real{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    ::clock_gettime(CLOCK_REALTIME, &real);
    std::seed_seq seed{static_cast<std::uint32_t>(mono.tv_nsec), static_cast<std::uint32_t>(mono.tv_sec),
                       static_cast<std::uint32_t>(real.tv_nsec), static_cast<std::uint32_t>(real.tv_sec),
                       static_cast<std::uint32_t>(::getpid()),   static_cast<std::uint32_t>(counter.fetch_add(1))};
    std::mt19937_64 gen(seed);
    std::uint64_t hi = gen();
    std::uint64_t lo = gen();
    // XOR mixes the device's bits into the seeded ones, so a poor device takes nothing away from
    // them.
    try {
        std::random_device device;
        hi ^= (static_cast<std::uint64_t>(device()) << 32) | device();
        lo ^= (static_cast<std::uint64_t>(device()) << 32) | device();
    } catch (...) {
        // No device either: the clocks and counter stand alone.
    }
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
    // `hi` gives the first three groups (32, 16 and 16 bits) and `lo` the last two (16 and 48), 36
    // characters with the dashes.
    return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff, lo >> 48,
                       lo & 0xffffffffffffULL);
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from `got` until the buffer is full. After false the buffer may be filled in part.
bool fill_random(std::vector<std::uint8_t>& buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::getrandom(buffer.data() + got, buffer.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

timespec clock_epoch() {
    static const timespec epoch = [] {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }();  // set once per process, safe when threads race
    return epoch;
}

// A `to` before `from` gives 0, never a negative time. From 1 s 900,000,000 ns to 3 s 100,000,000
// ns the differences are 2 and -800,000,000; the borrow makes them 1 and 200,000,000, so 1.2.
double seconds_between(const timespec& from, const timespec& to) {
    if (to.tv_sec < from.tv_sec || (to.tv_sec == from.tv_sec && to.tv_nsec < from.tv_nsec)) return 0.0;
    std::int64_t secs = to.tv_sec - from.tv_sec;
    std::int64_t nanos = to.tv_nsec - from.tv_nsec;
    if (nanos < 0) {
        --secs;
        nanos += 1'000'000'000;
    }
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string random_bytes(std::size_t n) {
    std::vector<std::uint8_t> buffer(n, 0);
    if (!fill_random(buffer)) {
        // The characters of the UUID text are encoded in place of random bytes, at most the 36
        // there are.
        const std::string uuid = fallback_uuid_text();
        return encode_hex(std::string_view(uuid).substr(0, std::min<std::size_t>(n, uuid.size())));
    }
    return encode_hex(buffer);
}

double SystemClock::clock_now() const {
    // Read before `now`: the first call sets the epoch, which would otherwise lie after the
    // reading.
    const timespec epoch = clock_epoch();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return seconds_between(epoch, now);
}

double SystemClock::clock_wall_now() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return seconds_between(timespec{0, 0}, now);
}

std::optional<std::chrono::duration<double>> SystemClock::clock_until(double deadline) const {
    const double left = deadline - clock_now();
    // nullopt stands for a deadline already reached and also for one that is infinite or NaN.
    if (!std::isfinite(left) || left <= 0.0) return std::nullopt;
    return std::chrono::duration<double>(left);
}

// Adds to a running count, which suits a fold over turns; asides count along with the turn's own
// text.
std::uint64_t count_words(std::uint64_t count, const Turn& turn) {
    count += count_words(turn.text);
    for (const Aside& a : turn.asides) count += count_words(a.text);
    return count;
}

// The pieces are views into `text` and last only as long as its buffer. `start` is npos between
// words, so a run of white space yields no empty piece.
std::vector<std::string_view> collect_str_pieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    pieces.reserve(4);
    std::size_t start = std::string_view::npos;
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t) {
        if (kit::text::is_white_space(c)) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    });
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

std::string remove_all_occurrences(std::string_view text, std::string_view pattern) {
    // An empty pattern matches everywhere without moving `at`, and the loop would not end.
    if (pattern.empty()) return std::string(text);
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t found = text.find(pattern, at);
        if (found == std::string_view::npos) break;
        out.append(text.substr(at, found - at));
        // Goes on behind the match, so text that a removal joins is not searched again: taking
        // "ab" out of "aabb" leaves "ab".
        at = found + pattern.size();
    }
    out.append(text.substr(at));
    return out;
}

std::vector<float> pad_front_with_silence(std::vector<float> samples, std::size_t count) {
    if (count == 0) return samples;
    std::vector<float> out(count + samples.size(), 0.0f);
    std::copy(samples.begin(), samples.end(), out.begin() + static_cast<std::ptrdiff_t>(count));
    return out;
}

// Skips the first eight code points, whatever they are, and reads all the rest as one decimal
// number with an optional sign. Text that ends too early, a lone sign or any other character gives
// nullopt.
std::optional<std::int64_t> parse_number_in_text(std::string_view text) {
    std::size_t at = 0;
    for (int k = 0; k < 8; ++k) {
        if (at >= text.size()) return std::nullopt;
        at += kit::text::decode_at(text, at).length;
    }
    std::string_view rest = text.substr(at);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    // Accumulate toward the sign so that the most negative value fits.
    std::int64_t value = 0;
    for (const char c : rest) {
        if (!is_digit(c)) return std::nullopt;
        const int d = c - '0';
        if (negative) {
            // Tested before the step, since signed overflow is undefined. At -922337203685477580 a
            // digit 8 passes and gives exactly the minimum; for a 9 the bound is
            // -922337203685477579 and the number is refused.
            if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
            value = value * 10 - d;
        } else {
            if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
            value = value * 10 + d;
        }
    }
    return value;
}

// `limit` is exclusive: with 60, "59" gives 59 and "60" gives nullopt, as does "7" for its length.
std::optional<std::uint32_t> parse_two_digits(std::string_view text, std::uint32_t limit) {
    if (text.size() != 2 || !is_digit(text[0]) || !is_digit(text[1])) return std::nullopt;
    const auto v = static_cast<std::uint32_t>((text[0] - '0') * 10 + (text[1] - '0'));
    if (v >= limit) return std::nullopt;
    return v;
}

// All or nothing: one element that is not a string discards the whole list. An empty array gives
// an empty list, a missing key nullopt.
std::optional<std::vector<Bullet>> read_json_list_field(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_array()) return std::nullopt;
    std::vector<Bullet> out;
    out.reserve(it->size());
    for (const auto& element : *it) {
        std::string id = random_bytes(8);
        if (!element.is_string()) return std::nullopt;
        out.push_back(Bullet{std::move(id), element.get<std::string>()});
    }
    return out;
}

// Changes its own copy; a value of another shape comes back as it was.
nlohmann::json notes_value_without_done(nlohmann::json notes_value) {
    if (notes_value.is_object()) {
        const auto it = notes_value.find("actions");
        if (it != notes_value.end() && it->is_array()) {
            for (auto& element : *it) {
                if (element.is_object()) element.erase("done");
            }
        }
    }
    return notes_value;
}

// The counters are captured by reference and must outlive the returned function; a step the caller
// advances shows in the next report. `tokens` adds up: 5 and then 3 new tokens are reported as 5
// and 8.
TokenProgress step_progress_adapter(std::uint64_t& tokens, const std::uint64_t& step, const std::uint64_t& steps,
                                    KeepGoing keep_going) {
    return [&tokens, &step, &steps, keep_going = std::move(keep_going)](std::uint64_t new_tokens) {
        tokens += new_tokens;
        return keep_going(ProgressReport{step, steps, tokens});
    };
}

// Reports step 0 of 1 throughout, so only `tokens` has to outlive the returned function.
TokenProgress single_step_progress_adapter(std::uint64_t& tokens, KeepGoing keep_going) {
    return [&tokens, keep_going = std::move(keep_going)](std::uint64_t new_tokens) {
        tokens += new_tokens;
        return keep_going(ProgressReport{0, 1, tokens});
    };
}

std::function<bool(std::string_view)> sync_forgotten_name_filter(
    std::function<bool(std::string_view)> is_forgotten_name) {
    // An empty name is answered with false without asking `f`.
    return [f = std::move(is_forgotten_name)](std::string_view name) { return !name.empty() && f(name); };
}

}  // namespace vobi
