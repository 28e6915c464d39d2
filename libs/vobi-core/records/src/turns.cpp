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

namespace vobi {

using json::Kind;
using json::Node;
using json::Path;

namespace {

constexpr std::array<json::FieldRule, 6> turn_fields{{
    {"asides", false, true}, {"end", true, false}, {"speaker", true, false},
    {"start", true, false}, {"text", true, false}, {"words", false, true},
}};
constexpr json::RecordShape turn_shape{"struct Turn", "struct Turn with 6 elements", turn_fields};

constexpr std::array<json::FieldRule, 6> aside_fields{{
    {"at"}, {"end"}, {"speaker"}, {"start"}, {"text"}, {"words"},
}};
constexpr json::RecordShape aside_shape{"struct Aside", "", aside_fields};

std::int64_t hundredths(double seconds) {
    return kit::text::saturating_i64(std::round(seconds * 100.0));  // halves away from zero
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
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
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(piece[k] - '0');
    }
    if (negative) {
        if (magnitude > 9223372036854775808ull) return std::nullopt;
        return magnitude == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > 9223372036854775807ull) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// The key of the total order of floats: -NaN, -inf ... -0, +0 ... +inf, NaN.
std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

json::Read<Aside> read_aside(const Node& node) {
    Aside a;
    auto st = json::read_record(node, Path::value, aside_shape, [&](std::size_t field, const Node& v) -> json::Status {
        switch (field) {
            case 0: {
                auto at = json::read_u64(v);
                if (!at) return std::unexpected(std::move(at.error()));
                a.at = *at;
                return {};
            }
            case 1:
            case 3: {
                auto f = json::read_f64(v);
                if (!f) return std::unexpected(std::move(f.error()));
                (field == 1 ? a.end : a.start) = *f;
                return {};
            }
            case 2:
            case 4: {
                auto t = json::read_text(v);
                if (!t) return std::unexpected(std::move(t.error()));
                (field == 2 ? a.speaker : a.text) = std::move(*t);
                return {};
            }
            default: a.words = read_word_times(v); return {};
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return a;
}

// What a turn field must hold for `read_turn` to take it: `asides` and `words`
// read anything (a damaged value reads as empty).
json::Status skim_turn_field(json::Cursor& c, std::size_t field) {
    if (field == 1 || field == 2 || field == 3 || field == 4) {
        auto kind = c.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        const Kind wanted = field == 1 || field == 3 ? Kind::floating : Kind::string;
        if (*kind != wanted) {
            return std::unexpected(json::ReadError{
                fmt::format("invalid type at `{}`, expected {}", turn_fields[field].key, field == 1 || field == 3 ? "f64" : "a string"),
                c.offset()});
        }
    }
    return c.skip();
}

// `read_turn` of one element, on the cursor.
json::Status skim_turn(json::Cursor& c) {
    auto kind = c.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::object) {
        std::array<bool, turn_fields.size()> seen{};
        auto more = c.enter_object();
        std::string key;
        while (more && *more) {
            key.clear();
            if (auto st = c.key(key); !st) return st;
            const auto field = std::find_if(turn_fields.begin(), turn_fields.end(),
                                            [&](const json::FieldRule& rule) { return rule.key == key; });
            if (field == turn_fields.end()) {
                if (auto st = c.skip(); !st) return st;
            } else {
                const auto index = static_cast<std::size_t>(field - turn_fields.begin());
                if (seen[index]) return std::unexpected(json::ReadError{fmt::format("duplicate field `{}`", key), c.offset()});
                seen[index] = true;
                if (auto st = skim_turn_field(c, index); !st) return st;
            }
            more = c.next_member();
        }
        if (!more) return std::unexpected(std::move(more.error()));
        for (std::size_t k = 0; k < turn_fields.size(); ++k) {
            if (!seen[k] && turn_fields[k].required) {
                return std::unexpected(json::ReadError{fmt::format("missing field `{}`", turn_fields[k].key), c.offset()});
            }
        }
        return {};
    }
    if (*kind == Kind::array) {
        std::size_t given = 0;
        auto more = c.enter_array();
        while (more && *more) {
            if (given == turn_fields.size()) return std::unexpected(json::ReadError{"trailing characters", c.offset()});
            if (auto st = skim_turn_field(c, given); !st) return st;
            ++given;
            more = c.next_element();
        }
        if (!more) return std::unexpected(std::move(more.error()));
        for (std::size_t k = given; k < turn_fields.size(); ++k) {
            if (!turn_fields[k].may_end) {
                return std::unexpected(json::ReadError{fmt::format("invalid length {}, expected {}", k, turn_shape.array_text), c.offset()});
            }
        }
        return {};
    }
    return std::unexpected(json::ReadError{"invalid type, expected struct Turn", c.offset()});
}

nlohmann::json finite_or_null(double x) {
    if (!std::isfinite(x)) return nullptr;
    return x;
}

}  // namespace

std::string encode_word_times(const std::vector<WordSpan>& words) {
    std::string out;
    out.reserve(words.size() * 8);
    std::int64_t previous_end = 0;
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
        previous_end = e;
    }
    return out;
}

std::vector<WordSpan> decode_word_times(std::string_view text) {
    std::vector<std::int64_t> numbers;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t space = text.find(' ', begin);
        const std::string_view piece = text.substr(begin, space == std::string_view::npos ? text.npos : space - begin);
        auto v = parse_i64(piece);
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
        if (d < 0) return {};
        if (k == 0) start = numbers[0];
        else if (__builtin_add_overflow(previous_end, numbers[k], &start)) return {};
        if (__builtin_add_overflow(start, d, &end)) return {};
        out.push_back(WordSpan{static_cast<double>(start) / 100.0, static_cast<double>(end) / 100.0});
        previous_end = end;
    }
    return out;
}

std::optional<std::vector<std::pair<std::size_t, std::size_t>>> word_spans(std::string_view text, std::size_t count) {
    if (count == 0) return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t space = text.find(' ', begin);
        const std::size_t end = space == std::string_view::npos ? text.size() : space;
        out.emplace_back(begin, end);
        if (out.size() > count) return std::nullopt;
        if (space == std::string_view::npos) break;
        begin = space + 1;
    }
    if (out.size() != count) return std::nullopt;
    return out;
}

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

