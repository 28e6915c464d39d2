#include "kit-text/numbers.hpp"

#include <cmath>
#include <limits>

namespace kit::text {

std::int64_t saturating_i64(double value) {
    if (std::isnan(value)) return 0;
    // -2^63 and 2^63 are exact in a double; the largest int64 is not.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::uint64_t saturating_u64(double value) {
    if (!(value > 0.0)) return 0;                                                           // zero, negatives and NaN
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();  // 2^64
    return static_cast<std::uint64_t>(value);
}

}  // namespace kit::text
