#include "vobi-core/records/notes_body.hpp"

#include <type_traits>

namespace vobi {
namespace {

using json::FieldRule;
using json::Node;
using json::RecordShape;
using json::Status;
using json::store;

constexpr FieldRule body_fields[] = {{"title", true, false},   {"summary", true, false}, {"decisions", true, false},
                                     {"actions", true, false}, {"names", false, true},   {"sections", false, true}};
constexpr RecordShape body_shape{"struct Body", "struct Body with 6 elements", body_fields};

std::optional<nlohmann::json> opaque(const Node& v) {
    if (v.kind == json::Kind::null) return std::nullopt;
    return json::node_to_value(v);
}

}  // namespace

json::Read<Body> read_body(const Node& node, json::Path path) {
    Body b;
    auto st = json::read_record(node, path, body_shape, [&](std::size_t k, const Node& v) -> Status {
        switch (k) {
            case 0: return store(json::read_text(v), b.title);
            case 1: return store(read_bullets(v, path), b.summary);
            case 2: return store(read_bullets(v, path), b.decisions);
            case 3: return store(read_steps(v, path), b.actions);
            case 4: b.names = opaque(v); return {};
            default: b.sections = opaque(v); return {};
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return b;
}

nlohmann::json body_to_value(const Body& body) {
    nlohmann::json o = nlohmann::json::object();
    auto bullets = [](const std::vector<Bullet>& list) {
        nlohmann::json a = nlohmann::json::array();
        for (const Bullet& b : list) a.push_back(bullet_to_value(b));
        return a;
    };
    nlohmann::json actions = nlohmann::json::array();
    for (const Step& s : body.actions) actions.push_back(step_to_value(s));
    o["actions"] = std::move(actions);
    o["decisions"] = bullets(body.decisions);
    if (body.names) o["names"] = *body.names;
    if (body.sections) o["sections"] = *body.sections;
    o["summary"] = bullets(body.summary);
    o["title"] = body.title;
    return o;
}

}  // namespace vobi
