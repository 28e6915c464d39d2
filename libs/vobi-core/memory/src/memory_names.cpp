/*
 * Keeps names to be left out of memory as salted SHA-256 hashes in memory/forgotten.json, so the
 * file does not hold the names themselves. A load first sorts the file into missing, damaged or
 * read; the checked and the plain load put a fresh record with a random salt in place of a missing
 * or damaged one, while load_forgotten_trusted turns damage into an error. Forgetting,
 * unforgetting and asking work on the record in memory, so a change lasts only once save_forgotten
 * has written it. That save sorts the file again and replaces a damaged one only when a copy of it
 * was kept.
 */
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/memory/memory_names.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <sodium.h>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/records/log.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/text_helpers.hpp"

#include "damaged_copy.hpp"
#include "memory_names_detail.hpp"

namespace vobi {

namespace {

// A list of names: a file far larger than any user keeps is damaged, not read.
constexpr std::size_t max_forgotten_file_bytes = std::size_t{4} * 1024 * 1024;

using json::field;
using json::Node;
using json::Path;
using json::required;

// Read only: `forgotten_json_text` writes the file.
// clang-format off
constexpr auto forgotten_table = json::table<Forgotten>("struct Forgotten", {
    field<&Forgotten::salt, json::AsText>("salt", required),
    field<&Forgotten::names, json::AsListOf<json::AsText>>("names", required),
});
// clang-format on

// What the file on disk is, without making a fresh record.
struct FileCheck {
    // Missing is the starting state, so the early return that sets nothing means that no file was
    // found.
    ForgottenFileState state = ForgottenFileState::missing;
    std::optional<Forgotten> forgotten;  // when read
    std::string problem;                 // when damaged
};

FileCheck check_forgotten_file(const std::filesystem::path& support) {
    FileCheck check;
    const std::filesystem::path path = forgotten_path(support);
    std::error_code ec;
    // The link itself is examined, not its target, so a link that leads nowhere is not taken for a
    // missing file.
    const auto status = std::filesystem::symlink_status(path, ec);
    // An absent file can show as the not_found type, as an error code or as both. Another error,
    // such as a folder that may not be searched, counts as damage: taken for missing, it would let
    // a save write over a record that is merely out of reach.
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            check.state = ForgottenFileState::damaged;
            check.problem = ec.message();
        }
        return check;
    }
    auto text = read_whole_file(path, max_forgotten_file_bytes);
    if (!text) {
        check.state = ForgottenFileState::damaged;
        check.problem = "unreadable";
        return check;
    }
    auto read = read_forgotten(*text);
    if (!read) {
        check.state = ForgottenFileState::damaged;
        check.problem = read.error().message;
        return check;
    }
    check.state = ForgottenFileState::read;
    check.forgotten = std::move(*read);
    return check;
}

// Keeps the damaged bytes beside the file and logs; the copy's path, or none
// when no copy could be made.
std::optional<std::filesystem::path> report_damaged(const std::filesystem::path& support, const std::string& problem,
                                                    bool replacing) {
    std::optional<std::filesystem::path> copy;
    // Read again without passing this file's size cap, since a file refused for its length still
    // needs a copy.
    if (const auto bytes = read_whole_file(forgotten_path(support)))
        copy = memory_detail::keep_damaged_copy(memory_dir(support), "forgotten", *bytes);
    // Logged even when no copy could be made. "saved" is yes on the same condition on which
    // save_forgotten goes on to write: a replacement was asked for and a copy exists.
    append_log_line(support, "forgotten names",
                    {{"damaged", problem},
                     {"copy", copy ? copy->filename().string() : std::string("none")},
                     {"saved", replacing && copy ? "yes" : "no"}});
    return copy;
}

// `then` follows the closing bracket, as in "(unreadable); not replaced".
Error damaged_error(const std::string& problem, std::string_view then = "") {
    return invalid_input("memory/forgotten.json could not be read (" + problem + ")" + std::string(then));
}

}  // namespace

namespace memory_detail {

// An unset `fill` is treated like one that returns false. The empty salt that results fails
// valid_forgotten_salt, which is how save_forgotten comes to refuse the record.
Forgotten fresh_forgotten(const RandomFill& fill) {
    std::array<unsigned char, 16> bytes{};
    // No stand-in salt: a record that cannot have a proper one is never saved.
    if (!fill || !fill(bytes)) return Forgotten{};
    return Forgotten{encode_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size())), {}};
}

}  // namespace memory_detail

