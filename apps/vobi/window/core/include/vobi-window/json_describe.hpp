#pragma once
// What a JSON value is, for the texts of a value of the wrong type. Two
// readers of page arguments word it differently and their texts stay as the
// pages and tests know them: the dispatcher's argument reader ("integer 5",
// "a string") and the change-record readers ("integer `5`", "string \"x\"").

#include <string>

#include <nlohmann/json.hpp>

namespace vobi::window {

enum class JsonWording {
    argument,  // the dispatcher's: null, boolean true, integer 5, a string, an array, an object, raw bytes
    record,    // the change records': unit value, boolean `true`, integer `5`, string "x", sequence, map, bytes
};

std::string describe_json(const nlohmann::json& value, JsonWording wording);

}  // namespace vobi::window
