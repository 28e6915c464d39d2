#pragma once
// Small operations several subsystems share: random hexadecimal ids, the
// system clock, word counts and white-space splitting, strict text-to-number
// readers, silence in front of a track, notes bullets from a plain list, and
// the small callbacks handed to the notes writer and the memory index.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vobi-core/records/notes_record.hpp"
#include "vobi-core/records/turns.hpp"

namespace vobi {

// 2 x n lowercase hexadecimal digits from the system's random source.
std::string random_bytes(std::size_t n);

// --- Clock -------------------------------------------------------------------

// The time source the model store is handed.
class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic seconds since this process's clock epoch.
    virtual double clock_now() const = 0;
    // Seconds since 1970-01-01T00:00:00Z.
    virtual double clock_wall_now() const = 0;
    // The time left until a monotonic deadline; none when it has passed
    // (or the difference is not a finite positive number).
    virtual std::optional<std::chrono::duration<double>> clock_until(double deadline) const = 0;
};

class SystemClock final : public Clock {
public:
    double clock_now() const override;
    double clock_wall_now() const override;
    std::optional<std::chrono::duration<double>> clock_until(double deadline) const override;
};

// --- Texts and numbers -------------------------------------------------------

// count + the words of the turn's text and of each aside's text.
std::uint64_t count_words(std::uint64_t count, const Turn& turn);
// The white-space separated pieces of a text, as slices of it.
std::vector<std::string_view> collect_str_pieces(std::string_view text);
// Every occurrence of `pattern` removed, found left to right without
// overlap (an empty pattern removes nothing).
std::string remove_all_occurrences(std::string_view text, std::string_view pattern);
std::vector<float> pad_front_with_silence(std::vector<float> samples, std::size_t count);
// The signed decimal number after the first 8 characters ("Speaker 12").
std::optional<std::int64_t> parse_number_in_text(std::string_view text);
// Exactly two ASCII digits whose value is below `limit`.
std::optional<std::uint32_t> parse_two_digits(std::string_view text, std::uint32_t limit);

// --- Notes ---------------------------------------------------------------------

// The strings of the array under `key` as bullets with fresh ids; none when
// the key is missing, is no array or holds anything but strings.
std::optional<std::vector<Bullet>> read_json_list_field(const nlohmann::json& value, std::string_view key);
// The notes value with "done" removed from every object of "actions".
nlohmann::json notes_value_without_done(nlohmann::json notes_value);

// --- Callbacks -------------------------------------------------------------------

struct ProgressReport {
    std::uint64_t step = 0;
    std::uint64_t steps = 0;
    std::uint64_t tokens = 0;
    bool operator==(const ProgressReport&) const = default;
};

// Answers whether to keep going.
using KeepGoing = std::function<bool(const ProgressReport&)>;

// The keep-going check that never stops a run.
struct NeverCancel {
    bool operator()(const ProgressReport&) const { return true; }
};

// What a model generation calls with the number of tokens it has just
// produced; answers whether to keep going.
using TokenProgress = std::function<bool(std::uint64_t new_tokens)>;

// Adds the new tokens to the run's count, then asks the caller's check with
// the step and steps the writer holds at that moment. The three counts are
// the writer's own variables and must outlive the callback.
TokenProgress step_progress_adapter(std::uint64_t& tokens, const std::uint64_t& step, const std::uint64_t& steps,
                                    KeepGoing keep_going);
// The same for a job of one step: reports (0, 1, tokens).
TokenProgress single_step_progress_adapter(std::uint64_t& tokens, KeepGoing keep_going);

// The forgotten-name check of the sync rows, in the shape the memory index
// takes: false for no name (the empty text), else the people view's answer.
std::function<bool(std::string_view)> sync_forgotten_name_filter(
    std::function<bool(std::string_view)> is_forgotten_name);

}  // namespace vobi
