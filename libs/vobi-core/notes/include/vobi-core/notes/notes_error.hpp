#pragma once
// What can go wrong while notes are written with the local model.
//
//   NotesErrorKind    0-4 carry the language model's error, 5 no notes, 6 stopped
//   NotesError        the error with its display text
//   llm_error_text    display text of a language-model error
//   notes_error_text  display text of a notes error

#include <expected>
#include <string>

#include <kit-llm/llm.hpp>

namespace vobi {

enum class NotesErrorKind : int {
    CantLoad = 0,
    CantStart = 1,
    ModelFailed = 2,
    GrammarInvalid = 3,
    InvalidSampling = 4,
    NoNotes = 5,  // the model's answer holds nothing usable
    Stopped = 6,  // the run was stopped before its end
};

struct NotesError {
    NotesErrorKind kind = NotesErrorKind::NoNotes;
    kit::llm::LlmError llm{};  // meaningful for kinds 0 to 4

    static NotesError from_llm(const kit::llm::LlmError& error);
    static NotesError no_notes() { return NotesError{NotesErrorKind::NoNotes, {}}; }
    static NotesError stopped() { return NotesError{NotesErrorKind::Stopped, {}}; }

    std::string text() const;
    // The same with the component prefix, for logs: "vobi-core: ...".
    std::string message() const;

    friend bool operator==(const NotesError&, const NotesError&) = default;
};

template <class T>
using NotesResult = std::expected<T, NotesError>;

std::string llm_error_text(const kit::llm::LlmError& error);
std::string notes_error_text(const NotesError& error);

}  // namespace vobi
