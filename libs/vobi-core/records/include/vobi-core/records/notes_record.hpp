#pragma once
// The written notes of a meeting as meeting.json stores them (`Notes` with
// its `Section`s, `Item`s, `Action`s and `NameGuess`es), and the action and
// bullet records of the other notes documents: `Written` (the model's raw
// answer), `Step` and `Bullet` (notes versions).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/voices.hpp"

namespace vobi {

struct Action {
    std::optional<double> at{};  // seconds on the transcript's time line
    std::optional<std::string> deadline{};
    std::optional<bool> done{};
    std::string owner{};
    std::string task{};
    bool operator==(const Action&) const = default;
};

// An action item as the language model writes it; read only.
struct Written {
    std::optional<std::string> said{};
    std::string owner{};
    std::string task{};
    std::optional<bool> done{};
    bool operator==(const Written&) const = default;
};

struct Step {
    std::string id{};
    std::string owner{};
    std::string task{};
    std::optional<bool> done{};
    std::optional<double> at{};
    std::optional<std::string> deadline{};
    bool operator==(const Step&) const = default;
};

struct Bullet {
    std::string id{};
    std::string text{};
    bool operator==(const Bullet&) const = default;
};

struct Item {
    std::string text{};
    std::vector<std::string> details{};
    std::optional<double> at{};
    bool operator==(const Item&) const = default;
};

struct Section {
    std::string heading{};
    std::vector<Item> items{};
    bool operator==(const Section&) const = default;
};

struct Notes {
    std::vector<Action> actions{};
    std::vector<std::string> decisions{};
    std::optional<std::vector<NameGuess>> names{};
    std::vector<Section> sections{};
    std::vector<std::string> summary{};
    std::string title{};
    bool operator==(const Notes&) const = default;
};

json::Read<Action> read_action(const json::Node& node, json::Path path);
json::Read<Written> read_written(const json::Node& node, json::Path path);
json::Read<Step> read_step(const json::Node& node, json::Path path);
json::Read<Bullet> read_bullet(const json::Node& node, json::Path path);
json::Read<Item> read_item(const json::Node& node, json::Path path);
json::Read<Section> read_section(const json::Node& node, json::Path path);
json::Read<Notes> read_notes(const json::Node& node, json::Path path);
// The `notes` value of a meeting: null gives none.
json::Read<std::optional<Notes>> read_optional_notes(const json::Node& node, json::Path path);

// Lists of the records (a JSON array, every element one record).
json::Read<std::vector<Action>> read_actions(const json::Node& node, json::Path path);

// Writers into JSON values (keys in byte order; a time that is not finite
// becomes null, which reads back as none).
nlohmann::json action_to_value(const Action& action);
nlohmann::json step_to_value(const Step& step);
nlohmann::json bullet_to_value(const Bullet& bullet);
nlohmann::json notes_to_json(const Notes& notes);

}  // namespace vobi
