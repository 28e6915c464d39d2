#pragma once
// The JSON writers of the support folder's files. Each file's layout is fixed
// byte for byte, so the text is written here rather than by a JSON library:
//
//   - `write_sorted_pretty_json`: the layout of `meeting.json` (keys in
//     ascending byte order, " : " after a key, "/" escaped, empty containers
//     over two lines, numbers by `sorted_json_number_text`);
//   - `write_indented_json`: the ordinary indented layout of `settings.json`
//     (keys in insertion order, ": " after a key, "[]" and "{}", floats in
//     their shortest form with ".0" on whole numbers);
//   - `write_compact_json`: the same without white space.
//
// Strings that are not valid UTF-8 are written with U+FFFD in place of the bad
// bytes, so a writer never produces a text its reader refuses.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vobi::json {

// The meeting layout; appends `value` as nested `level` levels deep.
void write_sorted_pretty_json(const nlohmann::json& value, unsigned level, std::string& out);
std::string sorted_pretty_text(const nlohmann::json& value);

// Pieces of the meeting layout for a value too large to be built whole: what
// they write is what `write_sorted_pretty_json` writes for the whole value.
// A writer appends one value at the nesting level it is given.
using SortedPrettyWriter = std::function<void(unsigned level, std::string& out)>;
using SortedPrettyItemWriter = std::function<void(std::size_t index, unsigned level, std::string& out)>;
// An object (which must not hold `late_key`) with the member `late_key`
// added, its value written by `write_late`.
void write_sorted_pretty_object(const nlohmann::json& object, std::string_view late_key,
                                const SortedPrettyWriter& write_late, unsigned level, std::string& out);
// An array of `count` elements, element k written by `write_item`.
void write_sorted_pretty_array(std::size_t count, const SortedPrettyItemWriter& write_item, unsigned level,
                               std::string& out);

// Number text of the meeting layout: "nan", "inf", "0", "-0", plain integers
// and fractions for 1e-4 <= |x| < 2^53, exponent form ("1e-05", "1.5e+20")
// outside.
std::string sorted_json_number_text(double x);

// Shortest decimal digits (no leading or trailing zeros) and their decimal
// exponent laid out as the support folder's JSON numbers: "3.0", "0.25",
// "0.0001", "1.5e-7", "1e17".
std::string decimal_number_text(bool negative, std::string_view digits, int exp10);

// When `shortest` lies exactly halfway between two equally short decimal
// texts that both read back as `x`, the one whose last digit is even.
std::string prefer_even_tie_digit(std::string_view shortest, double x);

// The shortest text that reads back as `x`, with ".0" on whole numbers and an
// exponent ("1e-7", "1.5e20") outside the plain range; not-finite gives "null".
std::string float_text(double x);
// The same for a 32-bit float: the shortest text that reads back as `x` in
// single precision ("0.1", not the digits of its double widening).
std::string float32_text(float x);

// Writes `s` as a JSON string. `escape_solidus` also escapes "/".
void append_json_string(std::string& out, std::string_view s, bool escape_solidus = false);

// Keys in the order of the value; two spaces per level; no final line feed.
std::string write_indented_json(const nlohmann::ordered_json& value);
std::string write_compact_json(const nlohmann::ordered_json& value);

}  // namespace vobi::json
