#pragma once
// Readers of two records that other subsystems' files hold: the daily
// reference of the usage-event queue (telemetry.json) and the paired devices
// of the device roster (sync/devices.json). Strings are held as read.

#include <optional>
#include <string>
#include <vector>

#include "vobi-core/records/json_record.hpp"

namespace vobi {

struct Reference {
    std::string day{};    // "%Y-%m-%d" in UTC
    std::string value{};  // 32 lowercase hexadecimal digits
    bool operator==(const Reference&) const = default;
};

struct Device {
    std::string id{};
    std::string name{};
    std::string platform{};  // empty when missing
    bool operator==(const Device&) const = default;
};

// null gives none; an object or an array of two strings gives a reference.
json::Read<std::optional<Reference>> read_reference(const json::Node& node, json::Path path);
// A JSON array of devices (objects, or arrays of two or three strings).
json::Read<std::vector<Device>> read_device(const json::Node& node, json::Path path);

}  // namespace vobi
