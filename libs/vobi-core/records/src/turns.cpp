/*
 * Reads, checks and writes the turns of a transcript with their word times and asides, and
 * regroups words and turns. `turn_table` drives both `read_turn` and `turn_to_value`, while
 * `skim_turns` checks the same shape on a cursor and only counts. `write_turn_sorted_pretty` and
 * `is_turns_text_as_read` spell out the keys by hand, so a change to the table must be carried
 * over to them. Word times travel as one text of whole hundredths of a second. `attach_marks` and
 * `fold_asides` work on values already in memory.
 */
#include "vobi-core/records/turns.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <kit-text/numbers.hpp>
#include <kit-text/text.hpp>

#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/json_write.hpp"

namespace vobi {

using json::Kind;
using json::Node;
using json::Path;

namespace {

std::int64_t hundredths(double seconds) {
    return kit::text::saturating_i64(std::round(seconds * 100.0));  // halves away from zero
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        // Overflow with a negative `b` means that the true result is too large, otherwise that it
        // is too small; the result is held at that end of the range.
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

std::optional<std::int64_t> parse_i64(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    std::size_t at = 0;
    bool negative = false;
    if (piece[0] == '+' || piece[0] == '-') {
        negative = piece[0] == '-';
        at = 1;
    }
    if (at >= piece.size()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (std::size_t k = at; k < piece.size(); ++k) {
        if (piece[k] < '0' || piece[k] > '9') return std::nullopt;
        // Tested before multiplying, so that magnitude * 10 + 9 still fits in 64 bits.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(piece[k] - '0');
    }
    if (negative) {
        if (magnitude > 9223372036854775808ull) return std::nullopt;
        // 2^63 has no positive int64 form to negate, so the lowest value gets its own case.
        return magnitude == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > 9223372036854775807ull) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// The key of the total order of floats: -NaN, -inf ... -0, +0 ... +inf, NaN.
std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    // For a negative number the shift gives a mask of all bits but the sign, and flipping them
    // makes larger magnitudes sort lower. Positive numbers stay as they are. So -0 gets key -1,
    // just below the 0 of +0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Word times as one text; a text that does not read gives no times.
struct AsWordTimes {
    static json::Read<std::vector<WordSpan>> read(const Node& v, Path) { return read_word_times(v); }
    static std::string write(const std::vector<WordSpan>& words) { return encode_word_times(words); }
};

using json::AsFiniteF64;
using json::AsText;
using json::field;
using json::may_end;
using json::optional;
using json::required;
using json::SkipEmpty;

// clang-format off
constexpr auto aside_table = json::table<Aside>("struct Aside", {
    field<&Aside::at, json::AsU64>("at", optional | may_end),
    field<&Aside::end, AsFiniteF64>("end", optional | may_end),
    field<&Aside::speaker, AsText>("speaker", optional | may_end),
    field<&Aside::start, AsFiniteF64>("start", optional | may_end),
    field<&Aside::text, AsText>("text", optional | may_end),
    field<&Aside::words, SkipEmpty<AsWordTimes>>("words", optional | may_end),
});
// clang-format on

// The asides of a turn, read on the value path whatever the turn's; a damaged
// list reads as empty.
struct AsAsides : json::AsListOf<json::AsRecord<aside_table>> {
    static json::Read<std::vector<Aside>> read(const Node& v, Path) { return read_turn_asides(v); }
};

// clang-format off
constexpr auto turn_table = json::table<Turn>("struct Turn", {
    field<&Turn::asides, SkipEmpty<AsAsides>>("asides", optional | may_end),
    field<&Turn::end, AsFiniteF64>("end", required),
    field<&Turn::speaker, AsText>("speaker", required),
    field<&Turn::start, AsFiniteF64>("start", required),
    field<&Turn::text, AsText>("text", required),
    field<&Turn::words, SkipEmpty<AsWordTimes>>("words", optional | may_end),
});
// clang-format on
constexpr json::RecordShape turn_shape = turn_table.shape();

json::Read<Aside> read_aside(const Node& node) { return json::read_table(node, Path::value, aside_table); }

// What a turn field must hold for `read_turn` to take it: `asides` and `words`
// read anything (a damaged value reads as empty).
json::Status skim_turn_field(json::Cursor& c, std::string_view key) {
    const bool number = key == "end" || key == "start";
    if (number || key == "speaker" || key == "text") {
        auto kind = c.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        // Only the four plain fields have their kind checked. For `asides` and `words` the value
        // merely has to be one that `skip` can step over.
        if (*kind != (number ? Kind::floating : Kind::string)) {
            return std::unexpected(json::ReadError{
                fmt::format("invalid type at `{}`, expected {}", key, number ? "f64" : "a string"), c.offset()});
        }
    }
    return c.skip();
}

// `read_turn` of one element, on the cursor.
json::Status skim_turn(json::Cursor& c) {
    const auto& rules = turn_shape.fields;
    auto kind = c.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::object) {
        // One flag for each rule, in table order. It serves to refuse a repeated known key and,
        // after the closing brace, to find a required one that is absent. Unknown keys are skipped
        // and may repeat.
        std::array<bool, turn_table.rules.size()> seen{};
        auto more = c.enter_object();
        std::string key;
        while (more && *more) {
            key.clear();
            if (auto st = c.key(key); !st) return st;
            const auto field =
                std::find_if(rules.begin(), rules.end(), [&](const json::FieldRule& rule) { return rule.key == key; });
            if (field == rules.end()) {
                if (auto st = c.skip(); !st) return st;
            } else {
                const auto index = static_cast<std::size_t>(field - rules.begin());
                if (seen[index])
                    return std::unexpected(json::ReadError{fmt::format("duplicate field `{}`", key), c.offset()});
                seen[index] = true;
                if (auto st = skim_turn_field(c, key); !st) return st;
            }
            more = c.next_member();
        }
        // The loop stops both at the end of the object and on an error; only here are the two told
        // apart.
        if (!more) return std::unexpected(std::move(more.error()));
        for (std::size_t k = 0; k < rules.size(); ++k) {
            if (!seen[k] && rules[k].required) {
                // At the closing brace, as the full reader gives it.
                return std::unexpected(
                    json::ReadError{fmt::format("missing field `{}`", rules[k].key), c.offset() - 1});
            }
        }
        return {};
    }
    if (*kind == Kind::array) {
        // In the array form values are matched by position, in the order of `turn_table`: asides,
        // end, speaker, start, text, words.
        std::size_t given = 0;
        auto more = c.enter_array();
        while (more && *more) {
            if (given == rules.size()) return std::unexpected(json::ReadError{"trailing characters", c.offset()});
            if (auto st = skim_turn_field(c, rules[given].key); !st) return st;
            ++given;
            more = c.next_element();
        }
        if (!more) return std::unexpected(std::move(more.error()));
        // Only fields marked `may_end` can be left off the tail. Five values pass without `words`;
        // with four, `text` at position 4 is lacking and the length is refused.
        for (std::size_t k = given; k < rules.size(); ++k) {
            if (!rules[k].may_end) {
                return std::unexpected(json::ReadError{
                    fmt::format("invalid length {}, expected {}", k, turn_shape.array_text), c.offset()});
            }
        }
        return {};
    }
    return std::unexpected(json::ReadError{"invalid type, expected struct Turn", c.offset()});
}

}  // namespace

// Writes two numbers for each word: the gap since the previous word's end (for the first word, its
// start) and its duration. Words at 0.50-0.80 and 0.90-1.20 give "50 30 10 30". Overlapping words
// give a negative gap.
std::string encode_word_times(const std::vector<WordSpan>& words) {
    std::string out;
    out.reserve(words.size() * 8);
    std::int64_t previous_end = 0;
    // An int64 takes at most 20 characters, so `to_chars` cannot run out of room and its error
    // code needs no test.
    char buf[24];
    const auto put = [&](std::int64_t v) {
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    };
    for (std::size_t k = 0; k < words.size(); ++k) {
        const std::int64_t s = hundredths(words[k].start);
        const std::int64_t e = hundredths(words[k].end);
        if (k == 0) {
            put(s);
        } else {
            out += ' ';
            put(saturating_sub(s, previous_end));
        }
        out += ' ';
        put(saturating_sub(e, s));
        // The rounded end is kept, so gaps are differences of whole hundredths and rounding errors
        // do not add up along the list.
        previous_end = e;
    }
    return out;
}

// Reverses `encode_word_times` by summing: "50 30 10 30" gives 50 to 80, then 80 + 10 = 90 to 120.
// The result is all or nothing: one bad piece, an odd count or an overflow gives an empty list.
std::vector<WordSpan> decode_word_times(std::string_view text) {
    std::vector<std::int64_t> numbers;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t space = text.find(' ', begin);
        const std::string_view piece = text.substr(begin, space == std::string_view::npos ? text.npos : space - begin);
        auto v = parse_i64(piece);
        // Empty text and a leading, trailing or doubled space produce an empty piece, which
        // `parse_i64` refuses.
        if (!v) return {};
        numbers.push_back(*v);
        if (space == std::string_view::npos) break;
        begin = space + 1;
    }
    if (numbers.size() < 2 || numbers.size() % 2 != 0) return {};
    std::vector<WordSpan> out;
    out.reserve(numbers.size() / 2);
    std::int64_t previous_end = 0;
    for (std::size_t k = 0; k < numbers.size(); k += 2) {
        std::int64_t start = 0;
        std::int64_t end = 0;
        const std::int64_t d = numbers[k + 1];
        // A gap may be negative, but a duration may not.
        if (d < 0) return {};
        if (k == 0)
            start = numbers[0];
        else if (__builtin_add_overflow(previous_end, numbers[k], &start))
            return {};
        if (__builtin_add_overflow(start, d, &end)) return {};
        out.push_back(WordSpan{static_cast<double>(start) / 100.0, static_cast<double>(end) / 100.0});
        previous_end = end;
    }
    return out;
}

// Gives the byte range [begin, end) of each piece between single spaces, but only when there are
// exactly `count` pieces. Empty pieces count too, so "a  b" has three. A count of zero gives
// nullopt, even for empty text.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> word_spans(std::string_view text, std::size_t count) {
    if (count == 0) return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t space = text.find(' ', begin);
        const std::size_t end = space == std::string_view::npos ? text.size() : space;
        out.emplace_back(begin, end);
        // Stops as soon as there are too many pieces, without splitting the rest of a long text.
        if (out.size() > count) return std::nullopt;
        if (space == std::string_view::npos) break;
        begin = space + 1;
    }
    if (out.size() != count) return std::nullopt;
    return out;
}

