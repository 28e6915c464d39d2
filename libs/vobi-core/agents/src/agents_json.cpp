/*
 * Parses JSON bytes into a tree of values, looks values up in it, converts numbers to integers and
 * writes trees back as indented text with sorted keys. Numbers stay in the tree as their source
 * text, so parsing and writing lose no digits, and conversion happens only on request. The parser
 * relies on a UTF-8 check made before it starts, and any failure inside it drops the whole
 * document. Parsing keeps members in source order, and sorting takes place only while writing.
 */
#include "vobi-core/agents/agents_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <system_error>

#include <kit-text/text.hpp>

#include "vobi-core/records/json_write.hpp"

namespace vobi {

namespace {

using Kind = AgentJsonValue::Kind;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exponents are saturated here: no text of a sane size reaches it, and any
// exponent this large is out of a double's range either way.
constexpr std::int64_t exponent_ceiling = 1'000'000'000'000'000;

// Expects digits only. Clamping at each step keeps e at or below the ceiling, so the next e * 10 +
// 9 still fits 64 bits however long the text is.
std::int64_t exponent_value(std::string_view digits_text, bool minus) {
    std::int64_t e = 0;
    for (char c : digits_text) e = std::min<std::int64_t>(e * 10 + (c - '0'), exponent_ceiling);
    return minus ? -e : e;
}

// The parts of a number text that the grammar check found.
struct NumberParts {
    std::string_view digits_before;  // integer digits
    std::string_view digits_after;   // fraction digits, may be empty
    std::int64_t exponent = 0;       // saturated far beyond any double
    bool negative = false;
};

// Whether a grammatical number text is finite as a 64-bit float. from_chars
// reports both overflow and underflow as out of range; only overflow makes
// the number unacceptable (1e-400 reads as 0).
bool finite_number(std::string_view text, const NumberParts& parts) {
    double x = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    // An in-range result is final, and the digits below are looked at only when from_chars gave no
    // usable value.
    if (r.ec == std::errc{}) return std::isfinite(x);
    if (r.ec != std::errc::result_out_of_range) return false;
    // The power of ten of the first significant digit decides.
    std::int64_t magnitude = 0;
    // For 120e400 the first significant digit stands for 10^2, so the sum is 402 and the number is
    // refused. For 0.001e-400 it stands for 10^-3, so the sum is -403 and the number is accepted.
    const std::size_t lead = parts.digits_before.find_first_not_of('0');
    if (lead != std::string_view::npos) {
        magnitude = static_cast<std::int64_t>(parts.digits_before.size() - lead) - 1;
    } else {
        const std::size_t first = parts.digits_after.find_first_not_of('0');
        // With no digit other than 0 the value is zero, whatever the exponent says.
        if (first == std::string_view::npos) return true;  // zero
        magnitude = -static_cast<std::int64_t>(first) - 1;
    }
    // The sign alone is enough, because only numbers far from 1 get this far: a double overflows
    // near 10^308 and underflows far below 1.
    return magnitude + parts.exponent < 0;
}

// A recursive descent parser with one shared position. Each reading method starts at the first
// character of its item and, on success, leaves the position just past it. After a failure the
// position and the output may be half changed, so the false result has to travel straight up to
// document(), which discards the value.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::optional<AgentJsonValue> document() {
        skip_space();
        AgentJsonValue v;
        if (!value(v, 0)) return std::nullopt;
        skip_space();
        // Text after the value makes the document invalid, so "{} 1" gives none.
        if (at_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    // A view of the caller's bytes, which must live as long as the parser. The resulting tree
    // holds its own strings and does not depend on them.
    std::string_view s_;
    std::size_t at_ = 0;

    bool more() const { return at_ < s_.size(); }
    // Has no bounds check, so more() must have been true at this position.
    char peek() const { return s_[at_]; }
    void skip_space() {
        while (more() && is_space(peek())) ++at_;
    }
    bool literal(std::string_view word) {
        // Near the end substr returns a shorter piece, so "tru" compares unequal and nothing is
        // read past the text.
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // The depth is the number of containers around this value. In [[1]] the outer array is entered
    // with depth 1 and the inner one with 2, while plain values do not add to it.
    bool value(AgentJsonValue& out, std::size_t depth) {
        if (!more()) return false;
        switch (peek()) {
            case '"':
                out.kind = Kind::text;
                return string(out.text);
            case '[':
                return array(out, depth + 1);
            case '{':
                return object(out, depth + 1);
            case 't':
                // The value is set before the word is checked. That is harmless, because a
                // mismatch fails the whole document.
                out = AgentJsonValue::boolean_value(true);
                return literal("true");
            case 'f':
                out = AgentJsonValue::boolean_value(false);
                return literal("false");
            case 'n':
                out = AgentJsonValue{};
                return literal("null");
            default:
                if (peek() == '-' || is_digit(peek())) return number(out);
                return false;
        }
    }

    bool array(AgentJsonValue& out, std::size_t depth) {
        // Checked before going deeper, so hostile or broken nesting cannot use up the call stack.
        if (depth > agents_json_max_depth) return false;
        out.kind = Kind::array;
        ++at_;
        skip_space();
        if (more() && peek() == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            AgentJsonValue item;
            if (!value(item, depth)) return false;
            out.items.push_back(std::move(item));
            skip_space();
            if (!more()) return false;
            if (peek() == ']') {
                ++at_;
                return true;
            }
            if (peek() != ',') return false;
            ++at_;
            skip_space();
            // A comma directly before the bracket ends the array, so [1,] has one item. [,] still
            // fails, because value() finds no value at the comma.
            if (more() && peek() == ']') {
                ++at_;
                return true;
            }
        }
    }

    bool object(AgentJsonValue& out, std::size_t depth) {
        if (depth > agents_json_max_depth) return false;
        out.kind = Kind::object;
        ++at_;
        skip_space();
        if (more() && peek() == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            AgentJsonMember member;
            // The key must be a quoted string, and string() relies on the quotation mark having
            // been seen here.
            if (!more() || peek() != '"' || !string(member.key)) return false;
            skip_space();
            if (!more() || peek() != ':') return false;
            ++at_;
            skip_space();
            if (!value(member.value, depth)) return false;
            // Repeated keys are not merged. Each becomes its own member in source order, and
            // agents_json_get() finds the first.
            out.members.push_back(std::move(member));
            skip_space();
            if (!more()) return false;
            if (peek() == '}') {
                ++at_;
                return true;
            }
            if (peek() != ',') return false;
            ++at_;
            skip_space();
            // As in arrays, a last comma is accepted, so {"a":1,} has one member.
            if (more() && peek() == '}') {
                ++at_;
                return true;
            }
        }
    }

    // Fails on an empty run, which is how "1." and "1e" are refused.
    bool digits(std::string_view& run) {
        const std::size_t start = at_;
        while (more() && is_digit(peek())) ++at_;
        run = s_.substr(start, at_ - start);
        return !run.empty();
    }

    // Checks the grammar by hand, since from_chars alone would not enforce it, and records where
    // the digits lie so that finite_number() can tell overflow from underflow.
    bool number(AgentJsonValue& out) {
        const std::size_t start = at_;
        NumberParts parts;
        if (peek() == '-') {
            parts.negative = true;
            ++at_;
        }
        if (!more() || !is_digit(peek())) return false;
        if (peek() == '0') {
            parts.digits_before = s_.substr(at_, 1);
            ++at_;
            if (more() && is_digit(peek())) return false;  // 01
        } else {
            digits(parts.digits_before);
        }
        if (more() && peek() == '.') {
            ++at_;
            if (!digits(parts.digits_after)) return false;
        }
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            bool minus = false;
            if (more() && (peek() == '+' || peek() == '-')) {
                minus = peek() == '-';
                ++at_;
            }
            std::string_view exp;
            if (!digits(exp)) return false;
            parts.exponent = exponent_value(exp, minus);
        }
        const std::string_view text = s_.substr(start, at_ - start);
        if (!finite_number(text, parts)) return false;
        out.kind = Kind::number;
        // The spelling is kept as it is, so 1.50 is written back as 1.50 and a long integer is not
        // rounded through a double.
        out.text = std::string(text);
        return true;
    }

    // The position moves only after all four digits have proved valid. For example, 00e9 gives
    // 0xE9.
    bool hex4(char32_t& code) {
        if (at_ + 4 > s_.size()) return false;
        code = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int h = hex_value(s_[at_ + k]);
            if (h < 0) return false;
            code = code * 16 + static_cast<char32_t>(h);
        }
        at_ += 4;
        return true;
    }

