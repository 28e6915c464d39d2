/*
 * Keeps the agents' grants as JSON in agents/grants.json under a support folder, and makes new
 * grants with their secret keys. Loading runs from the file's bytes through the JSON parser to the
 * field tables, which build the records; saving runs the same tables the other way. An absent file
 * loads as the defaults, while a file that exists but does not parse is an error that a save
 * respects before it replaces anything. A new grant is appended to what was just read and saved,
 * and its key leaves in the result while the file gets the key's SHA-256 alone.
 */
#include "vobi-core/agents/grants.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <type_traits>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <kit-text/text.hpp>
#include <sodium.h>

#include "vobi-core/agents/agents_json.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/field_traits.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/time_text.hpp"

namespace vobi {

namespace fs = std::filesystem;

namespace {

using Kind = AgentJsonValue::Kind;
using V = AgentJsonValue;

// --- Field tables -------------------------------------------------------------
// Each record is read and written through one table: a line per member with
// its key, whether it must be present, the member and (where the member's
// type alone does not say it) how its value is coded. An optional member is
// none when its key is absent or null and is written only when set.

using json::is_optional;
using json::Presence;
using json::record_of;
using json::type_of;

// One row of a record's table. The function pointers hold no state, which lets the tables be
// constexpr; `read` fills one member of `into`, and `write` appends at most one JSON member to
// `out`.
template <class R>
struct Field {
    std::string_view key;
    Presence presence;  // `required` or `optional`: the file holds objects only
    bool (*read)(const V& value, R& into);  // false: the value is invalid
    void (*write)(const R& from, std::string_view key, std::vector<AgentJsonMember>& out);
};

// Codecs: read(value) -> optional<T>, write(T) -> value.
struct AsText {
    static std::optional<std::string> read(const V& v) {
        // No value is converted between kinds: a number where text belongs makes the record
        // invalid, and with it the whole file.
        if (v.kind != Kind::text) return std::nullopt;
        return v.text;
    }
    static V write(const std::string& s) { return V::string_value(s); }
};

struct AsBool {
    static std::optional<bool> read(const V& v) {
        if (v.kind != Kind::boolean) return std::nullopt;
        return v.boolean;
    }
    static V write(bool b) { return V::boolean_value(b); }
};

struct AsInteger {
    // Goes by the number's value and not its spelling, so 7.0 and 70e-1 read as 7, while 7.5 or a
    // value beyond 64 bits is refused.
    static std::optional<std::int64_t> read(const V& v) { return agents_json_as_i64(v); }
    static V write(std::int64_t n) { return V::number_value(n); }
};

struct AsTime {
    // In memory a time is seconds since 1970 in a double, in the file RFC 3339 text: 1709208000
    // stands for 2024-02-29T12:00:00Z.
    static std::optional<double> read(const V& v) {
        if (v.kind != Kind::text) return std::nullopt;
        return parse_rfc3339_seconds(v.text);
    }
    static V write(double t) { return V::string_value(rfc3339_text(t)); }
};

// Builds a list codec from an item codec. T is taken from what Item::read returns, so the element
// type follows the codec and need not be named twice.
template <class Item>
struct AsListOf {
    using T = std::remove_cvref_t<decltype(*Item::read(std::declval<const V&>()))>;
    static std::optional<std::vector<T>> read(const V& v) {
        if (v.kind != Kind::array) return std::nullopt;
        std::vector<T> out;
        out.reserve(v.items.size());
        for (const V& item : v.items) {
            auto one = Item::read(item);
            // One bad item refuses the list instead of being skipped. A skipped grant or refusal
            // would be missing from the next save.
            if (!one) return std::nullopt;
            out.push_back(std::move(*one));
        }
        return out;
    }
    static V write(const std::vector<T>& list) {
        std::vector<V> items;
        items.reserve(list.size());
        for (const T& one : list) items.push_back(Item::write(one));
        return V::array_value(std::move(items));
    }
};

// The member and the codec are template arguments, so each pair becomes a plain function whose
// address fits Field::read. Null is told to the helper as a flag of its own, apart from the value.
template <auto M, class Codec>
bool read_member(const V& value, record_of<M>& into) {
    return json::read_strict_member<M, Codec>(value, value.kind == Kind::null, into);
}

template <auto M, class Codec>
void write_member(const record_of<M>& from, std::string_view key, std::vector<AgentJsonMember>& out) {
    using T = type_of<M>;
    // The test is for a set optional, not for content: a `denied` list that is set but has no
    // entries is written as [] and reads back as set.
    if constexpr (is_optional<T>::value) {
        if (from.*M) out.push_back({std::string(key), Codec::write(*(from.*M))});
    } else {
        out.push_back({std::string(key), Codec::write(from.*M)});
    }
}

template <auto M, class Codec>
constexpr Field<record_of<M>> field(std::string_view key, Presence presence) {
    return {key, presence, &read_member<M, Codec>, &write_member<M, Codec>};
}

// Goes by the table and not by the object's members. A key the table lacks is therefore ignored,
// and a load followed by a save drops it; of a repeated key the first one counts.
template <class R, std::size_t N>
std::optional<R> read_record(const V& v, const std::array<Field<R>, N>& fields) {
    if (v.kind != Kind::object) return std::nullopt;
    // Starts from the type's own defaults, which is what a member keeps when its optional key is
    // absent.
    R record{};
    for (const Field<R>& f : fields) {
        const V* value = agents_json_get(v, f.key);
        // Absent keys end here. A key that is present with the value null is passed on to the
        // row's `read`.
        if (value == nullptr) {
            if (json::is_required(f.presence)) return std::nullopt;
            continue;
        }
        if (!f.read(*value, record)) return std::nullopt;
    }
    return record;
}

// The order of the rows does not show in the file, because members come out sorted by key. N is an
// upper bound, as unset optionals add nothing.
template <class R, std::size_t N>
V write_record(const R& record, const std::array<Field<R>, N>& fields) {
    std::vector<AgentJsonMember> members;
    members.reserve(N);
    for (const Field<R>& f : fields) f.write(record, f.key, members);
    return agents_json_object(std::move(members));
}

using json::optional;
using json::required;

// The array size must equal the number of rows: a larger one would leave zeroed rows at the end,
// whose null `write` pointer write_record would call.
constexpr std::array<Field<AgentClient>, 5> client_fields{{
    field<&AgentClient::name, AsText>("name", required),
    field<&AgentClient::signer, AsText>("signer", optional),
    field<&AgentClient::team, AsText>("team", optional),
    field<&AgentClient::identifier, AsText>("identifier", optional),
    field<&AgentClient::path, AsText>("path", optional),
}};

// Gives a whole record the shape of a codec, so it can be a member of another record or an item of
// AsListOf. Each table must come after the codecs it names.
struct AsClient {
    static std::optional<AgentClient> read(const V& v) { return read_record(v, client_fields); }
    static V write(const AgentClient& c) { return write_record(c, client_fields); }
};

// A grant without an id, client or scopes invalidates the file. One without token_sha256 still
// loads, but agent_key_matches then accepts no key for it.
constexpr std::array<Field<AgentGrant>, 10> grant_fields{{
    field<&AgentGrant::id, AsText>("id", required),
    field<&AgentGrant::client, AsClient>("client", required),
    field<&AgentGrant::scopes, AsListOf<AsText>>("scopes", required),
    field<&AgentGrant::token_sha256, AsText>("token_sha256", optional),
    field<&AgentGrant::since, AsTime>("since", optional),
    field<&AgentGrant::expires, AsTime>("expires", optional),
    field<&AgentGrant::transcripts_until, AsTime>("transcripts_until", optional),
    field<&AgentGrant::open_app, AsBool>("open_app", optional),
    field<&AgentGrant::paused_until, AsTime>("paused_until", optional),
    field<&AgentGrant::created, AsTime>("created", optional),
}};

struct AsGrant {
    static std::optional<AgentGrant> read(const V& v) { return read_record(v, grant_fields); }
    static V write(const AgentGrant& g) { return write_record(g, grant_fields); }
};

// Both members may be missing, so an empty object is a valid entry. agent_is_denied looks at the
// identifier alone.
constexpr std::array<Field<DeniedAgent>, 2> denied_fields{{
    field<&DeniedAgent::team, AsText>("team", optional),
    field<&DeniedAgent::identifier, AsText>("identifier", optional),
}};

struct AsDenied {
    static std::optional<DeniedAgent> read(const V& v) { return read_record(v, denied_fields); }
    static V write(const DeniedAgent& d) { return write_record(d, denied_fields); }
};

// The document's root. Any whole number is accepted as the version here, and a missing `denied`
// stays none, which agent_is_denied treats as nobody refused.
constexpr std::array<Field<AgentGrants>, 6> grants_fields{{
    field<&AgentGrants::version, AsInteger>("version", required),
    field<&AgentGrants::on, AsBool>("on", required),
    field<&AgentGrants::memory, AsBool>("memory", required),
    field<&AgentGrants::paused_until, AsTime>("paused_until", optional),
    field<&AgentGrants::grants, AsListOf<AsGrant>>("grants", required),
    field<&AgentGrants::denied, AsListOf<AsDenied>>("denied", optional),
}};

// --- Times that can be written ----------------------------------------------------

// The name of the first time whose text would not read back (a year beyond
// 9999 or before 0000), else none: such a file would load as the defaults.
std::optional<std::string> unwritable_time(const AgentGrants& grants) {
    // An unset time passes, since it is not written at all.
    const auto bad = [](const std::optional<double>& t) { return t && !readable_time(time_from_seconds(*t)); };
    if (bad(grants.paused_until)) return "paused_until";
    for (const AgentGrant& g : grants.grants) {
        // Names paired with pointers, so that one loop can test each time and still say which one
        // failed. A time added to grant_fields belongs here too, or a bad one could be saved and
        // invalidate the whole file.
        const std::pair<const char*, const std::optional<double>*> times[] = {
            {"since", &g.since},
            {"expires", &g.expires},
            {"transcripts_until", &g.transcripts_until},
            {"paused_until", &g.paused_until},
            {"created", &g.created},
        };
        for (const auto& [name, t] : times) {
            // Becomes the `field` of TimeOutOfRange, so the user reads for example "the time
            // expires of grant g_1 lies outside the years 0000 to 9999".
            if (bad(*t)) return fmt::format("{} of grant {}", name, g.id);
        }
    }
    return std::nullopt;
}

// --- Random bytes ---------------------------------------------------------------

// Fills `out` from the kernel's random source (getrandom), repeating
// interrupted and short draws; the errno of a failure, else 0. No fallback:
// a key from anything weaker would be guessable.
int draw_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Asks for the part still missing, after the bytes already filled. With flags 0 the call
        // waits until the kernel's source has been seeded, so early in the boot it can block.
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        filled += static_cast<std::size_t>(n);
    }
    return 0;
}