// Counts runs of characters that are not Unicode white space, so "a  b" has two words here, unlike
// in `word_spans`.
std::size_t count_words(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        const bool space = kit::text::is_white_space(c);
        if (!space && !in_word) ++words;
        in_word = !space;
    });
    return words;
}

std::vector<WordSpan> read_word_times(const Node& node) {
    if (node.kind != Kind::string) return {};
    return decode_word_times(node.text);
}

json::Read<std::vector<Aside>> read_asides_list(const Node& node) { return json::read_list<Aside>(node, read_aside); }

std::vector<Aside> read_turn_asides(const Node& node) {
    auto list = read_asides_list(node);
    // A list that fails to read becomes an empty one, so damaged asides do not cost the turn that
    // holds them.
    if (!list) return {};
    return std::move(*list);
}

json::Read<Turn> read_turn(const Node& node, Path path) { return json::read_table(node, path, turn_table); }

json::Read<std::optional<std::vector<Turn>>> read_turns(const Node& node, Path path) {
    return json::read_optional<std::vector<Turn>>(node, [&](const Node& list) {
        return json::read_list<Turn>(list, [&](const Node& item) { return read_turn(item, path); });
    });
}

// Takes what `read_turns` takes, without building the turns: null gives an empty optional, an
// array its number of elements. The first element that fails the check ends the walk with its
// error.
json::Read<std::optional<std::size_t>> skim_turns(json::Cursor& c) {
    auto kind = c.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::null) {
        if (auto st = c.skip(); !st) return std::unexpected(std::move(st.error()));
        return std::optional<std::size_t>{};
    }
    if (*kind != Kind::array) return std::unexpected(json::ReadError{"invalid type, expected a sequence", c.offset()});
    std::size_t count = 0;
    auto more = c.enter_array();
    while (more && *more) {
        if (auto st = skim_turn(c); !st) return std::unexpected(std::move(st.error()));
        ++count;
        more = c.next_element();
    }
    if (!more) return std::unexpected(std::move(more.error()));
    return std::optional<std::size_t>{count};
}