json::Read<std::vector<Aside>> read_asides_list(const Node& node) {
    return json::read_list<Aside>(node, read_aside);
}

std::vector<Aside> read_turn_asides(const Node& node) {
    auto list = read_asides_list(node);
    if (!list) return {};
    return std::move(*list);
}

json::Read<Turn> read_turn(const Node& node, Path path) {
    Turn t;
    auto st = json::read_record(node, path, turn_shape, [&](std::size_t field, const Node& v) -> json::Status {
        switch (field) {
            case 0: t.asides = read_turn_asides(v); return {};
            case 1:
            case 3: {
                auto f = json::read_f64(v);
                if (!f) return std::unexpected(std::move(f.error()));
                (field == 1 ? t.end : t.start) = *f;
                return {};
            }
            case 2:
            case 4: {
                auto s = json::read_text(v);
                if (!s) return std::unexpected(std::move(s.error()));
                (field == 2 ? t.speaker : t.text) = std::move(*s);
                return {};
            }
            default: t.words = read_word_times(v); return {};
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return t;
}

json::Read<std::optional<std::vector<Turn>>> read_turns(const Node& node, Path path) {
    return json::read_optional<std::vector<Turn>>(node, [&](const Node& list) {
        return json::read_list<Turn>(list, [&](const Node& item) { return read_turn(item, path); });
    });
}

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

nlohmann::json turn_to_value(const Turn& t) {
    nlohmann::json o = nlohmann::json::object();
    if (!t.asides.empty()) {
        nlohmann::json asides = nlohmann::json::array();
        for (const Aside& a : t.asides) {
            nlohmann::json x = nlohmann::json::object();
            x["at"] = a.at;
            x["end"] = finite_or_null(a.end);
            x["speaker"] = a.speaker;
            x["start"] = finite_or_null(a.start);
            x["text"] = a.text;
            if (!a.words.empty()) x["words"] = encode_word_times(a.words);
            asides.push_back(std::move(x));
        }
        o["asides"] = std::move(asides);
    }
    o["end"] = finite_or_null(t.end);
    o["speaker"] = t.speaker;
    o["start"] = finite_or_null(t.start);
    o["text"] = t.text;
    if (!t.words.empty()) o["words"] = encode_word_times(t.words);
    return o;
}

void write_turns_field(nlohmann::json& meeting, const std::vector<Turn>& turns) {
    nlohmann::json list = nlohmann::json::array();
    list.get_ref<nlohmann::json::array_t&>().reserve(turns.size());
    for (const Turn& t : turns) list.push_back(turn_to_value(t));
    meeting["turns"] = std::move(list);
}

bool is_mark_word(std::string_view text) {
    const std::string_view t = kit::text::trim_white_space(text);
    if (t.empty()) return false;
    bool mark = true;
    kit::text::for_each_code_point(t, [&](char32_t c, std::size_t, std::size_t) { mark = mark && !kit::text::is_alphabetic(c) && !kit::text::is_numeric(c); });
    return mark;
}

bool is_opening_mark(std::string_view text) {
    std::optional<char32_t> first;  // the first character that is not white space
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        if (!first && !kit::text::is_white_space(c)) first = c;
    });
    if (!first) return false;
    switch (*first) {
        case U'(': case U'[': case U'{': case U'\u00A1': case U'\u00AB': case U'\u00BF':
        case U'\u2018': case U'\u201C': case U'\u201E': case U'\u2039': return true;
        default: return false;
    }
}

void attach_marks(std::vector<SpeakerWord>& words) {
    const std::size_t n = words.size();
    if (n < 2) return;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(words[a].start) < total_order_key(words[b].start);
    });
    for (std::size_t k = 1; k < n; ++k) {
        SpeakerWord& w = words[order[k]];
        const SpeakerWord& prev = words[order[k - 1]];
        if (!is_mark_word(w.text) || is_opening_mark(w.text)) continue;
        const double t = std::isnan(w.start) || prev.end < w.start ? prev.end : w.start;
        w.start = t;
        w.end = t;
        w.speaker = prev.speaker;
    }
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
    if (std::any_of(turns.begin(), turns.end(), [](const Turn& t) { return !t.asides.empty(); })) return turns;
    std::vector<Turn> out;
    const std::size_t n = turns.size();
    std::size_t i = 0;
    while (i < n) {
        Turn host = std::move(turns[i]);
        std::size_t next = i + 1;  // first turn not yet absorbed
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
                total += count_words(turns[k].text);
                if (total > 2) {
                    too_many = true;
                    break;
                }
                if (!std::isnan(turns[k].start)) smallest_start = std::min(smallest_start, turns[k].start);
                if (!std::isnan(turns[k].end)) greatest_end = std::max(greatest_end, turns[k].end);
            }
            if (too_many || !found || *found == next) break;
            const double span = greatest_end - smallest_start;
            if (!(span <= 1.2)) break;
            Turn& follow = turns[*found];
            if (!(follow.start - host.end < 3.0)) break;
            const std::uint64_t at = static_cast<std::uint64_t>(std::count(host.text.begin(), host.text.end(), ' ')) + 1;
            for (std::size_t k = next; k < *found; ++k) {
                Turn& m = turns[k];
                host.asides.push_back(Aside{at, m.end, std::move(m.speaker), m.start, std::move(m.text), std::move(m.words)});
            }
            if (word_spans(host.text, host.words.size()) && word_spans(follow.text, follow.words.size())) {
                host.words.insert(host.words.end(), follow.words.begin(), follow.words.end());
            } else {
                host.words.clear();
            }
            host.text += ' ';
            host.text += follow.text;
            if (!(follow.end < host.end) && !std::isnan(follow.end)) host.end = follow.end;
            next = *found + 1;
        }
        out.push_back(std::move(host));
        i = next;
    }
    return out;
}

std::vector<Turn> group_asides(std::vector<Turn> turns) { return fold_asides(std::move(turns)); }

}  // namespace vobi
