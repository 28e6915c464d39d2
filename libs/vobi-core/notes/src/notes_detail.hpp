#pragma once
// Helpers of the notes module that only its own files and tests use; the
// public headers stay the module's table of contents.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/notes/notes_chat.hpp"
#include "vobi-core/notes/notes_naming.hpp"
#include "vobi-core/notes/notes_prompts.hpp"

namespace vobi::notes_detail {

// The fixed texts kept enciphered in the program: each byte XORed with the
// key (repeated) and with (index * step) mod 256.
inline std::string decipher_text(std::span<const std::uint8_t> bytes, std::string_view key, std::size_t step) {
    std::string out(bytes.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<char>(bytes[i] ^ static_cast<std::uint8_t>(key[i % key.size()]) ^
                                   static_cast<std::uint8_t>((i * step) & 0xFF));
    return out;
}

// Whether some run of `window` consecutive lines (starting at any line)
// holds the quote's words as a subsequence covering at least den/num of
// them: num * longest-common-subsequence >= den * quote words.
inline bool quote_covered_by_lines(const std::vector<std::string>& quote,
                                   const std::vector<std::vector<std::string>>& lines, std::size_t window,
                                   std::size_t num, std::size_t den) {
    std::vector<std::size_t> row(quote.size() + 1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::fill(row.begin(), row.end(), 0);
        for (std::size_t l = i; l < std::min(i + window, lines.size()); ++l) {
            for (const std::string& token : lines[l]) {
                // One row of the longest-common-subsequence table; the
                // diagonal cell is the previous column's value before update.
                std::size_t diagonal = 0;
                for (std::size_t k = 1; k <= quote.size(); ++k) {
                    const std::size_t above = row[k];
                    row[k] = quote[k - 1] == token ? diagonal + 1 : std::max(row[k], row[k - 1]);
                    diagonal = above;
                }
            }
        }
        if (num * row[quote.size()] >= den * quote.size()) return true;
    }
    return false;
}

}  // namespace vobi::notes_detail

namespace vobi {

// Cuts a text to at most `bytes` bytes, backing up to a character start.
std::string_view cut_at_character(std::string_view text, std::size_t bytes);

std::string chat_prompt_string(std::optional<std::string_view> chat_template, const PromptPair& pair);

// Deciphered once per process, read-only afterwards.
const std::string& fallback_system_text();

// Deciphered once per process, read-only afterwards. Root rule "root".
const std::string& notes_grammar();

// The pass text alone (the chunk, with the start of its line carried in front).
std::string pass_text_of(std::string_view transcript, std::size_t offset, std::string_view chunk);

// "Me" first, then "Speaker N" by number, then other labels by their text.
bool speaker_label_before(std::string_view a, std::string_view b);

std::vector<NameGuess> check_name_guesses(std::string_view answer, std::string_view transcript,
                                          const RealNameCheck& is_real_name);

std::string names_grammar(const std::vector<std::string>& labels);

std::optional<std::string> naming_prompt(std::optional<std::string_view> chat_template);

// Cut at 3/4 of the bytes (backed up to a character start), then back to
// the last line feed before that point when there is one.
std::string_view shorten_transcript_for_prompt(std::string_view transcript);

}  // namespace vobi
