/*
 * Turns a Body into JSON and back through one field table, so a key added there is read and
 * written alike. Bullets and steps go through the reader and writer of their own type.
 */
#include "vobi-core/records/notes_body.hpp"

#include "vobi-core/records/json_table.hpp"

namespace vobi {
namespace {

using json::AsListOf;
using json::field;
using json::may_end;
using json::optional;
using json::required;
using json::Via;

using AsBullets = AsListOf<Via<&read_bullet, &bullet_to_value>>;

// `names` and `sections` are kept as the values they came as.
// clang-format off
constexpr auto body_table = json::table<Body>("struct Body", {
    field<&Body::title, json::AsText>("title", required),
    field<&Body::summary, AsBullets>("summary", required),
    field<&Body::decisions, AsBullets>("decisions", required),
    field<&Body::actions, AsListOf<Via<&read_step, &step_to_value>>>("actions", required),
    field<&Body::names, json::AsJson>("names", optional | may_end),
    field<&Body::sections, json::AsJson>("sections", optional | may_end),
});
// clang-format on

}  // namespace

json::Read<Body> read_body(const json::Node& node, json::Path path) { return json::read_table(node, path, body_table); }

// The result is a plain nlohmann::json object, which sorts its keys: "actions" comes out before
// "title", whatever the order of the table.
nlohmann::json body_to_value(const Body& body) { return json::write_table(body, body_table); }

}  // namespace vobi
