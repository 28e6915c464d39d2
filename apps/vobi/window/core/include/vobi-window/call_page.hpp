#pragma once
// The notes window's page of one call: title line, speaker chips, state
// line, notices, the notes, the transcript with its asides, the tool bar
// and the texts of the page's tools, as one JSON object with its keys in a
// fixed order and every text in the window's language.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <kit-words/words.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/voices.hpp>

namespace vobi::window {

struct Vobi;

// The colour of a speaker label: none for "Me"; else the number after the
// last space, n giving (n - 1) modulo 8; any other label 0.
std::optional<std::uint8_t> speaker_number_from_label(std::string_view label);

// The person of a named voice: by its person id, else the one person whose
// folded name is the voice's; none for an unnamed voice or two matches.
const Person* person_for_voice(const std::vector<Person>& people, const std::optional<std::string>& person,
                               const std::optional<std::string>& name);

// The byte ranges of one line's text as UTF-16 offsets, in order; a range
// that goes backwards, or an end point inside a character, keeps the count.
std::vector<std::pair<std::size_t, std::size_t>> utf16_offsets(
    std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges);

// What the page needs beside the meeting.
struct CallPageInput {
    std::string your_name;
    std::vector<Person> people;
    bool memory_on = true;
    bool agents_on = false;
    bool has_audio = false;
    bool upgrade_nudge = false;
    double now = 0;
    bool hour24 = true;
    // The call's voices.json: only a voice with a print can be known again.
    LabelPrints voice_prints;
    // A call in processing that the engine could neither finish nor mark
    // failed, waiting for room to save it: nothing writes its notes now.
    bool unsaved = false;
};

nlohmann::ordered_json build_notes_screen(const kit::words::Words& words, const Meeting& meeting,
                                          const CallPageInput& input);

// The page of the meeting `id` from the support folder, none when it does
// not load.
std::optional<nlohmann::ordered_json> build_call_page(const Vobi& state, std::string_view id);

}  // namespace vobi::window
