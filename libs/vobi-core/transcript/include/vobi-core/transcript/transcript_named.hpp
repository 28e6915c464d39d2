#pragma once
// The named view of a meeting for the notes export: the participants, every
// transcript line (asides written inline) and every notes text read with
// people's names instead of speaker labels ("Me", "Speaker 1", ...).
//
//   transcript_namer        the namer of one meeting (user's name, "Me" label, label table)
//   speaker_display_name    one label -> its display name
//   notes_source_of         what a notes source takes from the meeting record itself
//   named_transcript_lines  a meeting's notes source -> NamedMeeting
//   transcript_time_text    "m:ss" or "h:mm:ss" of a turn's start
//
// Labels compare as equal when their bytes are identical, or when either
// holds a character beyond ASCII and their NFC forms are identical.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit-words/words.hpp"
#include "vobi-core/records/notes_record.hpp"
#include "vobi-core/records/speaker_labels.hpp"
#include "vobi-core/transcript/transcript_lines.hpp"
#include "vobi-core/records/turns.hpp"
#include "vobi-core/records/voices.hpp"

namespace vobi {

struct Meeting;

// The notes writer's replacement of speaker labels standing at word starts
// by the names of the table.
using ReplaceSpeakerLabels = std::function<std::string(const LabelNames& table, std::string_view text)>;

struct NotesSourceNotes {
    std::vector<std::string> decisions;
    std::vector<Section> sections;
    std::vector<std::string> names;
    std::vector<Action> actions;
};

// What the notes command reads of a meeting.
struct NotesSource {
    std::string title;
    std::string date;
    std::string you;  // the user's own name as entered; may be empty
    std::vector<Voice> voices;
    std::vector<Turn> turns;
    std::optional<NotesSourceNotes> notes;
    std::optional<std::string> header;
    double seconds = 0.0;
};

// The voices, turns and notes of `meeting` (absent ones empty); the title,
// date, the user's name and the length are the caller's to give.
NotesSource notes_source_of(const Meeting& meeting);

struct TranscriptNamer {
    std::string me_name;
    std::string me_label;  // the translation of "Me"
    LabelNames table;      // ("Me", me name), then named voices
    std::vector<Voice> voices;
};

struct NamedPerson {
    std::string name;
    std::optional<std::string> link;
    bool operator==(const NamedPerson&) const = default;
};

struct NamedSpan {
    std::string speaker;
    std::string name;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const NamedSpan&) const = default;
};

struct NamedLine {
    std::string name;
    std::string speaker;
    std::string time;
    std::string text;       // asides inline as "(Name: words)"
    std::string line_text;  // the woven transcript line
    std::vector<NamedSpan> spans;
    bool operator==(const NamedLine&) const = default;
};

struct NamedAction {
    std::optional<double> at;
    std::string task;
    std::string owner;
    std::string owner_label;
    std::optional<std::string> deadline;
    bool done = false;
    bool operator==(const NamedAction&) const = default;
};

struct NamedNotes {
    std::vector<std::string> decisions;
    std::vector<Section> sections;
    std::vector<std::string> names;
    std::vector<NamedAction> actions;
    bool operator==(const NamedNotes&) const = default;
};

struct NamedMeeting {
    std::string title;
    std::string date;
    std::vector<NamedPerson> participants;
    std::vector<NamedLine> lines;
    std::optional<NamedNotes> notes;
    std::optional<std::string> header;
    std::int64_t minutes = 0;
};

TranscriptNamer transcript_namer(const NotesSource& source, const kit::words::Table& translations);
std::string speaker_display_name(const TranscriptNamer& namer, std::string_view label);
std::string transcript_time_text(double start_seconds);

NamedMeeting named_transcript_lines(const NotesSource& source, const kit::words::Table& translations,
                                    const ReplaceSpeakerLabels& replace_speaker_labels);

}  // namespace vobi
