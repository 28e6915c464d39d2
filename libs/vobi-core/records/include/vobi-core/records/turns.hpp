#pragma once
// The transcript's turns as meeting.json stores them, and the small rules of
// the turns module that shape them:
//
//   - `Turn` and `Aside` records (the `turns` key of a meeting), with the
//     lenient `asides` and `words` fields: a damaged list reads as empty;
//   - word times stored as one compact text of whole hundredths of a second
//     (`encode_word_times`, `decode_word_times`);
//   - marks: punctuation-only words lean on the speaker next to them;
//   - asides: a very short interjection of another voice inside one speaker's
//     flow is kept as an aside of the turn it interrupted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vobi-core/records/json_record.hpp"

namespace vobi {

// The time span of one word, seconds on the meeting's audio time line.
struct WordSpan {
    double start = 0.0;
    double end = 0.0;
    bool operator==(const WordSpan&) const = default;
};

struct Aside {
    std::uint64_t at = 0;  // words of the host turn's text before the aside
    double end = 0.0;
    std::string speaker{};
    double start = 0.0;
    std::string text{};
    std::vector<WordSpan> words{};
    bool operator==(const Aside&) const = default;
};

struct Turn {
    std::vector<Aside> asides{};
    double end = 0.0;
    std::string speaker{};
    double start = 0.0;
    std::string text{};
    std::vector<WordSpan> words{};
    bool operator==(const Turn&) const = default;
};

// A recognised word with its speaker label, the unit the turn assembly labels.
struct SpeakerWord {
    std::string text{};
    double start = 0.0;
    double end = 0.0;
    std::string speaker{};
    bool operator==(const SpeakerWord&) const = default;
};

// --- Word-time text ----------------------------------------------------------

// "s d g d g d ...": first start and duration, then gap and duration per word,
// in hundredths of a second (halves away from zero). Empty list: "".
std::string encode_word_times(const std::vector<WordSpan>& words);
// Any text it cannot read gives an empty list.
std::vector<WordSpan> decode_word_times(std::string_view text);

// Byte ranges of the pieces of `text` between single spaces, when there are
// exactly `count` of them (count > 0); else none.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> word_spans(std::string_view text, std::size_t count);

// Words as maximal runs of characters that are not Unicode White_Space.
std::size_t count_words(std::string_view text);

// --- Readers and writers -----------------------------------------------------

json::Read<Turn> read_turn(const json::Node& node, json::Path path);
// The `turns` value of a meeting: null gives absent.
json::Read<std::optional<std::vector<Turn>>> read_turns(const json::Node& node, json::Path path);
json::Read<std::optional<std::vector<Turn>>> turns_from_json_value(const nlohmann::json& value);
// Steps over a meeting's `turns` value in a text, checking it as `read_turns`
// reads it there but building nothing: it accepts exactly the values that
// `read_turns` accepts (the wording of a refusal may differ). The number of
// turns, or none for null.
json::Read<std::optional<std::size_t>> skim_turns(json::Cursor& cursor);
// Never fails: a bad list gives an empty one.
std::vector<Aside> read_turn_asides(const json::Node& node);
json::Read<std::vector<Aside>> read_asides_list(const json::Node& node);
std::vector<WordSpan> read_word_times(const json::Node& node);

nlohmann::json turn_to_value(const Turn& turn);
// The text `write_sorted_pretty_json` gives for `turn_to_value`, appended at
// `level`, without building the value (for a long call's many turns).
void write_turn_sorted_pretty(const Turn& turn, unsigned level, std::string& out);
// Whether `text` is the compact text (`write_compact_json`'s) of the value
// that meeting.json's `turns`, written from `turns`, reads back as: what a
// reader of the file sees, told without writing the file's text and reading
// it back. False when a turn holds asides (written the value's way) or a
// time that is not finite (never written).
bool is_turns_text_as_read(std::span<const Turn> turns, std::string_view text);

// --- Marks and asides --------------------------------------------------------

// Not empty after trimming white space, and no letter or digit of any script.
bool is_mark_word(std::string_view text);
// Starts (after white space) with one of ( [ { ¡ « ¿ ‘ “ „ ‹.
bool is_opening_mark(std::string_view text);
// Closing marks follow the previous word's speaker, opening marks the next's.
void attach_marks(std::vector<SpeakerWord>& words);

std::vector<Turn> fold_asides(std::vector<Turn> turns);
// `fold_asides` of a loaded meeting's turns (left unchanged when any turn
// already has asides).
std::vector<Turn> group_asides(std::vector<Turn> turns);

}  // namespace vobi
