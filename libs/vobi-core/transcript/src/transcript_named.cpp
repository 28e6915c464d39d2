/*
 * Builds the readable form of a meeting, with speaker labels replaced by names in the
 * participants, notes and lines. transcript_namer first gathers the names, which then serve in two
 * ways: its table goes to the caller's replace function for labels inside running text, and
 * speaker_display_name looks up a single label. named_transcript_lines copies from the source and
 * leaves it unchanged. notes_source_of prepares such a source from a stored meeting.
 */
#include "vobi-core/transcript/transcript_named.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kit-text/numbers.hpp"
#include "kit-text/text.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/text_helpers.hpp"
#include "vobi-core/transcript/transcript_turns.hpp"

namespace vobi {

namespace {

constexpr std::string_view me_key = me_label;

// Without a translation the key itself serves as the label.
std::string translation_of_me(const kit::words::Table& translations) {
    const auto it = translations.find(me_key);
    return it != translations.end() ? it->second : std::string(me_key);
}

}  // namespace

TranscriptNamer transcript_namer(const NotesSource& source, const kit::words::Table& translations) {
    TranscriptNamer namer;
    namer.me_label = translation_of_me(translations);
    namer.me_name = std::string(kit::text::trim_white_space(source.you));
    // A name that is blank after trimming falls back to the translated label, so me_label has to
    // be set first.
    if (namer.me_name.empty()) namer.me_name = namer.me_label;
    namer.table.emplace_back(std::string(me_key), namer.me_name);
    for (const Voice& voice : source.voices) {
        // An unnamed voice gets no table entry, so the table offers no replacement for its label.
        if (!voice.name) continue;
        // A later voice with a label already in the table gives it its name.
        const auto it = std::find_if(namer.table.begin(), namer.table.end(),
                                     [&](const auto& pair) { return text_eq_nfc(pair.first, voice.label); });
        if (it != namer.table.end()) {
            it->second = *voice.name;
        } else {
            namer.table.emplace_back(voice.label, *voice.name);
        }
    }
    namer.voices = source.voices;
    return namer;
}

std::string speaker_display_name(const TranscriptNamer& namer, std::string_view label) {
    // The key and its translation are both tested before the voices, so a voice with that label
    // cannot override me_name here.
    if (text_eq_nfc(label, me_key) || text_eq_nfc(label, namer.me_label)) return namer.me_name;
    const auto it = std::find_if(namer.voices.begin(), namer.voices.end(),
                                 [&](const Voice& v) { return text_eq_nfc(v.label, label); });
    // An unknown label, or a matching voice without a name, is shown as the label.
    if (it != namer.voices.end() && it->name) return *it->name;
    return std::string(label);
}

// Hours appear only from 3600 seconds on, and the first number is not padded: 75 gives "1:15" and
// 3725 gives "1:02:05".
std::string transcript_time_text(double start_seconds) {
    const std::int64_t s = kit::text::saturating_i64(start_seconds);
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// Fills in only voices, turns and notes, with an empty list of note names. The other fields, among
// them title, date and seconds, keep their defaults unless the caller sets them.
NotesSource notes_source_of(const Meeting& meeting) {
    NotesSource source;
    if (meeting.voices) source.voices = *meeting.voices;
    if (meeting.turns) source.turns = *meeting.turns;
    if (meeting.notes) {
        source.notes = NotesSourceNotes{.decisions = meeting.notes->decisions,
                                        .sections = meeting.notes->sections,
                                        .names = {},
                                        .actions = meeting.notes->actions};
    }
    return source;
}

NamedMeeting named_transcript_lines(const NotesSource& source, const kit::words::Table& translations,
                                    const ReplaceSpeakerLabels& replace_speaker_labels) {
    const TranscriptNamer namer = transcript_namer(source, translations);
    // With no replace function the text is copied unchanged.
    const auto replace = [&](std::string_view text) {
        return replace_speaker_labels ? replace_speaker_labels(namer.table, text) : std::string(text);
    };
    NamedMeeting out;
    out.title = source.title;
    out.date = source.date;

    const std::vector<std::string> labels = speaker_labels_of_turns(source.turns);
    const bool has_me =
        std::any_of(labels.begin(), labels.end(), [](const std::string& l) { return text_eq_nfc(l, me_key); });
    // The user is listed first, but only if they speak in some turn and have a name that differs
    // from the generic label.
    if (has_me && !text_eq_nfc(namer.me_name, namer.me_label))
        out.participants.push_back({namer.me_name, std::nullopt});
    for (const Voice& voice : source.voices) {
        std::optional<std::string> link;
        // A link is passed on only for a voice that has a name.
        if (voice.name && voice.link) link = voice.link;
        out.participants.push_back({speaker_display_name(namer, voice.label), link});
    }

    if (source.notes) {
        const NotesSourceNotes& notes = *source.notes;
        NamedNotes named;
        for (const std::string& d : notes.decisions) named.decisions.push_back(replace(d));
        for (const Section& section : notes.sections) {
            Section s;
            s.heading = replace(section.heading);
            for (const Item& item : section.items) {
                Item i;
                i.text = replace(item.text);
                for (const std::string& detail : item.details) i.details.push_back(replace(detail));
                i.at = item.at;
                s.items.push_back(std::move(i));
            }
            named.sections.push_back(std::move(s));
        }
        for (const std::string& n : notes.names) named.names.push_back(replace(n));
        for (const Action& action : notes.actions) {
            NamedAction a;
            a.at = action.at;
            a.task = replace(action.task);
            // The owner may be a bare label or free text with labels in it, so the lookup comes
            // first and the replacement runs on its result. The unchanged label stays in
            // owner_label.
            a.owner = replace(speaker_display_name(namer, action.owner));
            a.owner_label = action.owner;
            if (action.deadline) a.deadline = replace(*action.deadline);
            a.done = action.done.value_or(false);
            named.actions.push_back(std::move(a));
        }
        out.notes = std::move(named);
    }

    for (const Turn& turn : source.turns) {
        NamedLine line;
        line.name = speaker_display_name(namer, turn.speaker);
        line.speaker = turn.speaker;
        line.time = transcript_time_text(turn.start);
        // Needed even for a turn without asides, because line_text and the spans come from it.
        TranscriptLine woven = build_transcript_lines(turn);
        if (turn.asides.empty()) {
            line.text = turn.text;
        } else {
            // Copies the woven text and wraps each aside in brackets with its speaker. If "right"
            // is an aside by B in "so yes right", the result is "so yes (B: right)".
            std::size_t at = 0;
            for (const LineSpan& span : woven.spans) {
                if (span.begin < at || span.end < span.begin) continue;  // spans are disjoint and in order
                line.text.append(woven.text, at, span.begin - at);
                line.text += '(';
                line.text += speaker_display_name(namer, span.speaker);
                line.text += ": ";
                line.text.append(woven.text, span.begin, span.end - span.begin);
                line.text += ')';
                at = span.end;
            }
            line.text.append(woven.text, at);
        }
        // These offsets refer to line_text, not to text, where the added brackets and names shift
        // everything.
        for (const LineSpan& span : woven.spans) {
            line.spans.push_back({span.speaker, speaker_display_name(namer, span.speaker), span.begin, span.end});
        }
        // The move empties woven.text, so it has to come after text has been built from it.
        line.line_text = std::move(woven.text);
        out.lines.push_back(std::move(line));
    }

    // A header of white space alone is dropped; any other is kept untrimmed.
    if (source.header && !kit::text::trim_white_space(*source.header).empty()) out.header = source.header;
    out.minutes = kit::text::saturating_i64(source.seconds / 60.0);
    return out;
}

}  // namespace vobi
