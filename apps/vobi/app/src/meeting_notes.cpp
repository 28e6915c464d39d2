/*
 * Gives the empty answer to each request for notes: no server model names, and no notes written.
 */
#include "vobi-app/meeting_notes.hpp"

// Stand-in until the notes roads land.
namespace vobi::app {

std::vector<std::string> server_model_names(NotesTier, bool) { return {}; }
std::optional<Notes> write_notes(const kit::fetch::ModelServer&, const AppModels&, NotesTier,
                                 const MeetingNotesInputs&) {
    return std::nullopt;
}
std::expected<std::optional<Notes>, std::string> write_meeting_notes(const AppModels&, NotesTier,
                                                                     const std::optional<kit::fetch::ModelServer>&,
                                                                     const MeetingNotesInputs&) {
    // This is a success holding no notes, not an error, so callers must test the inner optional
    // too.
    return std::optional<Notes>{};
}

}  // namespace vobi::app
