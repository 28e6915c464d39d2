#pragma once
// The people library as the sync store's rows describe it: one object of
// kind "person" per person and the shared "library" object that records the
// user's own id, merges ("same_as"), forgotten names and the memory reset.
// Devices may create one person independently, so merged ids form groups
// whose smallest id is canonical. The view is rebuilt from the rows whenever
// it is needed and passed down to the rules that consult it.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "vobi-core/sync/sync_rows.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync {

// One "forgotten" cell of the library.
struct ForgottenName {
    std::string salt{};
    std::string hash{};  // salted_name_hash of the salt and the forgotten name
    double order = 0.0;  // time of forgetting in milliseconds, as the writer stored it
    std::string key{};   // the cell's key
    bool operator==(const ForgottenName&) const = default;
};

// Salted hash of a link of a deleted person.
struct ForgottenLink {
    std::string salt{};
    std::string hash{};
    bool operator==(const ForgottenLink&) const = default;
};

// A "prints" or "links" cell of a member: the member id whose row carried it
// and the cell's value.
struct MemberCell {
    std::string object{};
    nlohmann::json value{};
    bool operator==(const MemberCell&) const = default;
};

// The people of one merged group.
struct LibraryPerson {
    std::string id{};                                         // canonical id
    std::vector<std::string> aliases{};                       // every member id, ascending
    std::string name{};                                       // newest "name" cell; empty when not a text
    double last_heard = 0.0;                                  // greatest "lastHeard"
    double since = 1.7976931348623157e308;                    // smallest "since"; the largest finite double when none
    std::map<std::string, MemberCell, std::less<>> prints{};  // by cell key
    std::map<std::string, MemberCell, std::less<>> links{};   // by cell key
    std::map<std::string, std::vector<float>, std::less<>> decoded_prints{};  // prints whose blob decoded
    bool agents_out = false;
    bool operator==(const LibraryPerson&) const = default;
};

struct PeopleLibraryView {
    std::optional<Stamp> memory_reset{};           // forgotten names older than it are ignored
    std::vector<ForgottenName> forgotten_names{};  // by order, then key
    std::vector<ForgottenLink> forgotten_links{};
    std::optional<std::string> me{};                             // the user's own person id, canonical
    std::map<std::string, std::string, std::less<>> aliases{};   // every known id -> canonical id
    std::map<std::string, LibraryPerson, std::less<>> people{};  // canonical id -> person
    std::set<std::string, std::less<>> forgotten_ids{};  // every id of a group that carries a forgetting
    // Every id of a group whose deletions all came from a memory reset: gone
    // from the library, but not forgotten, so the calls keep its voices.
    std::set<std::string, std::less<>> removed_ids{};
    std::set<std::string, std::less<>> deleted_ids{};  // ids that carry a "deleted" cell themselves
    bool operator==(const PeopleLibraryView&) const = default;
};

// Person ids, meeting ids: ascending, each once.
using IdSet = std::set<std::string, std::less<>>;

// Blob hash -> bytes of the present person prints.
using PrintBlobs = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;
using ParentMap = std::map<std::string, std::string, std::less<>>;

// The view from the rows the store holds: the library object's rows ordered
// by field then key, all person rows ordered by object, field and key, and
// the print blobs. Malformed cell values never fail the build: they give
// empty texts and zeros, or are left out.
PeopleLibraryView people_library_view_from_rows(std::span<const Row> library_rows, std::span<const Row> person_rows,
                                                const PrintBlobs& print_blobs);

// The view of the store's rows, read in one read transaction so that the
// library, the people and their print blobs are of one moment. A store error
// gives no view at all.
StoreResult<PeopleLibraryView> load_people_library_view(SyncStore& store);

// The root of the id's merge group; an id the map lacks is entered as its own
// parent, and every id passed on the way is pointed straight at the root.
std::string alias_root_find(ParentMap& parents, std::string_view id);

// The id this id was merged into, or the id itself when the view does not
// know it. The alias map holds final canonical ids, so one lookup serves.
std::string people_canonical_id(const PeopleLibraryView& view, std::string_view id);
// The person stored under the id's canonical id, or null. Valid while the
// view lives.
const LibraryPerson* people_view_person(const PeopleLibraryView& view, std::string_view id);

// Whether a person's deletion cell was written by a memory reset (Forget
// Everything) rather than by forgetting that one person.
bool is_reset_deletion(const nlohmann::json& value);
// Whether the id, or else its canonical id, belongs to a forgotten group.
bool is_forgotten_person(const PeopleLibraryView& view, std::string_view id);
// Whether the id, or else its canonical id, belongs to a group that left the
// library: forgotten, or removed by a memory reset.
bool is_deleted_person(const PeopleLibraryView& view, std::string_view id);
// Whether the name matches a forgotten name's salted hash while no person of
// the view still bears it. A name that folds to nothing is never forgotten.
bool is_forgotten_name(const PeopleLibraryView& view, std::string_view name);
// Whether the link, its ASCII capitals lowered, matches the salted hash of a
// deleted person's link.
bool is_forgotten_link(const PeopleLibraryView& view, std::string_view link);

// One merged person from the rows of all its members, member after member:
// the newest "name" (stamp order), the smallest "since", the greatest
// "lastHeard", every non-null "prints" and "links" cell by key (a later row
// replaces an earlier one), and "agentsOut" when any cell holds true.
LibraryPerson person_from_rows(std::string_view canonical_id, std::span<const std::string> members,
                               std::span<const Row> rows);

// The samples of a voice print blob: the bytes of the cell's "model" text
// followed by exactly "dims" little-endian 32-bit floats; none when the blob
// does not match its cell.
std::optional<std::vector<float>> decode_print_blob(const nlohmann::json& value, std::span<const std::uint8_t> bytes);

}  // namespace vobi::sync