// Wipes the key bytes when they go out of scope.
template <std::size_t N>
struct SecretBytes {
    std::array<std::uint8_t, N> bytes{};
    SecretBytes() = default;
    // No copies, because the wipe reaches this object's bytes and no others.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // sodium_memzero is not optimized away, as a plain memset just before the end of the object's
    // life could be.
    ~SecretBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

// --- File steps -------------------------------------------------------------------

GrantsResult<void> set_private_mode(const fs::path& dir) {
    // An existing folder may have wider permissions than a new one would get, so the mode is set
    // on each save: 0700 leaves access to the owner alone.
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(grants_error::Io{os_error(errno, "agents: cannot set permissions of " + dir.string())});
    }
    return {};
}

// The whole file; none when it does not exist.
GrantsResult<std::optional<std::string>> read_grants_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOENT alone means "no file yet". A refusal such as EACCES stays an error, or grants
        // that exist would pass for none and the defaults would take their place.
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(grants_error::Unreadable{path.string(), errno});
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may set errno itself.
            const int err = errno;
            ::close(fd);
            return std::unexpected(grants_error::Unreadable{path.string(), err});
        }
        if (n == 0) break;
        // Running out of memory becomes an ordinary error result here, so that the descriptor is
        // closed on this path as well.
        try {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            return std::unexpected(grants_error::Unreadable{path.string(), ENOMEM});
        }
    }
    ::close(fd);
    // An empty file gives a set, empty string, which is not the same as none: it goes on to the
    // parser and is refused as invalid, where an absent file gives the defaults.
    return std::optional<std::string>{std::move(bytes)};
}

