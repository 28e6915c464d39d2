#pragma once
// Small records several settings views share: date chunks, menu choices and
// the pause control of the Memory and Agents tabs.
//
//   text_chunk   {"kind":"text","text"}
//   day_chunk    {"kind":"day","before","after","at","style"}: a translated
//                sentence around one date that the page formats itself
//   menu_choice  {"id","title"}
//   key_title    {"key","title"}: a choice of a settings menu (the key null
//                for the choice that stores nothing)
//   title_text   {"title","text"}: a row's title and its line below
//   pause_menu   the menu of the three pause choices, or what is paused

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <kit-words/words.hpp>
#include <nlohmann/json.hpp>

namespace vobi::window {

nlohmann::ordered_json text_chunk(std::string text);

// `key` translated with its "%@" cut out: the text before it and after it
// (all of it before when the translation has no "%@"). A time that is not
// finite is written null.
nlohmann::ordered_json day_chunk(const kit::words::Words& words, std::string_view key, double at,
                                 std::string_view style);

nlohmann::ordered_json menu_choice(std::string_view id, std::string title);

nlohmann::ordered_json key_title(std::string_view key, std::string title);
nlohmann::ordered_json key_title(std::nullptr_t, std::string title);

nlohmann::ordered_json title_text(std::string title, std::string text);

// A pause in force is one whose end lies after now: until the user resumes
// it when it ends in the year 4001 or more than ten years (of 365 days)
// ahead, else until its local date and time ("Until Mon, Jun 3 at 2:05 PM",
// the 24-hour time by `hour24`). Otherwise the menu of the three choices.
nlohmann::ordered_json pause_menu(const kit::words::Words& words, std::optional<double> until, double now,
                                  bool hour24);

// What a page shows when an action of the user did not happen (the failure
// text itself goes to the log, never to the page): the `failed` key of the
// calls list and of the settings tabs.
inline constexpr std::string_view action_failed_text = "That didn’t work. Please try again.";

}  // namespace vobi::window
