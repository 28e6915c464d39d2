#include "vobi-core/sync/sync_take.hpp"

#include <array>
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

// All three are required in the array form; only "turns" in the object form.
// Read only: `take_to_json_text` writes the fixed layout.
// clang-format off
constexpr auto take_table = json::table<Take>("struct Take", {
    field<&Take::turns, json::AsJson>("turns", required),
    field<&Take::labels, json::AsListOf<json::AsText>>("labels", optional),
    field<&Take::context, json::AsText>("context", optional),
});
// clang-format on

}  // namespace

json::Read<Take> read_take(const Node& node, Path path) { return json::read_table(node, path, take_table); }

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
