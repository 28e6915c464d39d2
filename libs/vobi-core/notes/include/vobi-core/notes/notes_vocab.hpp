#pragma once
// The words a user taught by correcting notes by hand: the notes' Markdown
// before and after an edit are compared line by line, and the short phrases
// the edit brought into an otherwise unchanged line (a name spelt right, a
// product, "3 GPUs") become hint words of speech recognition.
//
//   vocab_words_from_edit   before, after, known words -> at most 5 phrases
//   note_words              the words of one line, punctuation trimmed off
//   is_stop_word            one of the English and French filler words
//   has_mark_char           holds one of # + - . / @ _
//   alnum_char_set          the distinct letters and digits of a text
//
// Pure: nothing is read or written.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vobi {

// The most phrases one edit teaches.
inline constexpr std::size_t max_vocab_words_per_edit = 5;

std::vector<std::string> vocab_words_from_edit(std::string_view before, std::string_view after,
                                               const std::vector<std::string>& known);

std::vector<std::string> note_words(std::string_view line);
bool is_stop_word(std::string_view text);
bool has_mark_char(std::string_view text);
std::set<char32_t> alnum_char_set(std::string_view text);

}  // namespace vobi