json::Read<std::optional<std::vector<Turn>>> turns_from_json_value(const nlohmann::json& value) {
    return json::read_value<std::optional<std::vector<Turn>>>(value, read_turns);
}

nlohmann::json turn_to_value(const Turn& t) { return json::write_table(t, turn_table); }

void write_turn_sorted_pretty(const Turn& t, unsigned level, std::string& out) {
    // Asides are rare and nested: they take the value's way.
    if (!t.asides.empty()) {
        json::write_sorted_pretty_json(turn_to_value(t), level, out);
        return;
    }
    // The members `turn_table` writes, in byte order of their keys.
    const std::size_t inner = 2 * (static_cast<std::size_t>(level) + 1);
    const auto key = [&](std::string_view k) {
        out.append(inner, ' ');
        out += '"';
        out += k;
        out += "\" : ";
    };
    // JSON has no infinity or NaN, so those are written as null.
    const auto number = [&](double x) { out += std::isfinite(x) ? json::sorted_json_number_text(x) : "null"; };
    out += "{\n";
    key("end");
    number(t.end);
    out += ",\n";
    key("speaker");
    json::append_json_string(out, t.speaker, true);
    out += ",\n";
    key("start");
    number(t.start);
    out += ",\n";
    key("text");
    json::append_json_string(out, t.text, true);
    // `words` is left out when empty, as `SkipEmpty` does in the table. It is the last key, so the
    // comma is written with it rather than after `text`.
    if (!t.words.empty()) {
        out += ",\n";
        key("words");
        json::append_json_string(out, encode_word_times(t.words), true);
    }
    out += '\n';
    out.append(2 * static_cast<std::size_t>(level), ' ');
    out += '}';
}

