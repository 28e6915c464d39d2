#include "vobi-core/sync/sync_take.hpp"

#include <array>
#include <memory>
#include <type_traits>
#include <utility>

#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/sync/sync_fields.hpp"

namespace vobi::sync {
namespace {

using json::field;
using json::Node;
using json::optional;
using json::Path;
using json::required;

// The fields of a take as read; the turns stay in the text's tree until
// someone needs them as a value.
struct TakeParts {
    const Node* turns = nullptr;
    std::optional<std::vector<std::string>> labels{};
    std::optional<std::string> context{};
};

struct AsNodeInTree {
    static json::Read<const Node*> read(const Node& v, Path) { return &v; }
};

// All three are required in the array form; only "turns" in the object form.
// Read only: `take_to_json_text` writes the fixed layout.
// clang-format off
constexpr auto take_table = json::table<TakeParts>("struct Take", {
    field<&TakeParts::turns, AsNodeInTree>("turns", required),
    field<&TakeParts::labels, json::AsListOf<json::AsText>>("labels", optional),
    field<&TakeParts::context, json::AsText>("context", optional),
});
// clang-format on

}  // namespace

json::Read<Take> read_take(const Node& node, Path path) {
    auto parts = json::read_table(node, path, take_table);
    if (!parts) return std::unexpected(std::move(parts.error()));
    return Take{.turns = json::node_to_value(*parts->turns),
                .labels = std::move(parts->labels),
                .context = std::move(parts->context)};
}

json::Read<TakeText> parse_take_text(std::string_view text) {
    auto root = json::parse_node(text);
    if (!root) return std::unexpected(json::locate(std::move(root.error()), text));
    TakeText out{.root = std::make_unique<const Node>(std::move(*root)), .turns = nullptr, .take = {}};
    auto parts = json::read_table(*out.root, Path::text, take_table);
    if (!parts) return std::unexpected(json::locate(std::move(parts.error()), text));
    out.turns = parts->turns;
    out.take.labels = std::move(parts->labels);
    out.take.context = std::move(parts->context);
    return out;
}

json::Read<Take> parse_take_json(std::string_view text) {
    auto parsed = parse_take_text(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    parsed->take.turns = json::node_to_value(*parsed->turns);
    return std::move(parsed->take);
}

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
