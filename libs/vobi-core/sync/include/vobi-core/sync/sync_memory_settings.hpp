#pragma once
// The preferences that belong to the people memory rather than to one device
// (the user's own name, memory on or off, its pause and the dictionary), and
// the forgotten names of memory/forgotten.json, as cells of the library
// object (kind "library", object "library") and of the user's own person.
//
//   field              key            type      value
//   me                 ""             register  the user's person id
//   memory             ""             register  true or false; null: not set
//   memoryPausedUntil  ""             register  seconds since 1970; null: not set
//   dictionary         the word       set       {"order"}; null: removed
//   forgotten          salt:hash      set       {"hash","order","salt"}; null: removed
//   memory_reset       ""             register  seconds since 1970 of the reset
//   (person <me>) since, name         register  0 when created here; the name
//
//   load_memory_settings      settings.json's share
//   memory_settings_from_rows the store's share
//   memory_settings_to_cells  the cells that bring the store in line
//   apply_memory_settings     the store's share into settings.json
//   forgotten_to_cells        forgotten.json (or its removal) as cells
//   forgotten_from_view       the store's forgotten names as forgotten.json

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/records/error.hpp"
#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_people.hpp"

namespace vobi::sync {

struct MemorySettings {
    std::optional<double> paused_until{};  // memoryPausedUntil, seconds since 1970
    std::string your_name{};               // yourName; empty when not set
    std::vector<std::string> words{};      // in the user's order
    std::optional<bool> memory{};
    bool operator==(const MemorySettings&) const = default;
};

// From settings.json, without asking the desktop's secret store. None when
// the file is there but does not read: its defaults would clear the user's
// name and dictionary on every device.
std::optional<MemorySettings> load_memory_settings(const std::filesystem::path& support);

// The words by their "order" (total order of floats) then bytes; the name of
// the view's "me" person. Values of another JSON type count as not set.
StoreResult<MemorySettings> memory_settings_from_rows(SyncStore& store, const PeopleLibraryView& view);

// Only the differences from `previous`. A new name on a library without "me"
// makes the user's person with `fresh_id` first ("me", then "since" 0). New
// words take now in ms plus their position as order.
std::vector<LocalChange> memory_settings_to_cells(const MemorySettings& next, const MemorySettings& previous,
                                                  const PeopleLibraryView& view, std::string_view fresh_id, double now);

// Replaces the four preferences in settings.json, keeping every other one;
// false, writing nothing, when they already hold or when settings.json is
// there but does not read (the user's other choices are unknown then).
std::expected<bool, Error> apply_memory_settings(const std::filesystem::path& support, const MemorySettings& settings);

// The library's "memory_reset" cell, made at `now` (seconds).
LocalChange memory_reset_change(double now);

// With a record: a "forgotten" cell per name the view lacks, ordered by now
// in ms (-0 with `zero_order`) plus its position, and a null cell per
// forgotten name of the view that the record lacks. Without one (the memory
// was reset): one "memory_reset" cell when the view forgets anybody.
std::vector<LocalChange> forgotten_to_cells(const std::optional<Forgotten>& record, const PeopleLibraryView& view,
                                            bool zero_order, double now);

// The view's forgotten names in view order: a plain hash under `salt`,
// "<salt>:<hash>" under another.
Forgotten forgotten_from_view(const PeopleLibraryView& view, std::string_view salt);

}  // namespace vobi::sync
