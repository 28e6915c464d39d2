#pragma once
// Notes for a meeting with whatever writer is at hand: a local model server
// first, the in-process notes model when the server gives none and the
// tier's model file is on disk.
//
//   write_notes          the server road (two model names, single or part road)
//   write_meeting_notes  server road, then in-process road; shared by the
//                        processing pipeline and the rewrite command

#include <vobi-core/models.hpp>
#include <vobi-core/notes_prompts.hpp>
#include <vobi-core/notes_record.hpp>
#include <vobi-core/prefs.hpp>

#include <kit-fetch/serve.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vobi::app {

struct MeetingNotesInputs {
    std::string transcript;  // transcript_prompt_text of the turns
    SpeakerNames speaker_names;
    std::vector<std::string> invitees;
    std::vector<std::string> dictionary;
    NotesOptions options;
};

// The tier's catalogue id and capability slot, in the order they are asked:
// catalogue id first when the tier's model file is on disk.
std::vector<std::string> server_model_names(NotesTier tier, bool model_on_disk);

// Never fails: none tells the caller to fall back.
std::optional<Notes> write_notes(const kit::fetch::ModelServer& server, const AppModels& models, NotesTier tier,
                                 const MeetingNotesInputs& inputs);

// The server (when given) and then the in-process model (when its file is on
// disk). The value is none when neither wrote notes because neither was
// available; the error is the notes error's text of the in-process road.
std::expected<std::optional<Notes>, std::string> write_meeting_notes(const AppModels& models, NotesTier tier,
                                                                     const std::optional<kit::fetch::ModelServer>& server,
                                                                     const MeetingNotesInputs& inputs);

}  // namespace vobi::app