namespace {

// The compact text of the number that `sorted_json_number_text(x)` (finite
// x) reads back as. That text is an integer literal for zero and for whole
// numbers below 2^53, which read back as integers and are written with the
// same digits; "-0" and every other text read back as the float x itself
// (each is a shortest text of x), written in the float layout.
void append_number_as_read(std::string& out, double x) {
    if (x == 0.0 && !std::signbit(x)) {
        // Minus zero must not get here, as its sign would be lost; it goes to `float_text` below.
        out += '0';
    } else if (x != 0.0 && std::floor(x) == x && std::fabs(x) < 9007199254740992.0) {
        std::array<char, 24> digits{};
        const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<std::int64_t>(x));
        out.append(digits.data(), r.ptr);
    } else {
        out += json::float_text(x);
    }
}

// Steps through a text, checking that each piece comes next.
class PieceMatch {
public:
    explicit PieceMatch(std::string_view text) : text_(text) {}

    // After the first mismatch `ok_` stays false and later pieces change nothing, so a caller can
    // feed in everything and ask once at the end. `at_` grows only by matched pieces and so stays
    // within the text, which keeps `substr` from throwing.
    void literal(std::string_view piece) {
        if (ok_ && text_.substr(at_, piece.size()) == piece) {
            at_ += piece.size();
        } else {
            ok_ = false;
        }
    }
    // As `append_json_string` writes it; text that needs no escape is
    // looked at in place.
    void string(std::string_view s) {
        if (!ok_) return;
        // Control characters, quotes, backslashes, 0x7F and bytes outside ASCII go through
        // `append_json_string`, so the escaping rules are not repeated here.
        const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0x20 && b < 0x7F && c != '"' && c != '\\';
        });
        if (plain) {
            literal("\"");
            literal(s);
            literal("\"");
            return;
        }
        scratch_.clear();
        json::append_json_string(scratch_, s);
        literal(scratch_);
    }
    void number(double x) {
        scratch_.clear();
        append_number_as_read(scratch_, x);
        literal(scratch_);
    }
    // The text must also be used up: a trailing newline or space makes the match fail.
    bool whole() const { return ok_ && at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    bool ok_ = true;
    std::string scratch_;
};

}  // namespace

