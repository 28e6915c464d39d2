#pragma once
// The names the user asked to forget. Every comparison of two people's names
// goes through `fold_name` (text_helpers.hpp). Forgotten names are kept only
// as salted SHA-256 hashes of their folded form in memory/forgotten.json:
//   {"salt":"<32 hex digits>","names":["<64 hex>" | "<salt>:<64 hex>", ...]}

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/text_helpers.hpp"

namespace vobi {

// SHA-256 of the salt's bytes followed by the folded name, lower-case hex.
std::string salted_name_hash(std::string_view salt, std::string_view name);

struct Forgotten {
    std::string salt;                // 32 lower-case hex digits
    std::vector<std::string> names;  // oldest first
    bool operator==(const Forgotten&) const = default;
};

std::filesystem::path memory_dir(const std::filesystem::path& support);
std::filesystem::path forgotten_path(const std::filesystem::path& support);

json::Read<Forgotten> read_forgotten(std::string_view text);
std::string forgotten_json_text(const Forgotten& forgotten);

// A fresh record (new salt, no names) when the file is missing or invalid;
// the fresh record is not written.
Forgotten load_forgotten(const std::filesystem::path& support);
// Creates memory/ (0700) and replaces the file atomically (0600); failures
// are ignored.
void save_forgotten(const std::filesystem::path& support, const Forgotten& forgotten);
// Adds the hash of `name` under the record's salt unless it is forgotten
// already.
void forget_name(Forgotten& forgotten, std::string_view name);

bool is_name_forgotten(const Forgotten& forgotten, std::string_view name);

// True keeps a name out of the meeting index.
using ForgottenNameFilter = std::function<bool(std::string_view name)>;
ForgottenNameFilter forgotten_name_filter(Forgotten forgotten);

// Removes memory/ with forgotten.json and the index (a symbolic link of that
// name is removed, not followed); people.json is not touched. Errors ignored.
void erase_memory_folder(const std::filesystem::path& support);

}  // namespace vobi
