#pragma once
// What the user allowed local AI agents: `agents/grants.json` in the support
// folder. The agent server, a separate program, reads this file and checks
// the access keys that agents present; the engine's agent command and the
// window program write it.
//
//   AgentGrants, AgentGrant, AgentClient, DeniedAgent   the file's records
//   load_agent_grants        for showing: any fault gives the defaults
//   read_agent_grants        for changing: a file that does not read is an
//                            error, so a change never replaces it with the
//                            defaults (every grant and refusal lost)
//   save_agent_grants        replaces the file whole (0600, folders 0700)
//   create_agent_grant       a new grant and its access key, shown once
//   agent_key_matches        a presented key against a grant, constant time
//   parse/format helpers     times, base32, SHA-256, UUID texts
//
// The access key itself is never stored, logged or kept: only the SHA-256 of
// it is, and the key is returned once to the caller who shows it. Its bytes
// come from the operating system's random source and nothing else.
//
// No lock is taken: two writers at the same time can lose one change (the
// last rename wins), but the file is never torn.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vobi-core/records/error.hpp"

namespace vobi {

// --- Records -------------------------------------------------------------------
// Times are seconds since 1970, written as time-stamp texts (time_text.hpp).

struct AgentClient {
    std::string name{};
    std::optional<std::string> signer{};
    std::optional<std::string> team{};
    std::optional<std::string> identifier{};
    std::optional<std::string> path{};
    bool operator==(const AgentClient&) const = default;
};

struct AgentGrant {
    std::string id{};  // "g_" and 8 lowercase hexadecimal digits for grants made here
    AgentClient client{};
    std::optional<std::string> token_sha256{};  // 64 lowercase hexadecimal digits
    std::vector<std::string> scopes{};          // from agent_scopes
    std::optional<double> since{};
    std::optional<double> expires{};
    std::optional<double> transcripts_until{};
    std::optional<bool> open_app{};
    std::optional<double> paused_until{};
    std::optional<double> created{};
    bool operator==(const AgentGrant&) const = default;
};

// An agent the user refused, by its signing team and identifier. On Linux an
// agent is known by its name, which is compared with `identifier`.
struct DeniedAgent {
    std::optional<std::string> team{};
    std::optional<std::string> identifier{};
    bool operator==(const DeniedAgent&) const = default;
};

struct AgentGrants {
    std::int64_t version = 1;
    bool on = false;     // the agents switch
    bool memory = true;  // the memory switch as it applies to agents
    std::optional<double> paused_until{};
    std::vector<AgentGrant> grants{};  // in file order
    // Absent and empty differ: an empty list is written as [].
    std::optional<std::vector<DeniedAgent>> denied{};
    bool operator==(const AgentGrants&) const = default;
};

// "meetings", "notes", "people", "commitments", "quotes".
inline constexpr std::string_view agent_scopes[] = {"meetings", "notes", "people", "commitments", "quotes"};

// Every access key begins with this: two letters for the product and "_", so
// a key pasted somewhere is recognisable for what it is.
inline constexpr std::string_view agent_key_prefix = "vo_";

// --- Errors -------------------------------------------------------------------

namespace grants_error {
struct Unreadable {
    std::string path;
    int os_error = 0;
};  // exists, cannot be read
struct Invalid {
    std::string path;
};  // read, but not a grants file
struct BadName {
    std::string name;
};  // empty, or not UTF-8
struct Denied {
    std::string name;
};  // on the denied list
struct Random {
    int os_error = 0;
};  // the random source failed
struct TimeOutOfRange {
    std::string field;
};  // no time-stamp text reads it back
struct Io {
    Error error;
};  // a step of saving failed
}  // namespace grants_error

class GrantsError {
public:
    using Detail =
        std::variant<grants_error::Unreadable, grants_error::Invalid, grants_error::BadName, grants_error::Denied,
                     grants_error::Random, grants_error::TimeOutOfRange, grants_error::Io>;

    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, GrantsError> && std::is_constructible_v<Detail, T>)
        GrantsError(T&& detail)
        : detail_(std::forward<T>(detail)) {}  // NOLINT: implicit on purpose

