#pragma once
// sync/devices.json: a plain copy of the devices the store knows, for
// readers that do not open the store (the window's device screens, the
// engine's scan of unfinished meetings). The store is the truth; the file is
// rewritten from it only when its content would change, so a watcher sees a
// change only when a device joins, leaves, is renamed or changes platform.
//
//   {
//     "me": "<this device, 64 lowercase hex digits>",
//     "devices": [
//       {
//         "id": "<object id of the device's rows>",
//         "name": "<never empty>",
//         "platform": "<empty when unknown>"
//       }
//     ]
//   }
//
// Two spaces per level, an empty list as [] on its key's line, no line feed
// after the closing brace.
//
//   device_roster_from_store   the roster the store's device rows give
//   sync_export_device_roster  rewrite the file when it differs
//   load_device_roster         the file's roster, or none

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vobi-core/records/device_readers.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync {

struct Roster {
    std::string me;
    std::vector<Device> devices;  // ascending ids
    bool operator==(const Roster&) const = default;
};

std::filesystem::path device_roster_path(const std::filesystem::path& support);

// Devices whose id decodes to 32 bytes, that are not deleted, whose first
// non-null "noise" cell is a non-empty text and whose first non-null "name"
// cell is a non-empty text; the platform is empty unless it is a non-empty
// text.
StoreResult<Roster> device_roster_from_store(SyncStore& store);

// The file's text for a roster.
std::string device_roster_text(const Roster& roster);

// Leaves an equal file untouched. Store errors keep their texts, a message
// of a damaged store prefixed "damaged store: "; folder and write failures
// are Io errors. A failed write leaves the old file.
StoreResult<void> sync_export_device_roster(SyncStore& store, const std::filesystem::path& support);

// {"me", "devices"} (each once, other keys skipped) or [me, devices]; each
// device with "id", "name", "platform" (each once) or [id, name, platform].
// None for a missing, unreadable or invalid file.
std::optional<Roster> load_device_roster(const std::filesystem::path& support);

}  // namespace vobi::sync
