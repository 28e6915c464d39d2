/*
 * Turns JSON values into text in two layouts. The plain one, compact or indented by two spaces,
 * follows the member order of an ordered_json, prints integers from their 64 bits and gives finite
 * floats a fraction or an exponent. The sorted one orders keys by bytes, puts spaces around the
 * colon, escapes slashes and turns numbers into doubles first. Both share the string escaping. The
 * sorted object and array writers also take callbacks, so a caller can write a large member piece
 * by piece without building it as a JSON value.
 */
#include <kit-text/text.hpp>
#include "vobi-core/records/json_write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>
#include <nlohmann/json.hpp>

namespace vobi::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void indent(std::string& out, std::size_t spaces) { out.append(spaces, ' '); }

// Shortest scientific digits of a finite, non-zero |x| in its own precision:
// the digits (no trailing zeros) and the power of ten of the first one.
template <typename Float>
void shortest_digits(Float x, std::string& digits, int& exponent) {
    std::array<char, 64> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x), std::chars_format::scientific);
    const std::string_view t(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    const std::size_t e = t.find('e');
    digits.clear();
    // For 150.0 the text is 1.5e+02, which gives the digits 15 and the exponent 2.
    for (std::size_t k = 0; k < e; ++k) {
        if (t[k] != '.') digits.push_back(t[k]);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exp = 0;
    // from_chars accepts a minus sign but no leading plus, so the plus that to_chars writes is
    // stepped over; otherwise the parse would fail and leave 0.
    std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
    exponent = exp;
}

// `float_text` in the precision of `Float`.
template <typename Float>
std::string shortest_float_text(Float x) {
    if (!std::isfinite(x)) return "null";
    // Zero is settled here because -0.0 < 0 is false: the general path below would lose the sign
    // of a negative zero.
    if (x == Float{0}) return std::signbit(x) ? "-0.0" : "0.0";
    std::string digits;
    int exp10 = 0;
    shortest_digits(x, digits, exp10);
    return decimal_number_text(x < 0, digits, exp10);
}

// Both integer kinds go through double like the floats, so integers beyond 2^53 may be rounded:
// 9007199254740993 comes out as 9.007199254740992e+15.
void append_number_sorted(std::string& out, const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::number_unsigned:
            out += sorted_json_number_text(static_cast<double>(v.get<std::uint64_t>()));
            break;
        case nlohmann::json::value_t::number_integer:
            out += sorted_json_number_text(static_cast<double>(v.get<std::int64_t>()));
            break;
        default:
            out += sorted_json_number_text(v.get<double>());
            break;
    }
}

