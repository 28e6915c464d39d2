#pragma once
// What only the tests of meeting_edits.cpp call.

#include <functional>

#include <vobi-core/records/meeting_store.hpp>

#include "vobi-window/meeting_edits.hpp"

namespace vobi::window::detail {

// `edit_meeting` with `between` called after each change is made and before
// its content is written, with the meeting's lock held: a test replaces
// meeting.json there as a writer that takes no lock would. `between` gets
// the attempt, counted from 0.
std::expected<Meeting, MeetingEditError> edit_meeting_between(const std::filesystem::path& support,
                                                              std::string_view id, const MeetingChange& change,
                                                              const std::function<void(int attempt)>& between);

// How many times an edit reads again before it gives up on a file that
// keeps changing under it.
inline constexpr int edit_attempts = meeting_edit_attempts;

}  // namespace vobi::window::detail
