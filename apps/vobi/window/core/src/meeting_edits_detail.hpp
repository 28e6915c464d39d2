#pragma once
// What only the tests of meeting_edits.cpp call.

#include <functional>

#include "vobi-window/meeting_edits.hpp"

namespace vobi::window::detail {

// `edit_meeting` with `between` called after each change is made and before
// its content is written: a test writes meeting.json there, as the engine
// may at that moment. `between` gets the attempt, counted from 0.
std::expected<Meeting, MeetingEditError> edit_meeting_between(const std::filesystem::path& support,
                                                              std::string_view id, const MeetingChange& change,
                                                              const std::function<void(int attempt)>& between);

// How many times an edit reads again before it gives up on a file that
// keeps changing under it.
inline constexpr int edit_attempts = 8;

}  // namespace vobi::window::detail
