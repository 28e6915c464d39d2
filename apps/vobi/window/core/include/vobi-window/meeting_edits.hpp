#pragma once
// The small changes the window makes to one meeting on the user's behalf:
//
//   meeting_set_left_out      leftOut set or removed
//   meeting_set_agents_out    agentsOut set or removed
//   meeting_toggle_step       one next step ticked or unticked
//   meeting_mark_for_retry    a failed call with its audio queued again
//   name_voice_in_meeting     a voice named, the person remembered
//   unforget_voice_keys       a name given again taken off forgotten.json
//   notes_before_edit         the notes the editor starts from
//   parse_edited_notes        the notes editor's Markdown read back
//
// The engine rewrites meeting.json while it processes the call, and other
// windows may edit it too. An edit therefore never writes a record older
// than the file: each reads, changes and replaces the file through
// `edit_meeting` (records) under the meeting's lock, which every writer of a
// meeting.json takes for its rename, and renames its new content into place
// only while the file is still the one it read; otherwise it reads again and
// applies the change to the newer record. The change touches only its own
// fields, so both edits survive.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/meeting_store.hpp>

namespace vobi::window {

// `out` true sets the key, false removes it: it is never written as false.
// The error says why nothing changed, for the log: "<id>: not found" or the
// save's own text.
std::expected<Meeting, std::string> meeting_set_left_out(const std::filesystem::path& support, std::string_view id,
                                                         bool out);
std::expected<Meeting, std::string> meeting_set_agents_out(const std::filesystem::path& support, std::string_view id,
                                                           bool out);

// The step's new done mark; an error when the meeting has no notes, no step
// at `index` (in stored order), or did not save, saying which.
std::expected<bool, std::string> meeting_toggle_step(const std::filesystem::path& support, std::string_view id,
                                        std::size_t index);

// Only a failed call whose others.pcm is still there goes back to
// `processing`, its failure cleared; one without an end gets the end of its
// tracks (`meeting_tracks_end`) in the same edit. Never a call whose
// processing lock another holder has, whatever lock it took.
std::optional<Meeting> meeting_mark_for_retry(const std::filesystem::path& support, std::string_view id);

// Names the first voice whose label equals `label` after NFC normalisation
// with `typed` trimmed (an empty name unnames it). A voice given a name
// that folds differently from its old name or suggestion loses its link.
// A non-empty name is remembered in people.json with the voice's print
// and link (the voice gets the person's id) and taken off the forgotten
// names, before the meeting is saved. When memory does not take the name
// (off, paused), a voice linked to a person of another name (in case or
// accents too) loses that person, so that its own name is the one every
// device shows.
std::optional<Meeting> name_voice_in_meeting(const std::filesystem::path& support, std::string_view id,
                                             std::string_view label, std::string_view typed, double now);

// Removes every entry of forgotten.json that stands for `name`; the file is
// rewritten only when one went.
void unforget_voice_keys(const std::filesystem::path& support, std::string_view name);

// The Markdown of the notes editor read against the notes it was made
// from: an empty title keeps the previous one, the name guesses are always
// the previous ones, and a step is done exactly when its box is ticked
// ("[x]"); an unticked step that had a mark before is written not done.
// None when the Markdown holds no notes.
std::optional<Notes> parse_edited_notes(std::string_view markdown, const Notes& previous);

// The notes as the editor starts from them: the meeting's, or empty notes
// titled with its display title.
Notes notes_before_edit(const Meeting& meeting);

}  // namespace vobi::window
