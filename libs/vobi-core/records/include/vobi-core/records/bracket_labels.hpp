#pragma once
// Notes texts may still hold speaker labels in the bracketed form the
// language model wrote ("[me]", "[Speaker 02]"). Before they are indexed the
// labels become plain ("Me", "Speaker 2"); all other text stays as it is.

#include <string>
#include <string_view>

namespace vobi {

std::string strip_bracket_marks(std::string_view text);

}  // namespace vobi
