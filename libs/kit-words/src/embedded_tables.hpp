#pragma once
// The table texts compiled into the program (generated source).

#include <span>
#include <string_view>

#include "kit-words/words.hpp"

namespace kit::words::detail {

struct EmbeddedTable {
    TableKind kind;
    std::string_view language;
    std::string_view text;
};

// Every table of the product's set.
std::span<const EmbeddedTable> embedded_tables();

}  // namespace kit::words::detail