// Accepts the form fresh_forgotten makes: 16 bytes at two digits each are 32 characters. Case
// matters because the salt is hashed as text, so "AB" and "ab" would give different hashes.
bool valid_forgotten_salt(std::string_view salt) {
    if (salt.size() != 32) return false;
    for (const char c : salt)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Hashes the salt's characters, not the bytes they encode, then the folded name, and gives the
// 32-byte digest as 64 digits. A change to the folding, the order or the encoding would leave
// stored entries matching nothing, and they could not be rebuilt from the file.
std::string salted_name_hash(std::string_view salt, std::string_view name) {
    const std::string folded = fold_name(name);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(folded.data()), folded.size());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return encode_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::filesystem::path memory_dir(const std::filesystem::path& support) { return support / "memory"; }
std::filesystem::path forgotten_path(const std::filesystem::path& support) {
    return memory_dir(support) / "forgotten.json";
}

// Checks the shape of the JSON, not the form of the salt, which save_forgotten checks before
// writing.
json::Read<Forgotten> read_forgotten(std::string_view text) {
    return json::read_document<Forgotten>(
        text, [](const Node& node, Path path) { return json::read_table(node, path, forgotten_table); });
}

// Writes both keys that forgotten_table requires, even for an empty record, whose list becomes
// "names":[].
std::string forgotten_json_text(const Forgotten& forgotten) {
    std::string out = "{\"salt\":";
    json::append_json_string(out, forgotten.salt);
    out += ",\"names\":[";
    for (std::size_t k = 0; k < forgotten.names.size(); ++k) {
        if (k > 0) out += ',';
        json::append_json_string(out, forgotten.names[k]);
    }
    out += "]}";
    return out;
}

// Missing and damaged files both end in a fresh record here, so the caller has to look at `state`
// to tell them apart. The fresh salt is not written to disk: two loads of a missing file give
// records with different salts.
ForgottenLoad load_forgotten_checked(const std::filesystem::path& support) {
    FileCheck check = check_forgotten_file(support);
    ForgottenLoad load;
    load.state = check.state;
    load.problem = std::move(check.problem);
    load.forgotten =
        check.forgotten ? std::move(*check.forgotten) : memory_detail::fresh_forgotten(system_random_bytes);
    return load;
}

// Drops the state, so a damaged file looks like one without forgotten names. Where that difference
// matters, use load_forgotten_trusted.
Forgotten load_forgotten(const std::filesystem::path& support) {
    return std::move(load_forgotten_checked(support).forgotten);
}

std::expected<Forgotten, Error> load_forgotten_trusted(const std::filesystem::path& support) {
    ForgottenLoad load = load_forgotten_checked(support);
    // A missing file is no error, as nothing has been forgotten yet. Damage is one, because an
    // empty record in its place would let forgotten names through.
    if (load.state != ForgottenFileState::damaged) return std::move(load.forgotten);
    (void)report_damaged(support, load.problem, false);
    return std::unexpected(damaged_error(load.problem));
}

std::expected<void, Error> save_forgotten(const std::filesystem::path& support, const Forgotten& forgotten,
                                          ForgottenSave mode) {
    // Readers hash every name with this salt; one of another form (a record
    // made while the system gave no random bytes) is not written at all.
    if (!valid_forgotten_salt(forgotten.salt))
        return std::unexpected(
            invalid_input("forgotten names need a salt of 32 lower-case hexadecimal "
                          "digits; memory/forgotten.json not written"));
    if (auto made = ensure_private_dir(memory_dir(support)); !made) return std::unexpected(made.error());
    // Sorted before the write, because the write replaces the file and damaged bytes would be lost
    // with it.
    const FileCheck current = check_forgotten_file(support);
    if (current.state == ForgottenFileState::damaged) {
        const bool replacing = mode == ForgottenSave::replace_damaged;
        const auto copy = report_damaged(support, current.problem, replacing);
        // With replace_damaged but no copy, the old bytes stay. In the other mode they stay even
        // when a copy was made.
        if (!replacing || !copy) return std::unexpected(damaged_error(current.problem, "; not replaced"));
    }
    return write_file_atomically(forgotten_path(support), forgotten_json_text(forgotten));
}

// A name that an entry already stands for, under either form of salt, is not added again. The
// change is in memory until save_forgotten is called.
void forget_name(Forgotten& forgotten, std::string_view name) {
    if (is_name_forgotten(forgotten, name)) return;
    forgotten.names.push_back(salted_name_hash(forgotten.salt, name));
}

namespace {

// An entry is the hash under the record's salt, or "<salt>:<hash>" under a
// salt of its own.
bool entry_stands_for(const std::string& entry, std::string_view own, std::string_view name) {
    // A hexadecimal hash has no colon, so a colon marks an entry with its own salt. In "ab:cd" it
    // is at 2: the name is hashed with "ab" and the result compared with "cd".
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) return entry == own;
    return salted_name_hash(std::string_view(entry).substr(0, colon), name) == std::string_view(entry).substr(colon + 1);
}

}  // namespace

bool is_name_forgotten(const Forgotten& forgotten, std::string_view name) {
    if (forgotten.names.empty()) return false;
    // Worked out once for the whole list; an entry with its own salt costs a further hash.
    const std::string own = salted_name_hash(forgotten.salt, name);
    return std::any_of(forgotten.names.begin(), forgotten.names.end(),
                       [&](const std::string& entry) { return entry_stands_for(entry, own, name); });
}

// Removes each entry that stands for the name, whichever salt it uses, since one left over would
// keep the name forgotten. The result tells whether the record changed and needs saving.
bool unforget_name(Forgotten& forgotten, std::string_view name) {
    if (forgotten.names.empty()) return false;
    const std::string own = salted_name_hash(forgotten.salt, name);
    return std::erase_if(forgotten.names,
                         [&](const std::string& entry) { return entry_stands_for(entry, own, name); }) > 0;
}

// The filter owns its record, so later changes to the caller's record do not reach it; make a new
// filter after such a change.
ForgottenNameFilter forgotten_name_filter(Forgotten forgotten) {
    return [f = std::move(forgotten)](std::string_view name) { return is_name_forgotten(f, name); };
}

// The forgotten names live in this folder and go with it. The next load of a missing file starts a
// new salt.
void erase_memory_folder(const std::filesystem::path& support) {
    std::error_code ec;
    std::filesystem::remove_all(memory_dir(support), ec);
}

}  // namespace vobi
