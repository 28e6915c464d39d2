/*
 * Builds the small JSON records that the larger views are put together from, and the pause menu.
 * Most helpers only fix the names and order of the keys, which ordered_json keeps as inserted.
 * pause_menu() returns one of two shapes, told apart by `kind`: the choices for a pause, or the
 * running pause with its end.
 */
#include "vobi-window/view_records.hpp"

#include <cmath>

#include <kit-words/dates.hpp>

namespace vobi::window {
namespace {

using nlohmann::ordered_json;
using kit::words::translate;

// Pauses that end this far ahead are read as "until I resume": ten years of
// 365 days, so a stored time of any later year still shows as no end.
constexpr double pause_horizon = 315360000.0;
// The last second of the year 4000: the "until I resume" choice stores the
// second after it.
constexpr double last_second_of_4000 = 64092211199.0;

}  // namespace

ordered_json text_chunk(std::string text) {
    ordered_json chunk;
    chunk["kind"] = "text";
    chunk["text"] = std::move(text);
    return chunk;
}

ordered_json day_chunk(const kit::words::Words& words, std::string_view key, double at, std::string_view style) {
    // A NUL byte stands in for the day, as it won't occur in a translated text. A key that reads
    // "Ended %@." becomes `before` "Ended " and `after` ".", with `at` and `style` sent apart from
    // the text. If the translation has no placeholder, the whole text goes into `before`.
    const std::string filled = translate(words, key, std::string(1, '\0'));
    const std::size_t cut = filled.find('\0');
    ordered_json chunk;
    chunk["kind"] = "day";
    chunk["before"] = cut == std::string::npos ? filled : filled.substr(0, cut);
    chunk["after"] = cut == std::string::npos ? std::string() : filled.substr(cut + 1);
    // JSON has no infinity or NaN, so such a time is sent as null.
    chunk["at"] = std::isfinite(at) ? ordered_json(at) : ordered_json(nullptr);
    chunk["style"] = style;
    return chunk;
}

ordered_json menu_choice(std::string_view id, std::string title) {
    ordered_json choice;
    choice["id"] = id;
    choice["title"] = std::move(title);
    return choice;
}

ordered_json key_title(std::string_view key, std::string title) {
    ordered_json entry;
    entry["key"] = key;
    entry["title"] = std::move(title);
    return entry;
}

// A literal nullptr picks this overload and gives a JSON null key; a string_view can't be made
// from a null pointer.
ordered_json key_title(std::nullptr_t, std::string title) {
    ordered_json entry;
    entry["key"] = nullptr;
    entry["title"] = std::move(title);
    return entry;
}

ordered_json title_text(std::string title, std::string text) {
    ordered_json entry;
    entry["title"] = std::move(title);
    entry["text"] = std::move(text);
    return entry;
}

ordered_json pause_menu(const kit::words::Words& words, std::optional<double> until, double now, bool hour24) {
    ordered_json menu;
    // Written as a negated "later than" so that NaN also counts as no pause. A pause that ends
    // exactly now is over.
    if (!until || !(*until > now)) {
        menu["kind"] = "menu";
        menu["title"] = translate(words, "Pause");
        menu["choices"] = ordered_json::array({menu_choice("hour", translate(words, "For an Hour")),
                                               menu_choice("tomorrow", translate(words, "Until Tomorrow")),
                                               menu_choice("resume", translate(words, "Until I Resume"))});
        return menu;
    }
    menu["kind"] = "paused";
    if (*until >= last_second_of_4000 || *until > now + pause_horizon) {
        menu["until"] = text_chunk(translate(words, "Until you resume"));
    } else {
        const auto parts = kit::words::local_time_parts(*until);
        std::string when = parts ? kit::words::format_date_time(words.language, *parts, hour24) : std::string();
        menu["until"] = text_chunk(translate(words, "Until %@", std::move(when)));
    }
    menu["resume"] = translate(words, "Resume");
    return menu;
}

}  // namespace vobi::window
