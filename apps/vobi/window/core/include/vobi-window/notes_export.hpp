#pragma once
// A call's notes as a Markdown file with a YAML front matter, written from
// the meeting record alone, and the names of the files the window writes.
//
//   notes_markdown_document  the Markdown text of a meeting
//   yaml_quoted              a text as a double-quoted YAML scalar
//   export_notes_to_folder   the notes file written into a folder
//   export_notes_if_folder_set  the same for the export folder of the settings
//   check_export_folder      whether a folder text may be written into
//   export_slug              the title part of an export file name
//   export_file_name         "<title> - <date>.<extension>", the title made safe
//   skip_graphemes           a text after its first grapheme clusters
//   trim_spaces              a text without the space set at its ends

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/prefs.hpp>

namespace vobi::window {

std::string notes_markdown_document(const Meeting& meeting);
std::string yaml_quoted(std::string_view text);

// Creates the folder with its parents, then writes
// "<UTC date>-<slug>.md" through ".vobi-export-<id>.<unique>.tmp", a name
// of this writer alone, flushed and renamed into place. The meeting's id
// must be a valid meeting id (it names the temporary file). A file replaced
// keeps its permission bits. The written path, or the failure's text.
std::expected<std::filesystem::path, std::string> export_notes_to_folder(const std::filesystem::path& folder,
                                                                         const Meeting& meeting);

// After an edit of the call `id`: its notes written into the settings'
// export folder when one is set (and may be written into). Nothing is
// reported: the edit is saved whatever becomes of the export.
void export_notes_if_folder_set(const std::filesystem::path& support, const Prefs& prefs, std::string_view id);

// The folder a page may name for the export: an absolute path without
// control characters, as the window's working folder is no place the user
// chose. The failure's text otherwise.
std::expected<void, std::string> check_export_folder(std::string_view folder);

std::string export_slug(std::string_view title);
// `date` is written as given ("%Y-%m-%d").
std::string export_file_name(std::string_view title, std::string_view date, std::string_view extension);

std::string skip_graphemes(std::string_view text, std::size_t count);
std::string trim_spaces(std::string_view text);

}  // namespace vobi::window
