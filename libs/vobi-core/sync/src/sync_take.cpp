#include "vobi-core/sync/sync_take.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/sync/sync_fields.hpp"

namespace vobi::sync {
namespace {

using json::FieldRule;
using json::Node;
using json::Path;
using json::Status;
using json::store;

// All three are required in the array form; only "turns" in the object form.
constexpr FieldRule take_fields[] = {{"turns", true, false}, {"labels", false, false}, {"context", false, false}};
constexpr json::RecordShape take_shape{"struct Take", "struct Take with 3 elements", take_fields};

json::Read<std::vector<std::string>> read_texts(const Node& node) {
    return json::read_list<std::string>(node, json::read_text);
}

}  // namespace

json::Read<Take> read_take(const Node& node, Path path) {
    Take take;
    auto st = json::read_record(node, path, take_shape, [&](std::size_t k, const Node& v) -> Status {
        switch (k) {
            case 0:
                take.turns = json::node_to_value(v);
                return {};
            case 1:
                return store(json::read_optional<std::vector<std::string>>(v, read_texts), take.labels);
            default:
                return store(json::read_optional<std::string>(v, json::read_text), take.context);
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return take;
}

json::Read<Take> parse_take_json(std::string_view text) { return json::read_document<Take>(text, read_take); }

std::string take_to_json_text(const Take& take) {
    std::string out = R"({"turns":)";
    // A plain JSON value keeps its object keys sorted byte by byte; the
    // ordered copy writes them in that order.
    out += json::write_compact_json(nlohmann::ordered_json(take.turns));
    out += R"(,"labels":)";
    if (take.labels) {
        out += '[';
        for (std::size_t k = 0; k < take.labels->size(); ++k) {
            if (k > 0) out += ',';
            json::append_json_string(out, (*take.labels)[k]);
        }
        out += ']';
    } else {
        out += "null";
    }
    out += R"(,"context":)";
    if (take.context)
        json::append_json_string(out, *take.context);
    else
        out += "null";
    out += '}';
    return out;
}

bool take_worth_recording(const Take& take) { return !take.turns.is_null() || take.labels || take.context; }

std::string take_blob_hash(std::string_view text) { return blob_hash_hex(text); }

}  // namespace vobi::sync