// A BadName may hold bytes that are not UTF-8, so names are made printable before they enter a
// message.
std::string lossy_name(std::string_view name) { return kit::text::lossy_utf8(name); }

}  // namespace

// --- Errors -------------------------------------------------------------------------

namespace {

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Visitor with one overload per kind of error. A new kind without an overload here stops
// std::visit from compiling.
struct ErrorText {
    std::string operator()(const grants_error::Unreadable& e) const {
        return fmt::format("cannot read {}: {}", e.path, os_text(e.os_error));
    }
    std::string operator()(const grants_error::Invalid& e) const {
        return fmt::format("{} is not a valid grants file; it was left as it is", e.path);
    }
    std::string operator()(const grants_error::BadName& e) const {
        return fmt::format("the agent name \"{}\" is empty or not UTF-8", lossy_name(e.name));
    }
    std::string operator()(const grants_error::Denied& e) const {
        return fmt::format("the agent \"{}\" is on the denied list", lossy_name(e.name));
    }
    std::string operator()(const grants_error::Random& e) const {
        return fmt::format("the random source failed: {}", os_text(e.os_error));
    }
    std::string operator()(const grants_error::TimeOutOfRange& e) const {
        return fmt::format("the time {} lies outside the years 0000 to 9999", e.field);
    }
    // message() returns before it visits an Io error, but std::visit needs this overload to
    // compile.
    std::string operator()(const grants_error::Io& e) const { return e.error.message; }
};

}  // namespace

