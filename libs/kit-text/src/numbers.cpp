/*
 * Turns doubles and decimal text into 64-bit integers without wrapping: the casts clamp to the
 * target range, while the parser refuses what does not fit.
 */
#include "kit-text/numbers.hpp"

#include <cmath>
#include <limits>

namespace kit::text {

std::int64_t saturating_i64(double value) {
    if (std::isnan(value)) return 0;
    // -2^63 and 2^63 are exact in a double; the largest int64 is not.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    // The range checks must come first, since casting an out-of-range double is undefined. The
    // cast drops the fraction, so -2.9 gives -2.
    return static_cast<std::int64_t>(value);
}

std::uint64_t saturating_u64(double value) {
    if (!(value > 0.0)) return 0;                                                           // zero, negatives and NaN
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();  // 2^64
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> parse_plus_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product could already have wrapped. For
        // 18446744073709551616 the last digit 6 allows at most 1844674407370955160, and value ends
        // in 161.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace kit::text
