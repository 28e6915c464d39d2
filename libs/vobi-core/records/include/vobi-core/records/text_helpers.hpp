#pragma once
// Name text helpers: one white-space set for trimming names, one Unicode
// canonical composition before comparing them. All texts are UTF-8; none of
// these fails on bad bytes.

#include <string>
#include <string_view>

namespace vobi {

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// White_Space plus U+200B ZERO WIDTH SPACE.
bool is_name_space(char32_t c);

// The text without leading and trailing name white space (a slice of it).
std::string_view trim_unicode_space(std::string_view text);

// Every character replaced by its own full lower-case mapping, without
// context rules (a final capital sigma becomes σ).
std::string lowercase_chars(std::string_view text);

// The NFC form (ASCII and text already in NFC come back unchanged).
std::string to_nfc(std::string_view text);

// Identical bytes; else false for two ASCII texts; else equal NFC forms.
bool text_eq_nfc(std::string_view a, std::string_view b);

// The form in which every comparison of two people's names is made:
// canonical decomposition character by character with the combining
// diacritical marks (U+0300 to U+036F) dropped, full lower-case mapping,
// white space collapsed to single blanks.
std::string fold_name(std::string_view name);

}  // namespace vobi
