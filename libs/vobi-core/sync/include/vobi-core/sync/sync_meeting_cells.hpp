#pragma once
// A meeting folder's files as the cells of the meeting (kind "meeting",
// object its id), compared with the rows already stored so that only what
// differs comes out: files rebuilt from the rows give no cells.
//
//   field                  type      value
//   <plain key>            register  the member of meeting.json (null: removed)
//   take                   blob      hash of the take text: turns, labels, context
//   voice/<label>/<attr>   register  name, person, suggestion, why, link of a voice
//   voice_prints           blob      hash of voices.json's bytes
//   recordedBy             register  the recording device, 64 hex digits, set once
//   notes/...              the notes cells of sync_notes_view.hpp
//
//   meeting_to_cells           every cell of meeting.json and the context
//   voice_prints_cell          the cell of voices.json
//   meeting_recorded_by        the stored origin
//   recorded_by_cell           an origin cell
//   local_recorded_by_cell     the origin of a meeting recorded from its files
//   incoming_recorded_by_cell  the origin of a meeting that arrived
//   meeting_notes_cells        the notes cells
//   notes_from_value           meeting.json's "notes" as a version body
//   take_of_meeting_files      the take the files make
//   MeetingBase / meeting_base / meeting_base_with_take
//                              what a meeting's files held when last written or recorded
//   keep_own_edits             only the cells of what changed in the files since
//
// Nothing here reads files or writes the store.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/records/notes_body.hpp"
#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_rows.hpp"
#include "vobi-core/sync/sync_take.hpp"

namespace vobi::sync {

struct MeetingCells {
    std::vector<LocalChange> cells{};
    std::optional<std::string> take{};  // the take text, the blob of the take cell, when there is one
    // The hash of the take the files make with the context given, whether
    // or not it is a cell; none when they make none.
    std::optional<std::string> files_take{};
    bool operator==(const MeetingCells&) const = default;
};

// `rows`: the meeting's stored rows, ordered by field then key; the stored
// cell of a field is its first row. Nothing for a value that is not an
// object. Keys of meeting.json that would name another kind of cell (the
// take, the voice prints, the tombstone, voice and notes cells) are passed
// over: a file must not delete a meeting everywhere or replace its take.
MeetingCells meeting_to_cells(std::string_view meeting_id, const nlohmann::json& meeting,
                              std::optional<std::string> context, std::span<const Row> rows, double now,
                              const PeopleLibraryView& view, std::string_view own_device_hex);

struct VoicePrintsCell {
    LocalChange cell{};
    std::optional<std::string> blob{};  // voices.json's bytes, for a cell that names them
    bool operator==(const VoicePrintsCell&) const = default;
};

// `voices`: voices.json's bytes, none when the file is gone (a stored hash
// then becomes null).
std::optional<VoicePrintsCell> voice_prints_cell(std::string_view meeting_id, std::span<const Row> rows,
                                                 const std::optional<std::string>& voices);

// The first "recordedBy" cell that is not null, when it names 32 bytes.
std::optional<std::string> meeting_recorded_by(std::span<const Row> rows);
LocalChange recorded_by_cell(std::string_view meeting_id, std::string_view device_hex);
// Never over a stored origin: meeting.json's own when it names 32 bytes, else
// the device that first wrote "startedAt", else this device.
std::optional<LocalChange> local_recorded_by_cell(std::string_view meeting_id, const nlohmann::json& meeting,
                                                  std::span<const Row> rows, std::string_view own_device_hex);
// Never over a stored origin: the device that first wrote "startedAt".
std::optional<LocalChange> incoming_recorded_by_cell(std::string_view meeting_id, std::span<const Row> rows);

// Nothing while the notes equal the notes view; step marks and a pin when
// only ticks changed (no pin without a mark changed); else a new version,
// pinned: notes saved here are the notes shown, ticked or not. Notes gone:
// every stored version removed.
// `base`: meeting.json's value when last written or recorded, for files
// that may lag behind the rows. Notes as they were then give nothing; else
// only what changed in them since is this device's, made on the notes shown:
// a mark changed here, on the shown version's step; content changed here, a
// new version of the shown notes with that change. A tick pins only the
// version the base showed.
std::vector<LocalChange> meeting_notes_cells(std::string_view meeting_id, std::span<const Row> rows,
                                             const nlohmann::json& meeting, const std::optional<std::string>& take_hash,
                                             double now, std::string_view own_device_hex,
                                             const nlohmann::json* base = nullptr);

// title, summary and decisions (texts), actions (owner and task texts; done,
// at and deadline when of their type), names and sections as they are.
// Bullets and steps get fresh ids. None for any other shape.
std::optional<Body> notes_from_value(const nlohmann::json& notes);

// "precise" 3, "fast" 2, any other model 1, none or empty 0.
std::uint32_t notes_rank(const std::optional<std::string>& model);

// What a meeting's files held when they were last written from the rows or
// recorded as rows: meeting.json's value without its turns, and the hash of
// the take they made (turns, labels, context), none when they made none.
struct MeetingBase {
    nlohmann::json value = nlohmann::json::object();
    std::optional<std::string> take{};
    bool operator==(const MeetingBase&) const = default;
};
// The take a meeting's files make: meeting.json's turns, the labels of its
// voices and the context beside it (none when there is none).
Take take_of_meeting_files(const nlohmann::json& meeting, std::optional<std::string> context);

// `context`: context.json's text beside it, none when there is none.
MeetingBase meeting_base(const nlohmann::json& meeting, const std::optional<std::string>& context);
// The same with the hash of the take already made (`MeetingCells::files_take`).
MeetingBase meeting_base_with_take(const nlohmann::json& meeting, std::optional<std::string> take_hash);

// What the cells were made from that the notes cells are made again from.
struct NotesInputs {
    std::string_view meeting_id{};
    std::span<const Row> rows{};
    double now = 0.0;
    std::string_view own_device_hex{};
};

// The rows may have moved since the files were last written or recorded (a
// peer's change the write-back has not put in them yet): a cell whose part
// of the files is as it was then (`base`) is no change made here, only the
// files lagging behind the rows, and is dropped; `files` is the base of the
// files as they are now. The origin and voice-prints cells stay, as does the
// take text of a take cell that stays. The notes cells are made again
// against the base (`meeting_notes_cells`), at the grain of each cell.
void keep_own_edits(MeetingCells& cells, const MeetingBase& files, const MeetingBase& base, const NotesInputs& inputs);

}  // namespace vobi::sync
