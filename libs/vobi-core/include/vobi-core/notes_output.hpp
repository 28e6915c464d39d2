#pragma once
// Notes turned back into text for the places that show or quote them.
//
//   format_timestamp_label   seconds -> "[m:ss]" or "[h:mm:ss]"
//   notes_to_markdown        compact Markdown of notes (quoted by the ask prompt)
//
// The Markdown is read back by parse_notes_markdown (notes_parse.hpp) into
// the same notes: done next steps keep their "[x] " mark across the trip.

#include <string>

#include "vobi-core/notes_record.hpp"

namespace vobi {

// Negative values and NaN count as 0; values past the 64-bit range clamp.
std::string format_timestamp_label(double seconds);

std::string notes_to_markdown(const Notes& notes);

}  // namespace vobi
