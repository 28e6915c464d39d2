/*
 * Words a JSON value's type, and for some types its content, for messages: scalars carry their
 * value, while arrays and objects are named by kind alone.
 */
#include "vobi-window/json_describe.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace vobi::window {

std::string describe_json(const nlohmann::json& value, JsonWording wording) {
    using nlohmann::json;
    const bool record = wording == JsonWording::record;
    // The record wording quotes scalars in backticks.
    const auto scalar = [record](std::string_view kind, const auto& v) {
        return record ? fmt::format("{} `{}`", kind, v) : fmt::format("{} {}", kind, v);
    };
    switch (value.type()) {
        case json::value_t::null:
            return record ? "unit value" : "null";
        case json::value_t::boolean:
            return scalar("boolean", value.get<bool>());
        case json::value_t::number_integer:
            return scalar("integer", value.get<std::int64_t>());
        // Read as unsigned because a value above the signed 64-bit maximum, such as
        // 18446744073709551615, would come out wrong through int64_t.
        case json::value_t::number_unsigned:
            return scalar("integer", value.get<std::uint64_t>());
        case json::value_t::number_float:
            return scalar("floating point", value.get<double>());
        case json::value_t::string:
            // dump() adds the double quotes and escapes inner quotes and line breaks, so the
            // record wording needs no backticks here; the other wording leaves the content out.
            return record ? fmt::format("string {}", value.dump()) : "a string";
        case json::value_t::array:
            return record ? "sequence" : "an array";
        case json::value_t::object:
            return record ? "map" : "an object";
        default:
            return record ? "bytes" : "raw bytes";
    }
}

}  // namespace vobi::window
