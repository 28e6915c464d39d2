#pragma once
// The print sheet: one call's notes laid out for paper. The notes page
// turns it into A4 pages (a header with the title, a footer with the page
// count) and has the window print them.
//
//   print_sheet_view   {title, at, minutes, people, with, summary_title,
//                      summary, decisions_title, decisions, steps_title,
//                      steps, transcript_title, transcript, footer, paper,
//                      hour12}
//   build_print_sheet  the sheet of a call of the support folder, or none

#include <optional>
#include <string_view>

#include <kit-words/words.hpp>
#include <nlohmann/json.hpp>

#include "vobi-window/share_document.hpp"

namespace vobi::window {

struct Vobi;

nlohmann::ordered_json print_sheet_view(const kit::words::Words& words, const NotesDocument& document,
                                        bool transcript, bool hour24);

std::optional<nlohmann::ordered_json> build_print_sheet(const Vobi& state, std::string_view id, bool transcript);

}  // namespace vobi::window