// Puts the common prefix before the text for the kind of error.
std::string GrantsError::message() const {
    // Saving's own errors already carry the prefix of the helper that failed.
    if (const auto* io = std::get_if<grants_error::Io>(&detail_)) return io->error.message;
    return "vobi-core: agents: " + std::visit(ErrorText{}, detail_);
}

// --- The file -------------------------------------------------------------------

fs::path grants_path(const fs::path& support) { return support / "agents" / "grants.json"; }

// None stands for each way to fail: too large, not JSON, or JSON that does not fit the tables. The
// caller adds the path.
std::optional<AgentGrants> parse_agent_grants(std::string_view bytes) {
    // A few agents and their grants take kilobytes; a file far larger is not
    // a grants file, and its tree could take many times its size.
    constexpr std::size_t max_grants_file_bytes = 1024 * 1024;
    // Checked before parsing, so an oversized file costs no tree. Exactly 1048576 bytes still
    // pass.
    if (bytes.size() > max_grants_file_bytes) return std::nullopt;
    const auto document = agents_json_parse(bytes);
    if (!document) return std::nullopt;
    return read_record(*document, grants_fields);
}

// Does not check the times; save_agent_grants does that before it calls this.
std::string grants_to_json(const AgentGrants& grants) {
    std::string out;
    agents_json_write(write_record(grants, grants_fields), 0, out);
    return out;
}

