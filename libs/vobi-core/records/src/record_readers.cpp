#include "vobi-core/records/record_readers.hpp"

#include <type_traits>

#include <cmath>

namespace vobi {
namespace {

using json::FieldRule;
using json::Node;
using json::Path;
using json::RecordShape;
using json::Status;
using json::store;

json::Read<std::vector<std::string>> read_texts(const Node& node) {
    return json::read_list<std::string>(node, json::read_text);
}

json::Read<std::optional<std::string>> read_optional_text(const Node& node) {
    return json::read_optional<std::string>(node, json::read_text);
}

constexpr FieldRule raw_fields[] = {{"title", true, false},   {"summary", true, false}, {"decisions", true, false},
                                    {"actions", true, false}, {"names", true, false}};
constexpr RecordShape raw_shape{"struct Raw", "struct Raw with 5 elements", raw_fields};

constexpr FieldRule version_fields[] = {{"id", true, false},      {"take", false, false}, {"model", false, false},
                                        {"rank", true, false},    {"by", true, false},    {"made_at", true, false},
                                        {"body", true, false}};
constexpr RecordShape version_shape{"struct Version", "struct Version with 7 elements", version_fields};

json::Read<Raw> read_raw_node(const Node& node, Path path) {
    Raw raw;
    auto st = json::read_record(node, path, raw_shape, [&](std::size_t k, const Node& v) -> Status {
        switch (k) {
            case 0: return store(json::read_text(v), raw.title);
            case 1: return store(read_texts(v), raw.summary);
            case 2: return store(read_texts(v), raw.decisions);
            case 3: return store(read_written_list(v, path), raw.actions);
            default: return store(read_raw_name_guesses(v, path), raw.names);
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return raw;
}

}  // namespace

json::Read<Raw> parse_raw_notes(std::string_view text) { return json::read_document<Raw>(text, read_raw_node); }

json::Read<Version> read_version_node(const Node& node, Path path) {
    Version v;
    auto st = json::read_record(node, path, version_shape, [&](std::size_t k, const Node& f) -> Status {
        switch (k) {
            case 0: return store(json::read_text(f), v.id);
            case 1: return store(read_optional_text(f), v.take);
            case 2: return store(read_optional_text(f), v.model);
            case 3: return store(json::read_u32(f), v.rank);
            case 4: return store(json::read_text(f), v.by);
            case 5: return store(json::read_f64(f), v.made_at);
            default: return store(read_body(f, path), v.body);
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return v;
}

json::Read<Version> read_version(nlohmann::json value) {
    const nlohmann::json consumed = std::move(value);
    return json::read_value<Version>(consumed, read_version_node);
}

nlohmann::json version_to_value(const Version& v) {
    nlohmann::json o = nlohmann::json::object();
    o["body"] = body_to_value(v.body);
    o["by"] = v.by;
    o["id"] = v.id;
    o["made_at"] = std::isfinite(v.made_at) ? nlohmann::json(v.made_at) : nlohmann::json(nullptr);
    o["model"] = v.model ? nlohmann::json(*v.model) : nlohmann::json(nullptr);
    o["rank"] = v.rank;
    o["take"] = v.take ? nlohmann::json(*v.take) : nlohmann::json(nullptr);
    return o;
}

}  // namespace vobi
