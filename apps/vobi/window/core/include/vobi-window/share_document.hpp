#pragma once
// One call as a document: the record every export of a call is made from
// (the Markdown, the chat texts, the transcript text and the print sheet),
// with speaker labels replaced by names and every text in the window's
// language.
//
//   NotesDocument            title, date text, length, people, lines, notes
//   call_notes_document      a meeting, the user's name -> NotesDocument
//   share_document_for_call  the same with the settings' name and a date text
//   document_markdown        the Markdown export of a document
//   local_date_text          "%Y-%m-%d" of an instant in the local time zone

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kit-words/words.hpp>
#include <vobi-core/records/meeting.hpp>
#include <vobi-core/transcript/transcript_named.hpp>

namespace vobi::window {

struct Vobi;

struct DocumentNotes {
    std::vector<std::string> summary;
    std::vector<Section> sections;
    std::vector<std::string> decisions;
    std::vector<NamedAction> steps;  // owners as display names, with their labels
};

struct NotesDocument {
    std::string title;
    std::string date;     // the date text the caller gives (empty unless set)
    double start = 0;     // seconds since 1970, to the millisecond
    double duration = 0;  // seconds, up to `now` for a call not ended
    std::vector<NamedPerson> people;
    // One per turn: `text` has the asides inline as "(Name: words)",
    // `line_text` and `spans` the woven form the call page colours.
    std::vector<NamedLine> lines;
    std::optional<DocumentNotes> notes;
    // The call's app, kept for a call taken in one (not a recording or an
    // import) whose app name is not blank.
    std::optional<std::string> source;

    // Whole minutes of `duration`, 0 for less than a minute.
    std::uint64_t whole_minutes() const;
};

// `me_name` stands for the label "Me" (the translated "Me" when blank).
NotesDocument call_notes_document(const Meeting& meeting, std::string_view me_name, const kit::words::Words& words,
                                  double now);

// The user's name from settings.json, the window's texts and clock, and
// `date` as the document's date text.
NotesDocument share_document_for_call(const Vobi& state, const Meeting& meeting, std::string_view date);

// The Markdown export of the document, its headings through the base table
// of the window's language; the transcript only when asked.
std::string document_markdown(const NotesDocument& document, const kit::words::Words& words, bool transcript);

// The calendar date of `seconds` in the local time zone; empty when it has
// none.
std::string local_date_text(double seconds);

}  // namespace vobi::window
