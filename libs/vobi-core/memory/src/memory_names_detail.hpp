#pragma once
// The fresh forgotten record, with the random source its tests replace.

#include <functional>
#include <span>

#include "vobi-core/memory/memory_names.hpp"

namespace vobi::memory_detail {

// Fills its span completely, or returns false.
using RandomFill = std::function<bool(std::span<unsigned char>)>;

// No names, and a salt of 16 bytes from `fill` as 32 lower-case hex digits;
// an empty salt when `fill` gives none.
Forgotten fresh_forgotten(const RandomFill& fill);

}  // namespace vobi::memory_detail
