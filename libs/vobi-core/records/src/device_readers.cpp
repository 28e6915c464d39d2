#include "vobi-core/records/device_readers.hpp"

#include <type_traits>

namespace vobi {
namespace {

using json::FieldRule;
using json::Node;
using json::RecordShape;
using json::Status;
using json::store;

constexpr FieldRule reference_fields[] = {{"day", true, false}, {"value", true, false}};
constexpr RecordShape reference_shape{"struct Reference", "struct Reference with 2 elements", reference_fields};

constexpr FieldRule device_fields[] = {{"id", true, false}, {"name", true, false}, {"platform", false, true}};
constexpr RecordShape device_shape{"struct Device", "struct Device with 3 elements", device_fields};

json::Read<Device> read_one_device(const Node& node, json::Path path) {
    Device d;
    auto st = json::read_record(node, path, device_shape, [&](std::size_t k, const Node& v) -> Status {
        switch (k) {
            case 0: return store(json::read_text(v), d.id);
            case 1: return store(json::read_text(v), d.name);
            default: return store(json::read_text(v), d.platform);
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return d;
}

}  // namespace

json::Read<std::optional<Reference>> read_reference(const Node& node, json::Path path) {
    if (node.kind == json::Kind::null) return std::optional<Reference>{};
    Reference r;
    auto st = json::read_record(node, path, reference_shape, [&](std::size_t k, const Node& v) -> Status {
        return store(json::read_text(v), k == 0 ? r.day : r.value);
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return std::optional<Reference>{std::move(r)};
}

json::Read<std::vector<Device>> read_device(const Node& node, json::Path path) {
    return json::read_list<Device>(node, [path](const Node& n) { return read_one_device(n, path); });
}

}  // namespace vobi
