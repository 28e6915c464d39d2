/*
 * Turns failures of a notes run into text. An error of the model layer is wrapped with its detail
 * kept, and the wording follows the kind: the two endings that belong to notes are worded here,
 * the rest is handed to the model layer's text.
 */
#include "vobi-core/notes/notes_error.hpp"

namespace vobi {

NotesError NotesError::from_llm(const kit::llm::LlmError& error) {
    // The number is carried over unchanged, so NotesErrorKind must give a model failure the same
    // value as LlmErrorKind; renumbering one enum alone would mislabel errors.
    return NotesError{static_cast<NotesErrorKind>(static_cast<int>(error.kind)), error};
}

std::string NotesError::text() const { return notes_error_text(*this); }

std::string NotesError::message() const { return "vobi-core: " + text(); }

std::string llm_error_text(const kit::llm::LlmError& error) {
    using kit::llm::LlmErrorKind;
    switch (error.kind) {
        case LlmErrorKind::CantLoad:
            return "can't load the model";
        case LlmErrorKind::CantStart:
            return "can't start the model";
        case LlmErrorKind::ModelFailed:
            return "the model failed (" + std::to_string(error.code) + ")";
        case LlmErrorKind::GrammarInvalid:
            return "the grammar does not parse";
        case LlmErrorKind::InvalidSampling:
            return "the model produced invalid sampling output";
    }
    return "the model failed (" + std::to_string(error.code) + ")";
}

std::string notes_error_text(const NotesError& error) {
    switch (error.kind) {
        case NotesErrorKind::NoNotes:
            return "The notes model gave no notes";
        case NotesErrorKind::Stopped:
            return "The notes were stopped before their end";
        default:
            return "the notes model: " + llm_error_text(error.llm);
    }
}

}  // namespace vobi