// Three outcomes: the defaults when there is no file, the file's grants, or an error that tells a
// failed read (Unreadable) from bad content (Invalid).
GrantsResult<AgentGrants> read_agent_grants(const fs::path& support) {
    const fs::path path = grants_path(support);
    auto bytes = read_grants_bytes(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The outer test was for an error, this one is for an absent file. It lets the first edit
    // start from the defaults.
    if (!*bytes) return AgentGrants{};
    auto grants = parse_agent_grants(**bytes);
    if (!grants) return std::unexpected(grants_error::Invalid{path.string()});
    return std::move(*grants);
}

// Turns any error into the defaults, so the caller cannot tell a broken file from an absent one.
// add_agent_grant uses read_agent_grants because it must know.
AgentGrants load_agent_grants(const fs::path& support) { return read_agent_grants(support).value_or(AgentGrants{}); }

GrantsResult<void> save_agent_grants(const fs::path& support, const AgentGrants& grants,
                                     const SaveGrantsOptions& options) {
    // Tested before the disk is touched, so a refused save changes neither folders nor files.
    if (auto field = unwritable_time(grants)) return std::unexpected(grants_error::TimeOutOfRange{std::move(*field)});
    const fs::path path = grants_path(support);
    const fs::path dir = path.parent_path();
    // The folder has to exist before its mode can be set below.
    if (auto made = ensure_private_dir(dir); !made) return std::unexpected(grants_error::Io{std::move(made.error())});
    if (auto st = set_private_mode(support); !st) return st;
    if (auto st = set_private_mode(dir); !st) return st;

    // A file that does not read holds grants and refusals the user made; the
    // defaults plus one change must not replace them unnoticed.
    if (auto present = read_agent_grants(support); !present) {
        // An Unreadable file is refused whatever the options say, since its bytes cannot be
        // fetched and so cannot be kept. Invalid content can be set aside when the caller allows
        // it.
        if (options.unreadable == UnreadableGrants::refuse || present.error().is<grants_error::Unreadable>()) {
            return std::unexpected(std::move(present.error()));
        }
        // Read again as raw bytes, because the first read gave an error and not the content.
        // Should the file have vanished in between, an empty copy is kept.
        auto old = read_grants_bytes(path);
        if (!old) return std::unexpected(std::move(old.error()));
        // The copy comes before the replacement, and a failed copy ends the save, so the old
        // content is still in grants.json at that point.
        if (auto kept = write_file_atomically(dir / "grants.json.unreadable", old->value_or(std::string{})); !kept) {
            return std::unexpected(grants_error::Io{std::move(kept.error())});
        }
    }

    const std::string text = grants_to_json(grants);
    // Named with the writer's pid, as every temporary of ours is: one that
    // a killed save leaves is removed by a later save once its writer is gone.
    const fs::path temp = dir / (".grants-" + unique_temp_part() + ".json");
    if (auto written = replace_file_via(path, temp, text); !written) {
        return std::unexpected(grants_error::Io{std::move(written.error())});
    }
    return {};
}

// --- New grants -------------------------------------------------------------------

bool agent_is_denied(const AgentGrants& grants, std::string_view name) {
    if (!grants.denied) return false;
    for (const DeniedAgent& d : *grants.denied) {
        // Compared byte for byte, so case and Unicode form matter. An entry without an identifier
        // refuses nobody, whatever its team.
        if (d.identifier && *d.identifier == name) return true;
    }
    return false;
}

// Works from its arguments alone, with no clock, randomness or file, so equal input gives an equal
// grant. The plain key is in `made.key` and not in the grant.
CreatedGrant make_agent_grant(const NewGrant& request, std::span<const std::uint8_t, 32> key_bytes,
                              std::string_view id_seed, double now) {
    CreatedGrant made;
    // 32 bytes are 256 bits, which take 52 characters of 5 bits after the prefix.
    made.key = std::string(agent_key_prefix) + base32_lower(key_bytes);
    AgentGrant& g = made.grant;
    // The first 8 hex digits of the seed's hash, so an id is 10 characters long.
    g.id = "g_" + agent_sha256_hex(id_seed).substr(0, 8);
    g.client.name = request.name;
    // The hash covers the key's text with its prefix, not the raw bytes. agent_key_matches hashes
    // the presented text the same way, and the two must stay alike.
    g.token_sha256 = agent_sha256_hex(made.key);
    // Takes all scopes but the last, and the next line adds the one at index 4 for quotes. The two
    // agree while agent_scopes has five entries with the quotes scope at the end.
    g.scopes.assign(std::begin(agent_scopes), std::end(agent_scopes) - 1);
    if (request.quotes == QuoteScope::with_quotes) g.scopes.emplace_back(agent_scopes[4]);
    g.since = request.since;
    g.expires = request.expires;
    // Set to false rather than left unset, so the member is written to the file.
    g.open_app = false;
    g.created = now;
    return made;
}

GrantsResult<CreatedGrant> add_agent_grant(const fs::path& support, const NewGrant& request,
                                           std::span<const std::uint8_t, 32> key_bytes, std::string_view id_seed,
                                           double now) {
    // Trimming serves the test alone: the name is stored and compared as it was given, with any
    // surrounding spaces.
    if (kit::text::trim_white_space(request.name).empty() || !kit::text::valid_utf8(request.name)) {
        return std::unexpected(grants_error::BadName{request.name});
    }
    auto grants = read_agent_grants(support);
    if (!grants) return std::unexpected(std::move(grants.error()));
    // Refused before a key is made or anything is written.
    if (agent_is_denied(*grants, request.name)) return std::unexpected(grants_error::Denied{request.name});
    CreatedGrant made = make_agent_grant(request, key_bytes, id_seed, now);
    grants->grants.push_back(made.grant);
    // The key is returned after the save has succeeded, so a caller never holds a key whose hash
    // did not reach the file.
    if (auto saved = save_agent_grants(support, *grants); !saved) return std::unexpected(std::move(saved.error()));
    return made;
}

GrantsResult<CreatedGrant> create_agent_grant(const fs::path& support, const NewGrant& request, double now) {
    SecretBytes<32> key;
    if (const int err = draw_random(key.bytes); err != 0) return std::unexpected(grants_error::Random{err});
    // Drawn apart from the key, so the id, which is stored in plain text, tells nothing about the
    // key.
    std::array<std::uint8_t, 16> seed{};
    if (const int err = draw_random(seed); err != 0) return std::unexpected(grants_error::Random{err});
    return add_agent_grant(support, request, key.bytes, uuid_text_from_bytes(seed), now);
}

// Tests the key and nothing else: whether the grant has expired or is paused is not looked at
// here.
bool agent_key_matches(const AgentGrant& grant, std::string_view key) {
    if (!grant.token_sha256) return false;
    const auto stored = decode_hex_32(*grant.token_sha256);
    // A stored hash that is not 32 bytes of hex matches no key.
    if (!stored) return false;
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> presented{};
    crypto_hash_sha256(presented.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
    // Takes the same time wherever the first difference lies, so timing does not show how much of
    // the hash agrees.
    const bool same = sodium_memcmp(presented.data(), stored->data(), presented.size()) == 0;
    sodium_memzero(presented.data(), presented.size());
    return same;
}

// --- Texts -------------------------------------------------------------------

std::optional<double> parse_rfc3339_seconds(std::string_view text) {
    const auto t = parse_time_text(text);
    if (!t) return std::nullopt;
    return seconds_from_time(*t);
}

// Expects a time within the years 0000 to 9999, as unwritable_time ensures before a save.
std::string rfc3339_text(double seconds) { return format_time_text(time_from_seconds(seconds)); }

// Base32 in lower case without padding. The byte 0xFF gives "74": its top five bits are 31, the
// character 7, and the three left over are filled with zeros to 28, the character 4.
std::string base32_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    // Bits divided by five, rounded up: 32 bytes give (256 + 4) / 5 = 52.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        // `bits` counts the low bits not yet written, at most 4 before a byte and 12 after it.
        // Older bits shift out at the top or are masked off with 31.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::string agent_sha256_hex(std::string_view text) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return encode_hex(digest);
}

std::string uuid_text_from_bytes(std::span<const std::uint8_t, 16> bytes) {
    std::array<std::uint8_t, 16> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    // Sets the version digit to 4 and, below, the variant bits to 10, as a random UUID has them: a
    // byte 0xFF becomes 0x4F here and 0xBF there.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string hex = encode_hex(b);
    // Upper case is part of the result: make_agent_grant hashes this text, so another case would
    // give another id.
    for (char& c : hex) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

}  // namespace vobi
