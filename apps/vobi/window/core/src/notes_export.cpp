/*
 * Renders a call as a Markdown document with YAML front matter and saves it in an export folder
 * under a dated name. The automatic path starts at export_notes_if_folder_set, which checks the
 * preference, loads the call and hands it to export_notes_to_folder; that builds the name from the
 * date and a slug, renders the text and puts it in place through a temporary file. The checks on
 * the folder and on the call's id come before anything touches the disk. A separate group of
 * helpers builds a readable file name out of a title, cutting it only between grapheme clusters.
 * The functions share no state.
 */
#include "vobi-window/notes_export.hpp"

#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <kit-text/text.hpp>
#include <unicode/uchar.h>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/time_text.hpp>

namespace vobi::window {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view untitled_document = "Call Notes";
constexpr std::string_view untitled_slug = "call-notes";
// Slugs stop growing past this many characters.
constexpr std::size_t slug_length = 55;
// File names keep at most this many grapheme clusters of the title.
constexpr std::size_t file_title_clusters = 100;

bool is_blank(std::string_view text) { return kit::text::trim_white_space(text).empty(); }

// The zero padding makes exported files, whose names begin with this date, sort by day as long as
// the year has four digits.
std::string utc_date(const UtcDateTime& t) {
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(t.days, year, month, day);
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// RFC 3339 in UTC with "+00:00"; a fraction only when there is one, in the
// fewest of 3, 6 or 9 digits that hold it.
std::string utc_rfc3339(const UtcDateTime& t) {
    std::uint32_t second = t.second;
    std::uint32_t nanos = t.nanos;
    // A nanos value of a full second or more marks a leap second. It is placed at the end of the
    // day whatever t.second says: nanos 1'250'000'000 becomes 250'000'000 with second 86399, which
    // prints as 23:59:60.250.
    if (nanos >= 1'000'000'000) {  // a leap second
        nanos -= 1'000'000'000;
        second = 86399;
    }
    // This tests t.nanos because the local nanos has already lost its extra second. The 60 cannot
    // come from the division, as 86399 % 60 is 59.
    const unsigned seconds_field = t.nanos >= 1'000'000'000 ? 60 : second % 60;
    std::string out = fmt::format("{}T{:02}:{:02}:{:02}", utc_date(t), second / 3600, (second / 60) % 60, seconds_field);
    // The coarsest unit that divides evenly wins: 250'000'000 gives .250, 1000 gives .000001, and
    // 1500 needs all nine digits, .000001500.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1000 == 0) {
            out += fmt::format(".{:06}", nanos / 1000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    return out + "+00:00";
}

std::string system_text(std::string_view what, const fs::path& path, int error) {
    return fmt::format("vobi-window: {} {}: {}", what, path.string(), std::strerror(error));
}

// The C0 controls, DEL and the C1 controls. Folder checks and file names both rely on this range.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// U+2028 and U+2029 are named one by one because Unicode files them as separators, neither
// controls nor format characters. The format class takes in zero-width joiners and direction
// marks, so an emoji built with joiners comes apart into its pieces.
bool unsafe_in_file_name(char32_t c) {
    constexpr std::u32string_view reserved = U"/\\:*?\"<>|";
    return reserved.find(c) != std::u32string_view::npos || is_control(c) || c == 0x2028 || c == 0x2029 ||
           u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

// Tab and the Unicode spaces, with the zero-width space U+200B among them. Line breaks are not in
// the set, so trim_spaces leaves them where they are.
bool in_space_set(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

// Makes a double-quoted YAML scalar that stays on one line: a"b becomes "a\"b", and a newline
// turns into a space. Going byte by byte is fine for UTF-8, since no byte of a multi-byte
// character equals a backslash, a quote or a newline.
std::string yaml_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Writes the front matter, then the heading, the notes and the scratchpad, in that order. Optional
// parts that are missing leave out their key or heading altogether, so a call without notes still
// yields a valid document.
std::string notes_markdown_document(const Meeting& meeting) {
    std::string title;
    // Notes decide the title even when theirs is blank: the event is asked only if there are no
    // notes at all, and a blank result becomes the default title.
    if (meeting.notes) {
        title = meeting.notes->title;
    } else if (meeting.event) {
        title = *meeting.event;
    }
    if (is_blank(title)) title = untitled_document;

    std::string out = "---\n";
    out += "id: " + yaml_quoted(meeting.id) + "\n";
    out += "title: " + yaml_quoted(title) + "\n";
    // Left unquoted, so a YAML reader may take it as a date, while started_at is quoted and stays
    // a string.
    out += "date: " + utc_date(meeting.started_at) + "\n";
    out += "started_at: " + yaml_quoted(utc_rfc3339(meeting.started_at)) + "\n";
    if (!is_blank(meeting.app)) out += "app: " + yaml_quoted(meeting.app) + "\n";
    if (meeting.model) out += "model: " + yaml_quoted(*meeting.model) + "\n";
    // Collected before the key is written, because "participants:" with nothing under it would
    // read as null. Voices without a name are skipped; two voices with the same name give two
    // entries.
    std::string participants;
    for (const Voice& voice : meeting.voices.value_or(std::vector<Voice>{})) {
        if (!voice.name || is_blank(*voice.name)) continue;
        participants += "  - " + yaml_quoted(kit::text::trim_white_space(*voice.name)) + "\n";
    }
    if (!participants.empty()) out += "participants:\n" + participants;
    out += "source: vobi\n---\n\n";
    out += "# " + title + "\n\n";

    if (meeting.notes) {
        const Notes& notes = *meeting.notes;
        // Sections take precedence: the flat summary is written only when there are none, so the
        // two never appear together.
        if (!notes.sections.empty()) {
            for (const Section& section : notes.sections) {
                out += "## " + section.heading + "\n\n";
                for (const Item& item : section.items) {
                    out += "- " + item.text + "\n";
                    for (const std::string& detail : item.details) out += "  - " + detail + "\n";
                }
                out += "\n";
            }
        } else if (!notes.summary.empty()) {
            for (const std::string& entry : notes.summary) out += "- " + entry + "\n";
            out += "\n";
        }
        if (!notes.decisions.empty()) {
            out += "## Decisions\n\n";
            for (const std::string& decision : notes.decisions) out += "- " + decision + "\n";
            out += "\n";
        }
        if (!notes.actions.empty()) {
            out += "## Next steps\n\n";
            for (const Action& action : notes.actions) {
                // A task whose done flag is absent counts as open. With all parts present a line
                // reads "- [x] Send the plan (Ann) [due: Friday]"; a blank owner or deadline drops
                // its brackets too.
                out += std::string("- [") + (action.done.value_or(false) ? "x" : " ") + "] " + action.task;
                if (const std::string_view owner = kit::text::trim_white_space(action.owner); !owner.empty()) {
                    out += " (" + std::string(owner) + ")";
                }
                if (action.deadline && !is_blank(*action.deadline)) out += " [due: " + *action.deadline + "]";
                out += "\n";
            }
            out += "\n";
        }
    }
    // This stands outside the notes block, so the user's own text is exported even for a call that
    // has no notes.
    if (meeting.scratchpad && !is_blank(*meeting.scratchpad)) {
        out += "## My notes\n\n" + std::string(kit::text::trim_white_space(*meeting.scratchpad)) + "\n";
    }
    return out;
}

// Judges only the text of the path and never looks at the disk, so a folder that does not exist
// yet passes. An empty string fails as not absolute.
std::expected<void, std::string> check_export_folder(std::string_view folder) {
    bool control = false;
    // The flag is only ever switched on, so one control character anywhere in the path is enough
    // to refuse it.
    kit::text::for_each_code_point(folder, [&](char32_t c, std::size_t, std::size_t) { control |= is_control(c); });
    if (!kit::text::valid_utf8(folder) || control) {
        return std::unexpected(std::string("vobi-window: the export folder holds a character no folder name has"));
    }
    if (!fs::path(folder).is_absolute()) {
        return std::unexpected(fmt::format("vobi-window: the export folder {} is not an absolute path", folder));
    }
    return {};
}

// Returns the path written, or a message. It does not run check_export_folder, so a caller with a
// folder typed by the user has to do that first.
std::expected<fs::path, std::string> export_notes_to_folder(const fs::path& folder, const Meeting& meeting) {
    // The id names the temporary file: anything but a meeting id could
    // reach outside the folder.
    if (!valid_meeting_id(meeting.id)) {
        return std::unexpected(fmt::format("vobi-window: \"{}\" is not the id of a call", meeting.id));
    }
    std::error_code ec;
    // A folder that is already there is no error; missing parents are created along with it.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(system_text("cannot create the folder", folder, ec.value()));

    std::string title;
    if (meeting.notes) {
        title = meeting.notes->title;
    } else if (meeting.event) {
        title = *meeting.event;
    } else {
        title = untitled_slug;
    }
    // A call of 5 March 2024 titled "Weekly sync" goes to 2024-03-05-weekly-sync.md. Exporting the
    // call again under the same title leads to the same name, so the newer text takes the older
    // one's place.
    const fs::path target = folder / (utc_date(meeting.started_at) + "-" + export_slug(title) + ".md");
    // A name of this writer alone: two exports of the call at once (two
    // windows, say) never write into one file nor rename each other's text
    // into their own target. One that a killed export left goes with a later
    // save into the folder, as every writer's leftovers do.
    const fs::path temp = folder / (".vobi-export-" + meeting.id + "." + unique_temp_part() + ".tmp");
    const std::string text = notes_markdown_document(meeting);

    if (auto written = replace_file_via(target, temp, text, {.access = FileAccess::user_document}); !written) {
        return std::unexpected(std::move(written.error().message));
    }
    return target;
}

// Exports only when there is a usable folder and the call has notes, and otherwise returns without
// a word. The cheap checks on the preference come before the call is loaded. A failed export is
// dropped here too, so callers cannot tell whether a file was written.
void export_notes_if_folder_set(const fs::path& support, const Prefs& prefs, std::string_view id) {
    if (!prefs.export_folder) return;
    const std::string_view folder = kit::text::trim_white_space(*prefs.export_folder);
    if (folder.empty() || !check_export_folder(folder)) return;
    const auto meeting = load_meeting(support, id);
    if (!meeting || !meeting->notes) return;
    (void)export_notes_to_folder(fs::path(folder), *meeting);
}

// Keeps ASCII letters and digits in lower case and folds each run of separators into one "-".
// Other characters vanish without leaving a separator: "Café: Q3 plan" becomes "caf-q3-plan". A
// title with no ASCII letter or digit falls back to the default slug.
std::string export_slug(std::string_view title) {
    std::string slug;
    bool separated = false;  // the slug ends with a separator's "-"
    kit::text::for_each_code_point(title, [&](char32_t c, std::size_t, std::size_t) {
        // The size is tested before a character is added, so a slug of 55 still takes one more and
        // the longest has 56.
        if (slug.size() > slug_length) return;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += kit::text::ascii_lower(static_cast<char>(c));
            separated = false;
        } else if (kit::text::is_white_space(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_') {
            if (!slug.empty() && !separated) {
                slug += '-';
                separated = true;
            }
        }
    });
    while (slug.ends_with('-')) slug.pop_back();
    return slug.empty() ? std::string(untitled_slug) : slug;
}

// Drops the first count clusters and returns the rest, or an empty string if there are no more
// than count. The offset comes from pointer arithmetic, which holds because the clusters are views
// into text itself.
std::string skip_graphemes(std::string_view text, std::size_t count) {
    const std::vector<std::string_view> clusters = kit::text::graphemes(text);
    if (clusters.size() <= count) return {};
    const std::string_view first = clusters[count];
    return std::string(text.substr(static_cast<std::size_t>(first.data() - text.data())));
}

// Works on decoded code points, since most characters of the set take several bytes in UTF-8, and
// encodes what remains again.
std::string trim_spaces(std::string_view text) {
    const std::vector<char32_t> points = kit::text::code_points(text);
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && in_space_set(points[begin])) ++begin;
    while (end > begin && in_space_set(points[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) kit::text::append_utf8(out, points[i]);
    return out;
}

// "Q3: plan" with the date 2024-03-05 and the extension md gives "Q3 plan - 2024-03-05.md". The
// date and the extension go in as they are, so the caller answers for their characters and passes
// the extension without a dot.
std::string export_file_name(std::string_view title, std::string_view date, std::string_view extension) {
    std::string safe;
    kit::text::for_each_code_point(title, [&](char32_t c, std::size_t, std::size_t) {
        // A space rather than nothing, so that "a/b" stays two words.
        kit::text::append_utf8(safe, unsafe_in_file_name(c) ? U' ' : c);
    });
    std::string words;
    // A gap is only remembered, and written once the next visible cluster arrives. Runs shrink to
    // one space, and spaces at either end never get in.
    bool gap = false;
    for (const std::string_view cluster : kit::text::graphemes(safe)) {
        if (is_blank(cluster)) {
            gap = true;
            continue;
        }
        if (gap && !words.empty()) words += ' ';
        gap = false;
        words += cluster;
    }
    // A leading dot would hide the file.
    while (words.starts_with('.')) words = skip_graphemes(words, 1);
    if (const std::vector<std::string_view> clusters = kit::text::graphemes(words);
        clusters.size() > file_title_clusters) {
        // The cut falls at the end of the last cluster kept, so no character is split, and
        // trim_spaces removes a space the cut may have left at the end. The clusters point into
        // words and must not be read once it is assigned.
        const std::string_view last = clusters[file_title_clusters - 1];
        words = trim_spaces(std::string_view(words).substr(
            0, static_cast<std::size_t>(last.data() + last.size() - words.data())));
    }
    // Reached by titles that were blank, or made up only of dots or replaced characters.
    if (words.empty()) words = "Vobi";
    return words + " - " + std::string(date) + "." + std::string(extension);
}

}  // namespace vobi::window
