#pragma once
// "--notes" at a terminal: every meeting on one line, or one meeting's notes
// and transcript as Markdown with a status line while it is not ready. All
// texts are English; times are shown in the system's local time zone.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <vobi-core/records/meeting.hpp>

namespace vobi::app {

// The local start time ("%d/%m %H:%M"), two spaces, the display title and
// " (no notes)" for a failed meeting or " (in progress)" for one being
// recorded or processed.
std::string meeting_list_line(const Meeting& meeting);

// The Markdown export with its transcript; for a meeting that is not ready,
// an empty line and the status text stand right after its header block.
std::string meeting_notes_text(const Meeting& meeting, double now);

// The text of a failure word, which is also its translation key: "No notes"
// with its reason, or alone for no word or one it does not know (white
// space around the word ignored).
std::string_view failure_text(const std::optional<std::string>& failure);

// The status text of a meeting that is not ready ("Listening to the call…",
// "Writing the notes…", or the failure's "No notes…" text).
std::string meeting_status_text(const Meeting& meeting);

// Said at a terminal when there is no meeting to list.
inline constexpr std::string_view no_calls_line = "No calls yet: Vobi lists each call it takes notes of here.";

// Each meeting's id, two spaces and its list line, in the order given.
void print_meeting_list(std::span<const Meeting> meetings, std::ostream& out);
void print_meeting_notes(const Meeting& meeting, double now, std::ostream& out);

}  // namespace vobi::app
