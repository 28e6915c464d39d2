#pragma once
// Readers of JSON records that other subsystems own but both programs read
// through the shared core: the notes model's raw answer and the notes
// versions of the sync store, with the writer of a version. (The rows, takes
// and people library of the sync store are read by sync_readers.hpp; the
// people memory, forgotten names and voice-print maps by the people memory's
// own modules.)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/notes_body.hpp"
#include "vobi-core/records/notes_record.hpp"
#include "vobi-core/records/voices.hpp"

namespace vobi {

// The notes model's answer.
struct Raw {
    std::string title{};
    std::vector<std::string> summary{};
    std::vector<std::string> decisions{};
    std::vector<Written> actions{};
    std::vector<NameGuess> names{};
    bool operator==(const Raw&) const = default;
};

// A notes version of the sync store.
struct Version {
    std::string id{};
    std::optional<std::string> take{};
    std::optional<std::string> model{};
    std::uint32_t rank = 0;
    std::string by{};
    double made_at = 0.0;
    Body body{};
    bool operator==(const Version&) const = default;
};

// `Raw` as an object or an array of exactly five values.
json::Read<Raw> parse_raw_notes(std::string_view text);

json::Read<Version> read_version_node(const json::Node& node, json::Path path);
// From a parsed value, which is consumed.
json::Read<Version> read_version(nlohmann::json value);
// Every key present, `take` and `model` null when none, a `made_at` that is
// not finite as null.
nlohmann::json version_to_value(const Version& version);

}  // namespace vobi
