#pragma once
// Notes for a meeting with whatever writer is at hand: a local model server
// first, the in-process notes model when the server gives none and the
// tier's model file is on disk.
//
//   MeetingNotesInputs, meeting_notes_inputs   what the notes prompts are built from
//   server_model_names   the tier's two names on a model server, in asking order
//   write_notes          the server road (two model names, single or part road)
//   write_notes_with_model  the in-process road with a given GGUF file
//   write_meeting_notes  server road, then in-process road; shared by the
//                        processing pipeline and the rewrite command
//   notes_template_word  "auto" ... "deal", as meeting.json stores the template

#include <vobi-core/records/meeting.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/notes/notes_prompts.hpp>
#include <vobi-core/records/notes_record.hpp>
#include <vobi-core/records/prefs.hpp>

#include <kit-fetch/serve.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vobi::app {

struct MeetingNotesInputs {
    std::string transcript;  // transcript_prompt_text of the turns
    NamesByLabel speaker_names;
    std::vector<std::string> invitees;
    std::vector<std::string> dictionary;
    NotesOptions options;
};

// The inputs of one meeting: its turns as prompt text (asides woven in), its
// speaker names (the user's name from `prefs` for "Me", the labels of the
// user's interface language), its invitees, the dictionary of `prefs`, and
// the options: `notes_template`, the call's length up to `endedAt` (to
// `wall_now` while it has none) and the live notes.
MeetingNotesInputs meeting_notes_inputs(const Meeting& meeting, const Prefs& prefs, NotesTemplate notes_template,
                                        double wall_now);

// The tier's catalogue id and capability slot, in the order they are asked:
// catalogue id first when the tier's model file is on disk.
std::vector<std::string> server_model_names(NotesTier tier, bool model_on_disk);

// Never fails: none tells the caller to fall back.
std::optional<Notes> write_notes(const kit::fetch::ModelServer& server, const AppModels& models, NotesTier tier,
                                 const MeetingNotesInputs& inputs);

// Loads `gguf` as the notes model (32768-token context) and takes the notes;
// the error is the notes error's text.
std::expected<Notes, std::string> write_notes_with_model(const std::filesystem::path& gguf,
                                                         const MeetingNotesInputs& inputs);

// The server (when given) and then the in-process model (when its file is on
// disk, leased while it writes). The value is none when neither wrote notes
// because neither was available; the error is the notes error's text of the
// in-process road.
std::expected<std::optional<Notes>, std::string> write_meeting_notes(
    const AppModels& models, NotesTier tier, const std::optional<kit::fetch::ModelServer>& server,
    const MeetingNotesInputs& inputs);

std::string_view notes_template_word(NotesTemplate notes_template);

}  // namespace vobi::app
