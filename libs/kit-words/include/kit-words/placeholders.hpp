#pragma once
// Placeholder formatting of translated texts: printf-like specifiers ("%@",
// "%d", the positional "%1$@") replaced by the plain text of an argument.
// Widths, precisions and conversions are never interpreted.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kit::words {

// One argument: a text pasted unchanged, or an integer pasted in decimal.
using PlaceholderArg = std::variant<std::string, std::int64_t>;

// Fills a template with its arguments. A specifier without a matching
// argument, and any malformed specifier, is copied through as written.
std::string format_placeholders(std::string_view template_text, std::span<const PlaceholderArg> args);

// A whole-number percentage with the spacing the language's typography
// wants: no-break space in German and Spanish, narrow no-break space in
// French, none otherwise ("42%").
std::string format_percent(std::string_view language, std::int64_t value);

}  // namespace kit::words
