#pragma once
// People memory as cells: one object of kind "person" per person id.
//
//   field      key                type      value
//   since      ""                 register  ms since 1970 when first recorded
//   name       ""                 register  the name
//   lastHeard  ""                 max       seconds since 1970
//   agentsOut  ""                 register  true; null clears it
//   prints     the print's hash   set       {"by","dims","heard_at","model"}; null: removed
//   links      url, ASCII lowered set       {"link","order"}; null: removed
//   deleted    ""                 tombstone {"links": salted link hashes, "salt"}
//
// A print's blob is the model's name followed by its samples as
// little-endian 32-bit floats; its hash names it.
//
//   people_file_changes      people.json against the library view: the changes
//   person_cells             every cell of a person the store does not know
//   person_print_cells       one "prints" cell per print
//   print_cell_value         the value of a "prints" cell
//   newest_prints_of_model   a person's six newest decoded prints of a model
//   people_from_view         the view's people as people.json holds them
//   person_deletion_changes  the tombstones of every id of a person
//   person_removal_changes   the same, for a person a memory reset removes
//   forgotten_name_change    the library's "forgotten" cell for a name

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_people.hpp"

namespace vobi::sync {

// The device credited with a print, as 64 hex digits, from the print's hash.
using PrintDeviceLookup = std::function<std::string(std::string_view hash)>;

// The newest prints of a model that a person carries between devices: enough
// to recognise a voice in different rooms and microphones, while a person
// heard in hundreds of calls does not grow without bound.
inline constexpr std::size_t newest_prints_kept = 6;

// What people.json changes in the store, person by person in file order, then
// the deletions. A person whose id is forgotten is never recorded again.
//
// A person of the view that no person of the file maps to is deleted only
// when one of its ids is in `listed_before`: the ids of the people.json last
// recorded or written (meta "people_ids"). A person that arrived from a peer
// and was never written here is merely absent from a stale file, not deleted;
// without that set nobody is deleted.
std::vector<LocalChange> people_file_changes(std::span<const Person> persons, const PeopleLibraryView& view,
                                             std::string_view model, std::string_view salt,
                                             const PrintDeviceLookup& lookup, double now, const IdSet& listed_before);

// "since" (ms), "name", "lastHeard", "agentsOut" when true, the prints and the
// links, whose orders are their positions as integers.
std::vector<LocalChange> person_cells(const Person& person, std::string_view model, const PrintDeviceLookup& lookup,
                                      double since_ms);

// The last print heard at `heard`, each earlier one a thousandth earlier.
std::vector<LocalChange> person_print_cells(std::string_view id, std::span<const VoicePrint> prints,
                                            std::string_view model, double heard, const PrintDeviceLookup& lookup);

nlohmann::json print_cell_value(std::string_view model, std::size_t dims, std::string_view device_hex, double heard_at);

// (hash, samples), oldest first: the prints of exactly `model` whose blob
// decoded, by heard_at then hash, the last `newest_prints_kept` of them.
std::vector<std::pair<std::string, VoicePrint>> newest_prints_of_model(const LibraryPerson& person,
                                                                       std::string_view model);

// Every person but the user, by since then id: the newest prints of the
// model and the links that read, by order then key.
std::vector<Person> people_from_view(const PeopleLibraryView& view, std::string_view model);

std::vector<LocalChange> person_deletion_changes(const LibraryPerson& person, std::string_view salt);
// Tombstones marked as a memory reset's: the person leaves the library but
// is not forgotten, so no call loses the voices linked to it, and its links
// are not kept as forgotten addresses.
std::vector<LocalChange> person_removal_changes(const LibraryPerson& person, std::string_view salt);

// None while another person of the view bears the name, or when the name
// folds to nothing.
std::optional<LocalChange> forgotten_name_change(const PeopleLibraryView& view, const LibraryPerson& person,
                                                 std::string_view salt, double now);

}  // namespace vobi::sync
