/*
 * Thin entry points outside the sync namespace that parse row lists and takes from JSON and look
 * up person ids; the two given a string by value move it into a local that ends with the call.
 */
#include "vobi-core/sync/sync_readers.hpp"

namespace vobi {

using json::Node;
using json::Path;

json::Read<std::vector<sync::Row>> parse_sync_rows(std::string_view bytes) {
    return json::read_document<std::vector<sync::Row>>(bytes, [](const Node& node, Path path) {
        return json::read_list<sync::Row>(node, [path](const Node& n) { return sync::read_row(n, path); });
    });
}

json::Read<sync::Take> parse_take_text(std::string text) {
    const std::string consumed = std::move(text);
    return sync::parse_take_json(consumed);
}

std::string people_map_lookup(const sync::PeopleLibraryView& view, std::string id) {
    const std::string consumed = std::move(id);
    return sync::people_canonical_id(view, consumed);
}

}  // namespace vobi
