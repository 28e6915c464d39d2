/*
 * Turns meetings into text: a single line for a list and a Markdown document for one meeting's
 * notes, sharing the same display title and local start time. For the document the meeting is
 * first copied into an export view, which the exporter renders; when the meeting isn't ready, a
 * status sentence is then spliced in below the header. The print functions write these texts to
 * the stream they are given. The failure sentences have a second use as translation keys for the
 * run loop's notices, so their wording is part of a contract.
 */
#include "vobi-app/engine/notes_listing.hpp"

#include <ctime>
#include <vector>

#include <kit-text/text.hpp>
#include <vobi-core/notes/notes_output.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/speaker_labels.hpp>
#include <vobi-core/transcript/transcript_named.hpp>

namespace vobi::app {

namespace {

// strftime in the C locale, which the program never leaves: English month
// names whatever the user's language.
std::string local_time_text(const UtcDateTime& at, const char* format) {
    const auto seconds = static_cast<std::time_t>(seconds_from_time(at));
    std::tm local{};
    // The conversion fails when the year doesn't fit the tm fields; the caller then gets an empty
    // text in place of a date.
    if (localtime_r(&seconds, &local) == nullptr) return {};
    char buffer[128];
    // The count excludes the closing zero and is 0 when the text doesn't fit, a case in which the
    // buffer's contents are unspecified. Building the string from the count gives an empty text
    // then.
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

ExportCall export_view(const Meeting& meeting, double now) {
    NotesSource source = notes_source_of(meeting);
    source.title = meeting_display_title(meeting);
    source.date = local_time_text(meeting.started_at, "%-d %B %Y, %H:%M");
    source.seconds = meeting_duration(meeting, now).second;
    const kit::words::Table no_translations;
    const NamedMeeting named = named_transcript_lines(source, no_translations, replace_speaker_labels);

    ExportCall call;
    call.title = named.title;
    call.date_text = named.date;
    // Whole minutes, rounded down: 59 seconds give 0 and 119 give 1. The clamp comes before the
    // cast because converting a negative double to an unsigned integer is undefined.
    call.minutes = static_cast<std::uint64_t>(std::max(0.0, source.seconds) / 60.0);
    const MeetingSource from = meeting_source(meeting.app, meeting.imported);
    // The app's name is exported only when the meeting came from a call and the name isn't blank;
    // otherwise call_app stays unset.
    if (from.kind == SourceKind::call && !kit::text::trim_white_space(meeting.app).empty()) call.call_app = meeting.app;
    call.participants = export_participants_of(named.participants);
    // Both are needed: the summary comes from the stored meeting, while sections, decisions and
    // actions come from the copy made by named_transcript_lines.
    if (named.notes && meeting.notes) {
        call.notes =
            export_notes_of(meeting.notes->summary, named.notes->sections, named.notes->decisions, named.notes->actions);
    }
    call.lines = export_lines_of(named.lines);
    return call;
}

}  // namespace

// The view points at string literals, so it outlives the argument. An absent reason and a word
// that doesn't parse both give the bare "No notes"; white space around the word is ignored.
std::string_view failure_text(const std::optional<std::string>& failure) {
    const auto reason = failure ? parse_failure_reason(kit::text::trim_white_space(*failure)) : std::nullopt;
    if (!reason) return "No notes";
    switch (*reason) {
        case FailureReason::no_microphone:
            return "No notes: no microphone found.";
        case FailureReason::microphone_off:
            return "No notes: Vobi isn't allowed to use the microphone.";
        case FailureReason::recording:
            return "No notes: Vobi couldn't record this call.";
        case FailureReason::disk:
            return "No notes: Vobi couldn't save this call.";
        case FailureReason::voice_models:
            return "No notes: the voice models aren't ready.";
        case FailureReason::transcription:
            return "No notes: Vobi couldn't transcribe this call.";
        case FailureReason::notes_model:
            return "No notes: the notes model failed.";
        case FailureReason::too_long:
            return "No notes: writing them took too long.";
    }
    return "No notes";
}

// Empty for a ready meeting, which has nothing to explain; callers add this text only for the
// other states.
std::string meeting_status_text(const Meeting& meeting) {
    switch (meeting.status) {
        case MeetingStatus::recording:
            return "Listening to the call\u2026";
        case MeetingStatus::processing:
            return "Writing the notes\u2026";
        case MeetingStatus::failed:
            return std::string(failure_text(meeting.failure));
        case MeetingStatus::ready:
            break;
    }
    return {};
}

std::string meeting_list_line(const Meeting& meeting) {
    // Gives for example "05/03 14:30  Weekly call", day before month. A time that can't be
    // converted leaves just the two spaces before the title.
    std::string line = local_time_text(meeting.started_at, "%d/%m %H:%M") + "  " + meeting_display_title(meeting);
    if (meeting.status == MeetingStatus::failed)
        line += " (no notes)";
    else if (meeting.status != MeetingStatus::ready)
        line += " (in progress)";
    return line;
}

std::string meeting_notes_text(const Meeting& meeting, double now) {
    const ExportCall call = export_view(meeting, now);
    std::string markdown = export_meeting_markdown(call, {}, true);
    // A ready meeting's document goes out exactly as rendered; the rest of the method runs only
    // for the other states.
    if (meeting.status == MeetingStatus::ready) return markdown;

    // The header block: the title's lines, the empty line, the date line and
    // the people line when there are people.
    const std::size_t header = 3 + static_cast<std::size_t>(std::count(call.title.begin(), call.title.end(), '\n')) +
                               (call.participants.empty() ? 0 : 1);
    // Split at each newline, keeping empty pieces, so that joining with newlines below restores
    // the text exactly, a final newline included.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = markdown.find('\n', start);
        // On the last piece end is npos, so the length is huge and substr cuts it to what is left.
        lines.push_back(markdown.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A one-line title with participants gives 3 + 0 + 1 = 4, so the status goes in after the
    // people line. The clamp keeps the insert position valid if the document is shorter than its
    // expected header.
    const std::size_t at = std::min(header, lines.size());
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), {std::string(), meeting_status_text(meeting)});
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

void print_meeting_list(std::span<const Meeting> meetings, std::ostream& out) {
    for (const Meeting& m : meetings) out << m.id << "  " << meeting_list_line(m) << '\n';
}

void print_meeting_notes(const Meeting& meeting, double now, std::ostream& out) {
    out << meeting_notes_text(meeting, now) << '\n';
}

}  // namespace vobi::app