    bool escape(std::string& out) {
        if (!more()) return false;
        const char c = peek();
        ++at_;
        switch (c) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        char32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low half alone
        if (code >= 0xD800 && code <= 0xDBFF) {
            char32_t low = 0;
            // A high half needs a second escape right behind it, because alone it has no UTF-8
            // form.
            if (s_.substr(at_, 2) != "\\u") return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        kit::text::append_utf8(out, code);
        return true;
    }

    // Appends to the output without clearing it, so callers pass an empty string.
    bool string(std::string& out) {
        ++at_;  // the opening quotation mark
        for (;;) {
            if (!more()) return false;
            const char c = peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            // Raw control characters, line breaks included, are refused inside strings and must be
            // written as escapes.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                ++at_;
                if (!escape(out)) return false;
                continue;
            }
            // The whole document was checked as UTF-8: bytes pass unchanged.
            const std::size_t start = at_;
            while (more() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) ++at_;
            // The character seen above was no quotation mark, backslash or control character, so
            // the run holds at least one byte and the loop moves forward.
            out.append(s_.data() + start, at_ - start);
        }
    }
};

void newline_indent(std::string& out, unsigned level) {
    out += '\n';
    out.append(2 * static_cast<std::size_t>(level), ' ');
}

// The integer part of a number text with its exponent applied; none when it
// does not fit a signed 64-bit value.
std::optional<std::int64_t> truncated_integer(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    const std::size_t e_at = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e_at);
    std::int64_t exponent = 0;
    if (e_at != std::string_view::npos) {
        std::string_view exp = text.substr(e_at + 1);
        bool minus = false;
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
            minus = exp[0] == '-';
            exp.remove_prefix(1);
        }
        exponent = exponent_value(exp, minus);
    }
    const std::size_t dot = mantissa.find('.');
    std::string digits(mantissa.substr(0, dot));
    if (dot != std::string_view::npos) digits += mantissa.substr(dot + 1);
    // The number of leading digits that lie before the decimal point once the exponent is applied.
    // For 1.5e3 the digits are "15" and keep is 1 + 3 = 4, so two zeros are added and the result
    // is 1500. For 5e-1 keep is 0 and the result is 0.
    const std::int64_t keep =
        static_cast<std::int64_t>(dot == std::string_view::npos ? mantissa.size() : dot) + exponent;
    std::uint64_t magnitude = 0;
    for (std::int64_t k = 0; k < keep; ++k) {
        const bool inside = k < static_cast<std::int64_t>(digits.size());
        // Without this stop, 0e1000000000000000 would go round the loop that many times. A
        // magnitude above zero needs no such stop, as it soon overflows and returns.
        if (!inside && magnitude == 0) break;  // zeros times ten stay zero
        const auto d = static_cast<std::uint64_t>(inside ? digits[static_cast<std::size_t>(k)] - '0' : 0);
        // Tested before multiplying, since unsigned arithmetic would wrap round without a sign of
        // it.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    // The negative side reaches one further than the positive. The lowest value is returned
    // directly, because its magnitude does not fit the signed type and could not be negated.
    if (negative) {
        if (magnitude > largest + 1) return std::nullopt;
        return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > largest) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

AgentJsonValue AgentJsonValue::boolean_value(bool b) {
    AgentJsonValue v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
}

AgentJsonValue AgentJsonValue::number_value(std::int64_t n) {
    AgentJsonValue v;
    v.kind = Kind::number;
    v.text = std::to_string(n);
    return v;
}

AgentJsonValue AgentJsonValue::string_value(std::string s) {
    AgentJsonValue v;
    v.kind = Kind::text;
    v.text = std::move(s);
    return v;
}

AgentJsonValue AgentJsonValue::array_value(std::vector<AgentJsonValue> items) {
    AgentJsonValue v;
    v.kind = Kind::array;
    v.items = std::move(items);
    return v;
}

// Compares fields as stored, so the numbers 1 and 1.0 differ by their texts, and objects with the
// same members in another order are unequal.
bool AgentJsonValue::operator==(const AgentJsonValue&) const = default;

// One byte order mark at the front is dropped, as the grammar has no place for it. The UTF-8 check
// has to come before parsing, because string() copies bytes unchecked. Empty input gives none.
std::optional<AgentJsonValue> agents_json_parse(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!kit::text::valid_utf8(bytes)) return std::nullopt;
    return Parser(bytes).document();
}

