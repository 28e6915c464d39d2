#pragma once
// Readers of JSON records that other subsystems own but both programs read
// through the shared core: the rows of an opened sync envelope, the notes
// model's raw answer, the notes versions of the sync store, with the
// writer of a version, the take of a meeting and the canonical id of a person
// in the people library. (The people memory, forgotten names and voice-print
// maps are read by the people memory's own modules.)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/json_record.hpp"
#include "vobi-core/notes_body.hpp"
#include "vobi-core/notes_record.hpp"
#include "vobi-core/sync_people.hpp"
#include "vobi-core/sync_rows.hpp"
#include "vobi-core/sync_take.hpp"
#include "vobi-core/voices.hpp"

namespace vobi {

// The notes model's answer.
struct Raw {
    std::string title;
    std::vector<std::string> summary;
    std::vector<std::string> decisions;
    std::vector<Written> actions;
    std::vector<NameGuess> names;
    bool operator==(const Raw&) const = default;
};

// A notes version of the sync store.
struct Version {
    std::string id;
    std::optional<std::string> take;
    std::optional<std::string> model;
    std::uint32_t rank = 0;
    std::string by;
    double made_at = 0.0;
    Body body;
    bool operator==(const Version&) const = default;
};

// A JSON array of rows; errors carry line and column.
json::Read<std::vector<sync::Row>> parse_sync_rows(std::string_view bytes);
// `Raw` as an object or an array of exactly five values.
json::Read<Raw> parse_raw_notes(std::string_view text);

json::Read<Version> read_version_node(const json::Node& node, json::Path path);
// From a parsed value, which is consumed.
json::Read<Version> read_version(nlohmann::json value);
// Every key present, `take` and `model` null when none, a `made_at` that is
// not finite as null.
nlohmann::json version_to_value(const Version& version);

// The bytes of a take blob, which are consumed whatever the result.
json::Read<sync::Take> parse_take_text(std::string text);
// The canonical id of a person id, which is consumed; never fails.
std::string people_map_lookup(const sync::PeopleLibraryView& view, std::string id);

}  // namespace vobi