    const Detail& detail() const { return detail_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(detail_);
    }
    // "vobi-core: agents: <what>"; never holds a key.
    std::string message() const;

private:
    Detail detail_;
};

template <class T>
using GrantsResult = std::expected<T, GrantsError>;

// --- The file -------------------------------------------------------------------

// `<support>/agents/grants.json`
std::filesystem::path grants_path(const std::filesystem::path& support);

// The record of a document, or none when it is not one: members are found by
// their first occurrence, unknown ones ignored; one invalid grant or denied
// entry makes the whole document invalid.
std::optional<AgentGrants> parse_agent_grants(std::string_view bytes);
// The sorted pretty layout, no line feed at the end.
std::string grants_to_json(const AgentGrants& grants);

// No file: the defaults. A file that cannot be read or is not a grants file:
// an error naming it.
GrantsResult<AgentGrants> read_agent_grants(const std::filesystem::path& support);
// The same with every fault read as the defaults (agents off, no grants).
AgentGrants load_agent_grants(const std::filesystem::path& support);

// What saving does with a grants.json that does not read.
enum class UnreadableGrants : std::uint8_t {
    refuse,     // the save fails with the read error; nothing is written
    set_aside,  // the old bytes go to grants.json.unreadable (over an older
                // copy), then the file is replaced: for an explicit start over
};

struct SaveGrantsOptions {
    UnreadableGrants unreadable = UnreadableGrants::refuse;
};

// Replaces grants.json with `grants`: the support folder and agents/ end at
// 0700, the file at 0600. Fails, writing nothing, on a time no text can hold
// and (unless asked otherwise) when the present file does not read.
GrantsResult<void> save_agent_grants(const std::filesystem::path& support, const AgentGrants& grants,
                                     const SaveGrantsOptions& options = {});

// --- New grants -------------------------------------------------------------------

enum class QuoteScope : std::uint8_t { without_quotes, with_quotes };

struct NewGrant {
    std::string name{};  // the agent's name
    QuoteScope quotes = QuoteScope::without_quotes;
    std::optional<double> since{};
    std::optional<double> expires{};
};

// The access key, shown to the user once, and the grant as saved.
struct CreatedGrant {
    std::string key{};
    AgentGrant grant{};
};

// Draws a key and an id from the operating system's random source, then
// `add_agent_grant`.
GrantsResult<CreatedGrant> create_agent_grant(const std::filesystem::path& support, const NewGrant& request,
                                              double now);

// Appends the grant made from these draws to the file and saves it. Refuses
// an empty or non-UTF-8 name, a name on the denied list and a file that does
// not read; nothing is added then.
GrantsResult<CreatedGrant> add_agent_grant(const std::filesystem::path& support, const NewGrant& request,
                                           std::span<const std::uint8_t, 32> key_bytes, std::string_view id_seed,
                                           double now);

// The grant without touching a file: key = prefix + base32 of the bytes, id
// from the seed, the four scopes (five with quotes), open_app false.
CreatedGrant make_agent_grant(const NewGrant& request, std::span<const std::uint8_t, 32> key_bytes,
                              std::string_view id_seed, double now);

// Whether `key` is the grant's access key: the SHA-256 of the key compared
// with token_sha256 in constant time. False when the grant holds no digest.
bool agent_key_matches(const AgentGrant& grant, std::string_view key);

// Whether the denied list names this agent (an entry whose identifier is the
// name, byte for byte).
bool agent_is_denied(const AgentGrants& grants, std::string_view name);

// --- Texts -------------------------------------------------------------------

// Time-stamp texts of time_text.hpp: whole seconds, UTC or an offset.
std::optional<double> parse_rfc3339_seconds(std::string_view text);
// "2024-02-29T12:00:00Z": the floor of the seconds.
std::string rfc3339_text(double seconds);

// RFC 4648 base32 in lowercase, no padding: 32 bytes give 52 characters.
std::string base32_lower(std::span<const std::uint8_t> bytes);
// The SHA-256 of the text's bytes as 64 lowercase hexadecimal digits.
std::string agent_sha256_hex(std::string_view text);
// A version-4 UUID text in upper case from 16 bytes.
std::string uuid_text_from_bytes(std::span<const std::uint8_t, 16> bytes);

}  // namespace vobi
