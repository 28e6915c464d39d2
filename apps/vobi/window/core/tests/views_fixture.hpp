#pragma once
// What the views' tests build their inputs from: the English words, a
// view's compact text to compare byte for byte, and a transcript turn.

#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include <kit-words/words.hpp>
#include <vobi-core/records/json_write.hpp>
#include <vobi-core/records/turns.hpp>

namespace views_fixture {

inline const kit::words::Words& english() {
    static const kit::words::Words words = kit::words::load_words(kit::words::kProductSet, "en");
    return words;
}

inline std::string text_of(const nlohmann::ordered_json& view) { return vobi::json::write_compact_json(view); }

// A turn of `length` seconds from `at`, without word times.
inline vobi::Turn turn(std::string speaker, double at, std::string text, double length = 2) {
    vobi::Turn t;
    t.speaker = std::move(speaker);
    t.start = at;
    t.end = at + length;
    t.text = std::move(text);
    return t;
}

}  // namespace views_fixture