// Writes one value from its first character on; the container around it has already written the
// line break and the indent. The case labels of nlohmann::json also fit ordered_json, since both
// share one value_t enumeration.
template <class Json>
void write_plain(const Json& v, std::string& out, bool pretty, std::size_t level) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::binary:
            out += "null";
            return;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            out += float_text(v.template get<double>());
            return;
        case nlohmann::json::value_t::string:
            append_json_string(out, v.template get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::array: {
            // Returning early keeps an empty array on one line in the pretty form too.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                if (pretty) {
                    out += '\n';
                    indent(out, 2 * (level + 1));
                }
                write_plain(item, out, pretty, level + 1);
            }
            if (pretty) {
                out += '\n';
                indent(out, 2 * level);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                if (pretty) {
                    out += '\n';
                    indent(out, 2 * (level + 1));
                }
                append_json_string(out, key);
                out += pretty ? ": " : ":";
                write_plain(item, out, pretty, level + 1);
            }
            if (pretty) {
                out += '\n';
                indent(out, 2 * level);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

// Appends `s` as a quoted JSON string after what `out` already holds. Each pass of the loop copies
// one plain run, then handles the single byte or UTF-8 sequence that ended it. Valid UTF-8 passes
// unchanged.
void append_json_string(std::string& out, std::string_view s, bool escape_solidus) {
    out += '"';
    std::size_t k = 0;
    while (k < s.size()) {
        // Most of a text goes out as it stands, a run at a time.
        std::size_t run = k;
        while (run < s.size()) {
            // char may be signed; without the cast, bytes from 0x80 up could compare as negative
            // and be taken for control characters.
            const unsigned char p = static_cast<unsigned char>(s[run]);
            if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\' || (p == '/' && escape_solidus)) break;
            ++run;
        }
        out.append(s.data() + k, run - k);
        k = run;
        if (k == s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[k]);
        if (c >= 0x80) {
            const std::size_t n = kit::text::valid_sequence_length(s, k);
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
                // Moving on by one byte alone lets the next byte start a valid sequence of its
                // own, so a bad byte does not swallow the text after it.
                ++k;
            } else {
                out.append(s.data() + k, n);
                k += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '/':
                if (escape_solidus)
                    out += "\\/";
                else
                    out += '/';
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex_digits[c >> 4];
                    out += hex_digits[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++k;
    }
    out += '"';
}

// Lays out digits whose first one stands for 10^exp10. `digits` must not be empty, since the
// exponent form reads the first. The number is written out for 10^-5 <= |x| < 10^16 and takes the
// exponent form outside that range.
std::string decimal_number_text(bool negative, std::string_view digits, int exp10) {
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |x| < 10^kk
    std::string out = negative ? "-" : "";
    // The point falls at or after the last digit: digits 15 with exp10 2 give kk 3, so one zero is
    // added for 150.0.
    if (kk >= length && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 12345 with exp10 2 gives kk 3 and 123.45.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // The point falls before the digits: 5 with exp10 -3 gives kk -2, so two zeros are put in
        // for 0.005.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // Unlike to_chars, this writes no plus sign and no padding zero: 1 with exp10 16 becomes
        // 1e16.
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string float_text(double x) { return shortest_float_text(x); }

std::string float32_text(float x) { return shortest_float_text(x); }

// Picks the even last digit when two are equally near, which needs an exact value with one
// significant digit more than `shortest`, a 5. For 1125899906842624.25, endings .2 and .3 both lie
// 0.05 away and read back as the same double, so .3 is changed to .2. Otherwise `shortest` is
// returned as it came.
std::string prefer_even_tie_digit(std::string_view shortest, double x) {
    const std::size_t e_at = shortest.find('e');
    const std::string_view mantissa = shortest.substr(0, e_at);
    const std::string_view rest = e_at == std::string_view::npos ? std::string_view{} : shortest.substr(e_at);
    if (mantissa.empty()) return std::string(shortest);
    const char d = mantissa.back();
    // Only an odd last digit can move; the exact expansion below is costly.
    if (d < '0' || d > '9' || (d - '0') % 2 == 0) return std::string(shortest);
    std::size_t digit_count = 0;
    std::size_t leading_zeros = 0;
    bool significant = false;
    // Counts significant digits, skipping sign, point and leading zeros: 0.00123 has six digits,
    // three of them leading zeros, so k is 3.
    for (char c : mantissa) {
        if (c < '0' || c > '9') continue;
        ++digit_count;
        if (c != '0') significant = true;
        if (!significant) ++leading_zeros;
    }
    const std::size_t k = digit_count - leading_zeros;
    if (k == 0) return std::string(shortest);
    {
        // When the exact value has k + 1 significant digits, rounding it to
        // k + 1 digits is exact and ends in 5; anything else needs no more.
        std::array<char, 64> near{};
        auto r = std::to_chars(near.data(), near.data() + near.size(), std::fabs(x), std::chars_format::scientific,
                               static_cast<int>(k));
        const char* e = std::find(near.data(), r.ptr, 'e');
        if (e == near.data() || *(e - 1) != '5') return std::string(shortest);
    }
    // The exact decimal value of |x|: 1100 digits after the point cover every float.
    std::vector<char> buf(1200);
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x), std::chars_format::scientific, 1100);
    std::string exact;
    for (const char* p = buf.data(); p < r.ptr && *p != 'e'; ++p) {
        if (*p != '.') exact.push_back(*p);
    }
    while (!exact.empty() && exact.back() == '0') exact.pop_back();
    if (exact.size() < k || k == 0) return std::string(shortest);
    if (exact.size() != k + 1 || exact.back() != '5') return std::string(shortest);
    const char e = exact[k - 1];
    char c = 0;
    // `e` is the k-th digit of the exact value. If `d` equals it, the text was rounded down and
    // the even neighbour is one higher (.7 for .75 becomes .8); otherwise the text was rounded up
    // and `e` itself is the even one. A 9 would need a carry, so that text is kept.
    if (d == e) {
        if (d == '9') return std::string(shortest);
        c = static_cast<char>(d + 1);
    } else {
        c = e;
    }
    std::string candidate(mantissa.substr(0, mantissa.size() - 1));
    candidate += c;
    candidate += rest;
    double back = 0.0;
    // The new text is used only if it parses to its end and gives exactly `x`; the neighbouring
    // decimal could belong to another double.
    auto parsed = std::from_chars(candidate.data(), candidate.data() + candidate.size(), back);
    if (parsed.ec == std::errc{} && parsed.ptr == candidate.data() + candidate.size() && back == x) return candidate;
    return std::string(shortest);
}

std::string sorted_json_number_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // Zero lies below 0.0001 and would otherwise come out in exponent form as 0e+00.
    if (x == 0.0) return std::signbit(x) ? "-0" : "0";
    const double a = std::fabs(x);
    std::array<char, 400> buf{};
    if (a >= 0.0001 && a < 9007199254740992.0) {
        // Whole values carry no fraction here, so 3.0 gives 3. Below 2^53 the cast to int64_t is
        // exact.
        if (std::floor(x) == x) return std::to_string(static_cast<std::int64_t>(x));
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
        return prefer_even_tie_digit(std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())), x);
    }
    // Exponent form; to_chars already writes a signed exponent of two digits or more.
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
    return prefer_even_tie_digit(std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())), x);
}

