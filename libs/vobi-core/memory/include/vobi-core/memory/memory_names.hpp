#pragma once
// The names the user asked to forget. Every comparison of two people's names
// goes through `fold_name` (text_helpers.hpp). Forgotten names are kept only
// as salted SHA-256 hashes of their folded form in memory/forgotten.json:
//   {"salt":"<32 hex digits>","names":["<64 hex>" | "<salt>:<64 hex>", ...]}
//
// A damaged forgotten.json is never read as "nobody forgotten": that would
// bring back the people the user asked to forget, and the next save would
// lose them for good. `load_forgotten_checked` tells a missing file from a
// damaged one; `load_forgotten_trusted` is the reader for every decision
// about a name (remembering, offering, indexing) and refuses a damaged file;
// `save_forgotten` refuses to replace a file it cannot read. Both keep a copy
// of the damaged file beside it and log it. Only a caller that means to
// start over passes `ForgottenSave::replace_damaged`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/records/error.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/text_helpers.hpp"

namespace vobi {

// SHA-256 of the salt's bytes followed by the folded name, lower-case hex.
std::string salted_name_hash(std::string_view salt, std::string_view name);

struct Forgotten {
    std::string salt{};                // 32 lower-case hex digits
    std::vector<std::string> names{};  // oldest first
    bool operator==(const Forgotten&) const = default;
};

// True for the salt a record may be saved with: 32 lower-case hex digits.
bool valid_forgotten_salt(std::string_view salt);

std::filesystem::path memory_dir(const std::filesystem::path& support);
std::filesystem::path forgotten_path(const std::filesystem::path& support);

json::Read<Forgotten> read_forgotten(std::string_view text);
std::string forgotten_json_text(const Forgotten& forgotten);

enum class ForgottenFileState : std::uint8_t {
    read,     // the file was read
    missing,  // there is no file: nobody is forgotten
    damaged,  // the file exists but could not be read or is not valid
};

struct ForgottenLoad {
    Forgotten forgotten;  // a fresh record unless the file was read
    ForgottenFileState state = ForgottenFileState::missing;
    std::string problem;  // why a damaged file was refused
};

// A fresh record is not written anywhere: a new salt of 16 random bytes and
// no names. When the system gives no random bytes its salt is empty, and
// `save_forgotten` refuses it.
ForgottenLoad load_forgotten_checked(const std::filesystem::path& support);
// Never fails: a missing or damaged file gives a fresh record.
Forgotten load_forgotten(const std::filesystem::path& support);
// The record, or a fresh one when there is no file. A damaged file is kept
// aside, logged under the tag "forgotten names", and gives an error.
std::expected<Forgotten, Error> load_forgotten_trusted(const std::filesystem::path& support);

enum class ForgottenSave : std::uint8_t {
    keep_damaged,     // refuse to write over a forgotten.json that does not read
    replace_damaged,  // the caller starts over on purpose (a copy is still kept)
};

// Creates memory/ (0700) and replaces forgotten.json atomically (0600). A
// salt other than 32 lower-case hex digits is refused before anything is
// written. Over a damaged file: keeps "forgotten.damaged-<UTC time>.json"
// beside it, logs under the tag "forgotten names", and, with `keep_damaged`,
// writes nothing and returns an error.
std::expected<void, Error> save_forgotten(const std::filesystem::path& support, const Forgotten& forgotten,
                                          ForgottenSave mode = ForgottenSave::keep_damaged);
// Adds the hash of `name` under the record's salt unless it is forgotten
// already.
void forget_name(Forgotten& forgotten, std::string_view name);

bool is_name_forgotten(const Forgotten& forgotten, std::string_view name);
// Removes every entry that stands for `name`; true when one was removed.
bool unforget_name(Forgotten& forgotten, std::string_view name);

// True keeps a name out of the meeting index.
using ForgottenNameFilter = std::function<bool(std::string_view name)>;
ForgottenNameFilter forgotten_name_filter(Forgotten forgotten);

// Removes memory/ with forgotten.json and the index (a symbolic link of that
// name is removed, not followed); people.json is not touched. Errors ignored.
void erase_memory_folder(const std::filesystem::path& support);

}  // namespace vobi
