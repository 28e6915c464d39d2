#pragma once
// Decoded tokens to timed words.
//
//   Word              a recognised word with start and end seconds (records.hpp)
//   token_text        a token text with U+2581 turned into a space
//   tokens_to_words   tokens (absolute frames) -> words
//   pieces_to_words   timed pieces -> words
//   push_word         appends a word unless it is only spaces

#include "kit-asr/chunks.hpp"
#include "kit-asr/model.hpp"
#include "kit-asr/records.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::asr {

struct TimedPiece {
    std::string text;
    double start = 0;
    double end = 0;
    uint32_t token = 0;
};

std::string token_text(std::string_view text);
std::vector<Word> tokens_to_words(const Vocabulary& vocabulary, std::span<const TokenHit> tokens);
std::vector<Word> pieces_to_words(std::span<const TimedPiece> pieces);
void push_word(std::vector<Word>& words, std::string text, double start, double end);

}  // namespace kit::asr
