#pragma once
// Keeping people memory and the meeting files in step, both ways:
//
//   - `remember_person`: one named voice of a processed meeting goes into
//     people.json (found by id, else by folded name and voice, else new);
//   - `refresh_memory_from_meetings`: one remembered person goes back to
//     every ready meeting, naming each unnamed voice whose print matches them
//     ("Known voice"), rewriting meeting.json and the index;
//   - `suggest_known_voices`: the voices of one meeting that the refresh
//     names.
//
// Voice matching belongs to speaker naming: callers pass its
// `match_known_voices` as a `KnownVoiceMatcher`.
//
// A forgotten name never comes back: `remember_person` refuses it, refuses
// everybody while forgotten.json or people.json is damaged, and also refuses
// while memory is off or paused in settings.json, or while settings.json is
// damaged (its memory setting unknown).

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vobi-core/records/error.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/memory/memory_index.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/naming/naming.hpp"

namespace vobi {

inline constexpr std::size_t max_prints_per_person = 6;
inline constexpr float known_voice_similarity = 0.6F;

// A contact address seen on a voice: the meeting's id and start.
struct Sighting {
    std::string address;
    std::optional<std::string> call;
    double seen = 0.0;
};

// `damaged_file` is people.json; `settings_damaged` is a settings.json that
// does not read, so whether memory is on is unknown.
enum class RememberRefusal : std::uint8_t { memory_off, memory_paused, forgotten, damaged_file, settings_damaged };

// The person as saved, or why nobody was remembered. `now` is checked
// against the pause in settings.json.
std::expected<Person, RememberRefusal> remember_person(const std::filesystem::path& support, std::string_view name,
                                                       const std::optional<VoicePrint>& print, double heard,
                                                       const std::optional<std::string>& person_id,
                                                       const std::optional<Sighting>& sighting, double now);

std::vector<std::string> suggest_known_voices(const std::vector<Voice>& voices,
                                              const std::map<std::string, VoicePrint>& prints,
                                              const std::vector<KnownVoice>& known, std::string_view person_id,
                                              const KnownVoiceMatcher& match);

// voices.json: label -> print.
json::Read<std::map<std::string, VoicePrint>> parse_voice_prints(std::string_view text);

struct RefreshError {
    std::string message;  // "vobi-core: ..." or the index error's text
};

// The (meeting id, voice label) pairs named, in order. With an index, a
// damaged forgotten.json is an error before any meeting is rewritten.
std::expected<std::vector<std::pair<std::string, std::string>>, RefreshError> refresh_memory_from_meetings(
    const std::filesystem::path& support, std::string_view person_id, std::string_view why, double now,
    MemoryIndex* index, const KnownVoiceMatcher& match);

}  // namespace vobi
