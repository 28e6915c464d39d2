/*
 * Checks the number conversions with tables of inputs and expected results, weighted towards the
 * edges of the 64-bit ranges. The input is streamed into each failure message, so a failing row
 * can be identified.
 */
#include "kit-text/numbers.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using kit::text::saturating_i64;
using kit::text::saturating_u64;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Each value goes through both casts, since they part ways outside the shared range: -2.9 is -2
// signed but 0 unsigned, and 2^63 clamps signed yet is exact unsigned.
TEST(Numbers, SaturatingCasts) {
    struct Case {
        double value;
        std::int64_t i64;
        std::uint64_t u64;
    };
    // Doubles are 1024 apart just below 2^63 and 2048 apart just below 2^64. The rows marked
    // largest are therefore the last values that must convert exactly before clamping starts.
    for (const Case& c : std::initializer_list<Case>{
             {0.0, 0, 0},
             {-0.0, 0, 0},
             {2.9, 2, 2},
             {-2.9, -2, 0},
             {nan, 0, 0},
             {-nan, 0, 0},
             {inf, i64_max, u64_max},
             {-inf, i64_min, 0},
             {9223372036854775808.0, i64_max, 9223372036854775808ull},              // 2^63
             {9223372036854774784.0, 9223372036854774784, 9223372036854774784ull},  // largest below 2^63
             {-9223372036854775808.0, i64_min, 0},
             {18446744073709551616.0, i64_max, u64_max},                  // 2^64
             {18446744073709549568.0, i64_max, 18446744073709549568ull},  // largest below 2^64
         }) {
        EXPECT_EQ(saturating_i64(c.value), c.i64) << c.value;
        EXPECT_EQ(saturating_u64(c.value), c.u64) << c.value;
    }
}

}  // namespace

namespace {

TEST(Numbers, PlusDecimals) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"0", 0},
             {"+42", 42},
             {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
             {"18446744073709551616", std::nullopt},  // one past 64 bits
             {"", std::nullopt},
             {"+", std::nullopt},
             {"++1", std::nullopt},
             {"-5", std::nullopt},
             {" 7", std::nullopt},
             {"7 kB", std::nullopt},
         }) {
        // Comparing optionals keeps a refused text apart from a parsed zero: "" must give no
        // value, while "0" must give 0.
        EXPECT_EQ(kit::text::parse_plus_u64(c.text), c.value) << c.text;
    }
}

}  // namespace