// Tells whether `text` is, byte for byte, the compact JSON of the turns. One turn of speaker A
// from 0.0 to 2.0 saying "hi" must read [{"end":2,"speaker":"A","start":0,"text":"hi"}], and no
// turns must read []. A false result can also mean that the case is not handled here, as with
// asides or times that are not finite.
bool is_turns_text_as_read(std::span<const Turn> turns, std::string_view text) {
    PieceMatch match(text);
    match.literal("[");
    for (std::size_t k = 0; k < turns.size(); ++k) {
        const Turn& t = turns[k];
        if (!t.asides.empty() || !std::isfinite(t.start) || !std::isfinite(t.end)) return false;
        if (k > 0) match.literal(",");
        // The keys `write_turn_sorted_pretty` writes, in the same byte order.
        match.literal(R"({"end":)");
        match.number(t.end);
        match.literal(R"(,"speaker":)");
        match.string(t.speaker);
        match.literal(R"(,"start":)");
        match.number(t.start);
        match.literal(R"(,"text":)");
        match.string(t.text);
        if (!t.words.empty()) {
            match.literal(R"(,"words":)");
            match.string(encode_word_times(t.words));
        }
        match.literal("}");
    }
    match.literal("]");
    return match.whole();
}

// True for text such as "..." that has neither letters nor numerals. Blank text is not a mark,
// though it has none of them either.
bool is_mark_word(std::string_view text) {
    const std::string_view t = kit::text::trim_white_space(text);
    if (t.empty()) return false;
    bool mark = true;
    kit::text::for_each_code_point(t, [&](char32_t c, std::size_t, std::size_t) {
        mark = mark && !kit::text::is_alphabetic(c) && !kit::text::is_numeric(c);
    });
    return mark;
}

// Looks only at the first visible character, so "(a" passes too; `attach_marks` therefore asks
// `is_mark_word` as well.
bool is_opening_mark(std::string_view text) {
    std::optional<char32_t> first;  // the first character that is not white space
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        if (!first && !kit::text::is_white_space(c)) first = c;
    });
    if (!first) return false;
    switch (*first) {
        case U'(':
        case U'[':
        case U'{':
        case U'\u00A1':
        case U'\u00AB':
        case U'\u00BF':
        case U'\u2018':
        case U'\u201C':
        case U'\u201E':
        case U'\u2039':
            return true;
        default:
            return false;
    }
}

// Gives each mark that stands as its own word the speaker of a neighbour in time, and shrinks it
// to a single moment. Closing and other marks follow the word before, opening marks the word
// after. The vector keeps its order, since only a list of indices is sorted.
void attach_marks(std::vector<SpeakerWord>& words) {
    const std::size_t n = words.size();
    if (n < 2) return;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Comparing with plain `<` would break the ordering that the sort relies on once a start
        // is NaN; the key places NaN too. Words with equal starts keep their given order.
        return total_order_key(words[a].start) < total_order_key(words[b].start);
    });
    // Going forward lets a run of marks pass on the speaker, since `prev` has already been
    // updated. The first word in time has none before it and is left alone.
    for (std::size_t k = 1; k < n; ++k) {
        SpeakerWord& w = words[order[k]];
        const SpeakerWord& prev = words[order[k - 1]];
        if (!is_mark_word(w.text) || is_opening_mark(w.text)) continue;
        // A mark is pulled back to the end of the previous word but not pushed forward: after a
        // word ending at 1.4, a mark at 1.5 moves to 1.4 and one at 1.2 stays. A NaN start takes
        // the previous end.
        const double t = std::isnan(w.start) || prev.end < w.start ? prev.end : w.start;
        w.start = t;
        w.end = t;
        w.speaker = prev.speaker;
    }
    // Going backward does the same for runs of opening marks, from the second-last word in time
    // down to the first. It comes second, so it sees the times and speakers that the forward pass
    // has set.
    for (std::size_t k = n - 1; k-- > 0;) {
        SpeakerWord& w = words[order[k]];
        const SpeakerWord& next = words[order[k + 1]];
        if (!is_mark_word(w.text) || !is_opening_mark(w.text)) continue;
        const double t = std::isnan(w.start) || next.start < w.start ? next.start : w.start;
        w.start = t;
        w.end = t;
        w.speaker = next.speaker;
    }
}