namespace {

// The meeting layout's array: every element on its own line.
template <class WriteItem>
void write_sorted_pretty_items(std::size_t n, unsigned level, std::string& out, WriteItem&& write_item) {
    out += "[\n";
    for (std::size_t k = 0; k < n; ++k) {
        indent(out, 2 * (static_cast<std::size_t>(level) + 1));
        // `write_item` must write the item alone, without a leading indent or a final line break,
        // and indents its own closing bracket by the level it is given.
        write_item(k, level + 1, out);
        out += k + 1 < n ? ",\n" : "\n";
    }
    // An empty array still takes a line break, so at level 0 it is a bracket, an empty line and
    // the closing bracket.
    if (n == 0) out += '\n';
    indent(out, 2 * static_cast<std::size_t>(level));
    out += ']';
}

// The meeting layout's object, with one more member `late_key` (when not
// empty) written by `write_late` in its place among the sorted keys.
void write_sorted_pretty_members(const nlohmann::json::object_t& map, unsigned level, std::string& out,
                                 std::string_view late_key, const SortedPrettyWriter* write_late) {
    out += "{\n";
    struct Entry {
        std::string_view key;
        const nlohmann::json* value;  // none: the late member
    };
    std::vector<Entry> members;
    members.reserve(map.size() + 1);
    for (const auto& [key, value] : map) members.push_back({key, &value});
    // A non-null writer is what adds the member. Its key must not be in `map` as well, or it would
    // be written twice.
    if (write_late != nullptr) members.push_back({late_key, nullptr});
    // The map is sorted already; sorting again gives the late key its place, as with turns between
    // timings and voices.
    std::sort(members.begin(), members.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    const std::size_t n = members.size();
    for (std::size_t k = 0; k < n; ++k) {
        indent(out, 2 * (static_cast<std::size_t>(level) + 1));
        append_json_string(out, members[k].key, true);
        out += " : ";
        if (members[k].value != nullptr)
            write_sorted_pretty_json(*members[k].value, level + 1, out);
        else
            (*write_late)(level + 1, out);
        out += k + 1 < n ? ",\n" : "\n";
    }
    if (n == 0) out += '\n';
    indent(out, 2 * static_cast<std::size_t>(level));
    out += '}';
}

}  // namespace

void write_sorted_pretty_json(const nlohmann::json& value, unsigned level, std::string& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::binary:
            out += "null";
            return;
        case nlohmann::json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_float:
            append_number_sorted(out, value);
            return;
        case nlohmann::json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>(), true);
            return;
        case nlohmann::json::value_t::array:
            write_sorted_pretty_items(value.size(), level, out,
                                      [&value](std::size_t k, unsigned inner, std::string& o) {
                                          write_sorted_pretty_json(value[k], inner, o);
                                      });
            return;
        case nlohmann::json::value_t::object:
            write_sorted_pretty_members(value.get_ref<const nlohmann::json::object_t&>(), level, out, {}, nullptr);
            return;
    }
}

// `object` must hold a JSON object: get_ref throws for any other type. `write_late` is called
// once, with the level of the members.
void write_sorted_pretty_object(const nlohmann::json& object, std::string_view late_key,
                                const SortedPrettyWriter& write_late, unsigned level, std::string& out) {
    write_sorted_pretty_members(object.get_ref<const nlohmann::json::object_t&>(), level, out, late_key, &write_late);
}

// `write_item` is called once for each index from 0 up to `count` - 1, in order, so the items need
// not exist as JSON values.
void write_sorted_pretty_array(std::size_t count, const SortedPrettyItemWriter& write_item, unsigned level,
                               std::string& out) {
    write_sorted_pretty_items(count, level, out, write_item);
}

std::string sorted_pretty_text(const nlohmann::json& value) {
    std::string out;
    write_sorted_pretty_json(value, 0, out);
    return out;
}

std::string write_indented_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_plain(value, out, true, 0);
    return out;
}

std::string write_compact_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_plain(value, out, false, 0);
    return out;
}

}  // namespace vobi::json
