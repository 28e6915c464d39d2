#pragma once
// People memory: everybody the user has met in calls, kept whole in
// `people.json` at the top of the support folder (beside settings.json and
// Meetings/, not inside memory/).
//
//   - `Person` and the file layout: compact JSON, keys in the order id, name,
//     prints, lastHeard, agentsOut (only when set), links (only when not
//     empty); an older single "link" address is read but never written;
//   - links: kind and handle derived from the address, `merge_link` for a
//     new sighting;
//   - `new_uuid`: the identifier of a new person.
//
// A damaged people.json is never read as an empty memory that the next save
// writes back: `load_people_checked` tells a missing file from a damaged one,
// and `save_people` refuses to replace a file it cannot read, after keeping a
// copy of it beside the original and logging it. Only a caller that means to
// start over passes `PeopleSave::replace_damaged`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/records/error.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/voices.hpp"

namespace vobi {

struct Person {
    std::string id{};
    std::string name{};
    std::vector<VoicePrint> prints{};  // newest last
    std::vector<Link> links{};         // in the order first seen
    double last_heard = 0.0;           // seconds since 1970
    std::optional<bool> agents_out{};  // true: never shown to agents
    bool operator==(const Person&) const = default;
};

// The record as the file holds it; `link` is the older single address.
struct StoredPerson {
    std::string id{};
    std::string name{};
    std::vector<VoicePrint> prints{};
    std::optional<bool> agents_out{};
    double last_heard = 0.0;
    std::optional<std::string> link{};
    std::optional<std::vector<Link>> links{};
};

// --- The file ----------------------------------------------------------------

std::filesystem::path people_path(const std::filesystem::path& support);

// Empties people.json (an empty list replaces it) and removes the copies of
// it kept aside when it did not read: they hold the same names and voice
// prints. A symbolic link is replaced, not followed. When the empty list
// cannot be written, the error, and people.json and its copies stay as they
// were: with no file at all, a synced device would write everybody back.
// A copy that cannot be removed is left.
std::expected<void, Error> erase_people_memory(const std::filesystem::path& support);

// Reads the whole text of people.json; any fault fails the whole text.
json::Read<std::vector<Person>> parse_people_json(std::string_view text);
// The compact text the file holds.
std::string people_json_text(const std::vector<Person>& people);

enum class PeopleFileState : std::uint8_t {
    read,     // the file was read
    missing,  // there is no file: an empty memory
    damaged,  // the file exists but could not be read or is not valid
};

struct PeopleLoad {
    std::vector<Person> people;
    PeopleFileState state = PeopleFileState::missing;
    std::string problem;  // why a damaged file was refused
};

PeopleLoad load_people_checked(const std::filesystem::path& support);
// Never fails: a missing or damaged file gives an empty list.
std::vector<Person> load_people(const std::filesystem::path& support);

enum class PeopleSave : std::uint8_t {
    keep_damaged,     // refuse to write over a people.json that does not read
    replace_damaged,  // the caller starts over on purpose (a copy is still kept)
};

// Creates the folder (0700) and replaces people.json atomically (0600).
// Over a damaged file: keeps "people.damaged-<UTC time>.json" beside it, logs
// under the tag "people memory", and, with `keep_damaged`, writes nothing and
// returns an error.
std::expected<void, Error> save_people(const std::filesystem::path& support, const std::vector<Person>& people,
                                       PeopleSave mode = PeopleSave::keep_damaged);

// --- Records -----------------------------------------------------------------

json::Read<StoredPerson> read_stored_person(const json::Node& node, json::Path path);
Person person_from_stored(StoredPerson stored);

// --- Links ---------------------------------------------------------------------

inline constexpr std::string_view telegram_host = "t.me";
inline constexpr std::string_view whatsapp_host = "wa.me";

LinkKind link_kind_of_url(std::string_view url);
std::string link_handle(std::string_view url);
// The text after "://" (all of it when there is none), cut at "?" or "#".
std::string strip_url_scheme(std::string_view url);
Link make_link(std::string_view url, std::optional<std::string> call, double seen);
// Records a sighting of `url`: an existing link (URL compared without regard
// to ASCII case) takes the newer call and seen; a new address is appended.
void merge_link(std::vector<Link>& links, std::string_view url, std::optional<std::string> call, double seen);

// 36 characters, version 4, upper-case hexadecimal.
std::string new_uuid();
// Fills `out` from the system's random source; false when none can be had.
bool system_random_bytes(std::span<unsigned char> out);

}  // namespace vobi
