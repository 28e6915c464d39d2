#pragma once
// Floating-point values turned into integers where a time or a count made in
// 64-bit floats becomes an index, a count or a whole number of seconds. A
// plain cast is undefined for NaN and for values outside the integer's
// range; these saturate instead: NaN gives 0, a value past either end of the
// range gives that end. Both cut toward zero; round or floor before calling
// for another rule. And the one reader of unsigned decimals that system
// files and stamps are written in.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kit::text {

std::int64_t saturating_i64(double value);
// Negative values give 0.
std::uint64_t saturating_u64(double value);

// Unsigned decimal digits with at most one leading "+" and nothing else (no
// white space, no "-"); none past 64 bits.
std::optional<std::uint64_t> parse_plus_u64(std::string_view text);

}  // namespace kit::text
