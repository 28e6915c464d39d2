#pragma once
// The body of one notes version in the history the sync store keeps: the
// meeting's notes with ids on every bullet and step. `names` and `sections`
// are held as the JSON values they came as, never read into records.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/notes_record.hpp"

namespace vobi {

struct Body {
    std::string title{};
    std::vector<Bullet> summary{};
    std::vector<Bullet> decisions{};
    std::vector<Step> actions{};
    std::optional<nlohmann::json> names{};     // any JSON value; null reads as none
    std::optional<nlohmann::json> sections{};  // any JSON value; null reads as none
    bool operator==(const Body&) const = default;
};

json::Read<Body> read_body(const json::Node& node, json::Path path);
// Keys in byte order: actions, decisions, names, sections, summary, title.
nlohmann::json body_to_value(const Body& body);

}  // namespace vobi
