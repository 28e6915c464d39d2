#pragma once
// Helpers of the naming module that only its own files and tests use; the
// public headers stay the module's table of contents.

#include "vobi-core/naming/naming.hpp"
#include "vobi-core/naming/naming_meeting.hpp"
#include "vobi-core/naming/naming_text.hpp"

namespace vobi {

// Cosine in 32-bit floats; 0 for empty prints, other lengths, a zero norm.
float voice_similarity(const VoicePrint& a, const VoicePrint& b);

// Words of letters and digits only, apostrophes dropped, case kept.
std::vector<std::string> plain_words(std::string_view text);

bool speaker_label_less(std::string_view a, std::string_view b);

}  // namespace vobi