// The pointer leads into the given value and is good only while that value lives unchanged. A
// member holding JSON null gives a pointer, so it can be told from an absent key.
const AgentJsonValue* agents_json_get(const AgentJsonValue& value, std::string_view key) {
    if (value.kind != Kind::object) return nullptr;
    for (const AgentJsonMember& m : value.members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::optional<std::int64_t> agents_json_as_i64(const AgentJsonValue& value) {
    if (value.kind != Kind::number) return std::nullopt;
    const std::string_view text = value.text;
    // A plain integer is read directly, which covers the full 64-bit range without passing through
    // a double.
    if (text.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t n = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
        return n;
    }
    double x = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    // Out of range is let through because it also covers tiny numbers: 1e-400 leaves x at 0.0 and
    // converts to 0. For 1e400 truncated_integer() then gives none.
    if (r.ec != std::errc{} && r.ec != std::errc::result_out_of_range) return std::nullopt;
    // The constant is 2^63, the first double above the signed 64-bit range.
    if (!std::isfinite(x) || std::fabs(x) >= 9223372036854775808.0) return std::nullopt;
    const auto whole = truncated_integer(text);
    // Comparing with x refuses fractions: 1.5 truncates to 1 and gives none, while 1.5e1 gives 15.
    // The result comes from the digits, so 9007199254740993.0 keeps its last digit although the
    // double rounds it.
    if (!whole || static_cast<double>(*whole) != x) return std::nullopt;
    return whole;
}

AgentJsonValue agents_json_object(std::vector<AgentJsonMember> members) {
    AgentJsonValue v;
    v.kind = Kind::object;
    v.members = std::move(members);
    return v;
}

void agents_json_write_string(std::string_view text, std::string& out) { json::append_json_string(out, text, true); }

void agents_json_write(const AgentJsonValue& value, unsigned level, std::string& out) {
    agents_json_write(value, level, out, AgentJsonLayout{});
}

// The level is the depth of the line on which the value starts. The caller has already indented
// that line, and no newline follows the value.
void agents_json_write(const AgentJsonValue& value, unsigned level, std::string& out, const AgentJsonLayout& layout) {
    switch (value.kind) {
        case Kind::null:
            out += "null";
            return;
        case Kind::boolean:
            out += value.boolean ? "true" : "false";
            return;
        case Kind::number:
            out += value.text;
            return;
        case Kind::text:
            json::append_json_string(out, value.text, layout.escape_slash);
            return;
        case Kind::array:
            out += '[';
            // Together with the newline before the closing bracket, this puts a blank line inside
            // an empty array. Empty objects get the same.
            if (value.items.empty()) out += '\n';
            for (std::size_t k = 0; k < value.items.size(); ++k) {
                newline_indent(out, level + 1);
                agents_json_write(value.items[k], level + 1, out, layout);
                if (k + 1 < value.items.size()) out += ',';
            }
            newline_indent(out, level);
            out += ']';
            return;
        case Kind::object: {
            out += '{';
            if (value.members.empty()) out += '\n';
            // Sorts positions instead of members, because the value is const and copying would
            // duplicate whole subtrees.
            std::vector<std::size_t> order(value.members.size());
            std::iota(order.begin(), order.end(), std::size_t{0});
            // Byte order (std::string compares as unsigned bytes); a stable
            // sort keeps repeated keys in their order.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return value.members[a].key < value.members[b].key; });
            for (std::size_t k = 0; k < order.size(); ++k) {
                const AgentJsonMember& m = value.members[order[k]];
                newline_indent(out, level + 1);
                json::append_json_string(out, m.key, layout.escape_slash);
                out += " : ";
                agents_json_write(m.value, level + 1, out, layout);
                if (k + 1 < order.size()) out += ',';
            }
            newline_indent(out, level);
            out += '}';
            return;
        }
    }
}

}  // namespace vobi