std::vector<Turn> fold_asides(std::vector<Turn> turns) {
    // Turns that already hold asides are returned unchanged, so folding a folded list again does
    // nothing.
    if (std::any_of(turns.begin(), turns.end(), [](const Turn& t) { return !t.asides.empty(); })) return turns;
    std::vector<Turn> out;
    const std::size_t n = turns.size();
    std::size_t i = 0;
    while (i < n) {
        Turn host = std::move(turns[i]);
        std::size_t next = i + 1;  // first turn not yet absorbed
        // Each round tries to absorb one more turn of the same speaker, so a host can grow over
        // several interruptions. Any test that fails ends the host.
        for (;;) {
            std::size_t total = 0;
            double smallest_start = std::numeric_limits<double>::infinity();
            double greatest_end = -std::numeric_limits<double>::infinity();
            std::optional<std::size_t> found;
            bool too_many = false;
            for (std::size_t k = next; k < n; ++k) {
                if (turns[k].speaker == host.speaker) {
                    found = k;
                    break;
                }
                // The limit of two words is for all the turns in between taken together, not for
                // each one.
                total += count_words(turns[k].text);
                if (total > 2) {
                    too_many = true;
                    break;
                }
                // NaN times are left out. If no turn in between has a usable time, the span comes
                // to minus infinity and passes the test below.
                if (!std::isnan(turns[k].start)) smallest_start = std::min(smallest_start, turns[k].start);
                if (!std::isnan(turns[k].end)) greatest_end = std::max(greatest_end, turns[k].end);
            }
            // When `found` equals `next`, the same speaker goes on with nobody in between; such
            // neighbours stay separate turns.
            if (too_many || !found || *found == next) break;
            const double span = greatest_end - smallest_start;
            if (!(span <= 1.2)) break;
            Turn& follow = turns[*found];
            // Written as a negated comparison so that a NaN in either time also ends the host.
            if (!(follow.start - host.end < 3.0)) break;
            const std::uint64_t at =
                static_cast<std::uint64_t>(std::count(host.text.begin(), host.text.end(), ' ')) + 1;
            for (std::size_t k = next; k < *found; ++k) {
                Turn& m = turns[k];
                host.asides.push_back(
                    Aside{at, m.end, std::move(m.speaker), m.start, std::move(m.text), std::move(m.words)});
            }
            // Word times are kept only if both lists match the pieces of their texts; otherwise
            // they would no longer line up with the joined text. This must run before the join
            // below. Once cleared, the list stays empty in later rounds, since `word_spans`
            // refuses a count of zero.
            if (word_spans(host.text, host.words.size()) && word_spans(follow.text, follow.words.size())) {
                host.words.insert(host.words.end(), follow.words.begin(), follow.words.end());
            } else {
                host.words.clear();
            }
            host.text += ' ';
            host.text += follow.text;
            // The end moves forward only; an earlier or NaN end of `follow` leaves the host's own.
            if (!(follow.end < host.end) && !std::isnan(follow.end)) host.end = follow.end;
            next = *found + 1;
        }
        out.push_back(std::move(host));
        // Goes on after the last absorbed turn, so turns whose contents were moved out are not
        // visited again.
        i = next;
    }
    return out;
}

std::vector<Turn> group_asides(std::vector<Turn> turns) { return fold_asides(std::move(turns)); }

}  // namespace vobi
