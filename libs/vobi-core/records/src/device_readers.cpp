/*
 * Maps JSON nodes to an optional `Reference` and to a list of `Device` values through constant
 * field tables. The JSON helpers handle the outer shape and call the lambda for an inner node,
 * which gets the caller's path unchanged.
 */
#include "vobi-core/records/device_readers.hpp"

#include "vobi-core/records/json_table.hpp"

namespace vobi {
namespace {

using json::AsText;
using json::field;
using json::may_end;
using json::optional;
using json::required;

// clang-format off
constexpr auto reference_table = json::table<Reference>("struct Reference", {
    field<&Reference::day, AsText>("day", required),
    field<&Reference::value, AsText>("value", required),
});

// A device without a platform is still read; one without an id or a name is an error.
constexpr auto device_table = json::table<Device>("struct Device", {
    field<&Device::id, AsText>("id", required),
    field<&Device::name, AsText>("name", required),
    field<&Device::platform, AsText>("platform", optional | may_end),
});
// clang-format on

}  // namespace

json::Read<std::optional<Reference>> read_reference(const json::Node& node, json::Path path) {
    return json::read_optional<Reference>(
        node, [path](const json::Node& n) { return json::read_table(n, path, reference_table); });
}

// The table is applied without an object-only check, so the array form of a device is accepted
// too.
json::Read<std::vector<Device>> read_device(const json::Node& node, json::Path path) {
    return json::read_list<Device>(node,
                                   [path](const json::Node& n) { return json::read_table(n, path, device_table); });
}

}  // namespace vobi
