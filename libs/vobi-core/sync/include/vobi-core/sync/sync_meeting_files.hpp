#pragma once
// A meeting folder rebuilt from the meeting's cells, and the removal of
// forgotten people from what is rebuilt before anything is written.
//
//   meeting_files_from_rows   meeting.json's value, voices.json, context.json
//   redact_forgotten_people   forgotten people out of the value and the context
//   mentions_forgotten_name   whether a text names a forgotten person
//   shown_voice_name_cells    the names voices show, kept for when their people go
//
// The meeting's cells: one register per plain key of meeting.json, the take
// blob (turns, speaker labels, call context), "voice/<label>/<field>" per
// voice, the notes cells of sync_notes_view.hpp and the voices.json blob.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_rows.hpp"
#include "vobi-core/sync/sync_take.hpp"

namespace vobi::sync {

struct MeetingFiles {
    std::optional<std::string> voices{};   // voices.json's bytes
    std::optional<std::string> context{};  // context.json's text
    nlohmann::json meeting{};              // meeting.json's value
    bool operator==(const MeetingFiles&) const = default;
};

// None for no rows, a tombstone among them, or no "startedAt" row. Plain
// cells give their keys (a null one none); the take gives "turns" and, one
// per label, "voices" with their cells (a merged person under its surviving
// id and current name); the notes view gives "notes" and its version's
// "model". Forgotten people are taken out.
std::optional<MeetingFiles> meeting_files_from_rows(std::string_view meeting_id, std::span<const Row> rows,
                                                    const std::optional<Take>& take,
                                                    const std::optional<std::string>& voices,
                                                    const PeopleLibraryView& view);

// The files of `meeting_files_from_rows` from a take blob's bytes (none: no
// take; bytes that do not read as a take count as none), with meeting.json's
// text as `meeting_text_from_value` writes their value with `as_meeting`.
// Turns that read as the meeting's go from the take's text to the file's
// without being built as one value: `files.meeting` then lacks them and
// `built_meeting_value` gives the whole value.
// Where the turns are kept apart, what the files hold as their next reading
// finds them is known as well: meeting.json's value without its turns, and
// whether the take they make (those turns as they read back, the voices'
// labels, the context) is the take's own text, so that its hash is the take
// cell's.
struct BuiltMeeting {
    MeetingFiles files{};
    std::string text{};              // meeting.json's bytes
    std::optional<TakeText> take{};  // where the turns are when kept apart
    std::optional<nlohmann::json> read_back{};  // meeting.json's value as read, without its turns
    bool makes_its_take = false;
};
std::optional<BuiltMeeting> build_meeting_files(std::string_view meeting_id, std::span<const Row> rows,
                                                const std::optional<std::string>& take_bytes,
                                                const std::optional<std::string>& voices, const PeopleLibraryView& view,
                                                bool as_meeting);
// meeting.json's value as `meeting_files_from_rows` gives it.
nlohmann::json built_meeting_value(const BuiltMeeting& built);

// Changes the value and the context text in place; the voices bytes stay.
// Nothing changes while the view forgets no person and no name. A context
// that is not JSON, or holds nothing forgotten, keeps its bytes.
void redact_forgotten_people(MeetingFiles& files, const PeopleLibraryView& view);

// While a voice's person is in the library, the voice shows the person's
// current name, whatever its own name cell holds; once the person has left
// the library (Forget Everything), the cell is shown. For each voice of the
// meeting whose person is in `leaving` (canonical ids) and whose name cell
// holds another name than the one shown: a name cell with the name shown,
// so that the voice keeps it. None for a deleted meeting.
std::vector<LocalChange> shown_voice_name_cells(std::string_view meeting_id, std::span<const Row> rows,
                                                const PeopleLibraryView& view, const IdSet& leaving);

// Whether a run of one to four of the text's words is a forgotten name.
// Words are split at white space and trimmed of everything but letters,
// digits and "-".
bool mentions_forgotten_name(const PeopleLibraryView& view, std::string_view text);

}  // namespace vobi::sync
