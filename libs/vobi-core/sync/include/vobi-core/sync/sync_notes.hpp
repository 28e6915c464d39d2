#pragma once
// The notes of a stored notes version as the meeting record's "notes" value,
// and the comparison of two versions that ignores the done marks of their
// actions. Numbers are normalised the way the meeting layout writes them, so
// a version read back from a peer compares equal to the one it was made from.

#include <nlohmann/json.hpp>

#include "vobi-core/records/notes_body.hpp"

namespace vobi::sync {

// Every number replaced by what its meeting-layout text reads back as (a
// float with no fraction below 2^53 becomes an integer; nan and inf stay),
// through arrays and objects to any depth.
nlohmann::json canonical_json_value(nlohmann::json value);

// JSON equality in which numbers are equal only within one kind (unsigned
// integer, negative integer, float): 1 and 1.0 differ.
bool json_equal_strict(const nlohmann::json& a, const nlohmann::json& b);

// "actions" (at, deadline, done, owner, task; no ids), "decisions", "names"
// (unchanged) and "sections" (normalised) when present, "summary", "title".
nlohmann::json notes_view_to_value(const Body& body);

// Whether the notes values of the two bodies are equal once the done marks
// of their actions are removed.
bool notes_equal_ignoring_done(const Body& a, const Body& b);

}  // namespace vobi::sync
