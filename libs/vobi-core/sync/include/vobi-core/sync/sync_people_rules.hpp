#pragma once
// The people rules over synced rows: every device runs them over what its
// store holds after rows arrived, so all devices converge on one people
// memory without a central authority. They read and return changes; the
// caller records them as own rows.
//
//   merge_same_named_people        people of one folded name are one person
//                                  ("same_as"), unless their voices differ
//   redact_forgotten_meeting_cells what forgotten people left in a meeting
//   name_known_voices_in_meeting   the voices of a finished meeting that
//                                  sound like a known person
//   has_print_without_vector       a print of a model whose blob has not come

#include <span>
#include <string_view>
#include <vector>

#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync {

// Below this best cosine similarity between two people's voice prints, two
// people of one name are two people. The same bound as a known voice.
inline constexpr float same_person_similarity = 0.6F;

// "same_as" cells keyed "<smaller id>+<larger id>", in pair order within
// groups of ascending folded name. The user and names that fold to nothing
// take no part; a pair waits while a print of the model lacks its vector.
std::vector<LocalChange> merge_same_named_people(const PeopleLibraryView& view, std::string_view voice_model);

// Null voice fields of forgotten people and names, and invitees, e-mails,
// the event and notes versions without forgotten names. Nothing for a
// deleted meeting or while nothing is forgotten.
std::vector<LocalChange> redact_forgotten_meeting_cells(std::string_view meeting_id, std::span<const Row> rows,
                                                        const PeopleLibraryView& view);

// For a "ready" meeting with a take: the voices the voice matcher gives to a
// known person get the person's name and id with the reason "Known voice".
// The error of reading the take blob is returned.
StoreResult<std::vector<LocalChange>> name_known_voices_in_meeting(SyncStore& store, std::string_view voice_model,
                                                                   std::string_view meeting_id,
                                                                   std::span<const Row> rows,
                                                                   const PeopleLibraryView& view);

bool has_print_without_vector(const LibraryPerson& person, std::string_view model);

// The same-person cell of two ids, keyed smaller first.
LocalChange same_as_change(std::string_view a, std::string_view b);

}  // namespace vobi::sync
