#pragma once
// Small pieces that several notes modules share; not part of the public face.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
