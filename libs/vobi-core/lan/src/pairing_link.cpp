/*
 * Writes a pairing offer as a link, reads such a link back, and turns a device's name into a host
 * that fits in one. pairing_link puts five fields after pairing_address as a query, and
 * parse_pairing_link takes either that address or app_form, splits the rest into pairs and returns
 * an offer only if all five fields pass their checks. Neither side escapes or unescapes anything,
 * so values have to be free of "&" to survive the trip.
 */
#include "vobi-core/lan/pairing_link.hpp"

#include <charconv>
#include <cstdint>
#include <map>

#include "vobi-core/lan/lan_constants.hpp"
#include "vobi-core/records/hex_text.hpp"

namespace vobi::lan {

namespace {

constexpr std::string_view app_form = "vobi://pair?";
constexpr std::size_t max_host_length = 253;

// Plain ASCII ranges keep the answer independent of the locale. The colon is the one difference
// between the two callers: is_valid_host lets it through, so an IPv6 address passes, while
// pairing_host drops it.
bool is_host_char(char c, bool colon_allowed) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           (colon_allowed && c == ':');
}

bool is_valid_host(std::string_view host) {
    if (host.empty() || host.size() > max_host_length) return false;
    for (const char c : host) {
        if (!is_host_char(c, true)) return false;
    }
    return true;
}

// An optional "+", then decimal digits only, within `limit`.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t limit) {
    // from_chars takes no plus sign, so one is removed first: "+80" reads as 80, but "++80" still
    // fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so the end pointer must be checked
    // too: "80x" would otherwise read as 80. A number too big for 64 bits comes back as an error
    // in ec.
    if (ec != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
    return value;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> read_hex(std::string_view text) {
    const auto bytes = decode_hex(text);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace

std::string pairing_link(const PairingOffer& offer) {
    std::string out(pairing_address);
    out += "v=" + std::to_string(offer.version);
    out += "&k=" + encode_hex(offer.key);
    out += "&s=" + encode_hex(offer.id);
    out += "&h=" + offer.host;
    out += "&p=" + std::to_string(offer.port);
    return out;
}

std::optional<PairingOffer> parse_pairing_link(std::string_view text) {
    std::string_view query;
    if (text.starts_with(pairing_address)) {
        query = text.substr(pairing_address.size());
    } else if (text.starts_with(app_form)) {
        query = text.substr(app_form.size());
    } else {
        return std::nullopt;
    }
    std::map<std::string, std::string, std::less<>> pairs;
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        // A piece without "=" fails the whole link, which also rules out an empty query and a
        // trailing "&".
        if (eq == std::string_view::npos) return std::nullopt;
        // A repeated name keeps its last value, so "p=1&p=2" leaves "2". Names not looked up below
        // are ignored.
        pairs[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    const auto field = [&](std::string_view key) -> const std::string* {
        const auto it = pairs.find(key);
        return it == pairs.end() ? nullptr : &it->second;
    };
    const std::string* host = field("h");
    if (!host) return std::nullopt;
    const bool host_ok = is_valid_host(*host);
    const std::string* version = field("v");
    // An empty optional also differs from 1, so unreadable text and any other version are turned
    // away by the same test.
    if (!version || read_unsigned(*version, UINT32_MAX) != 1U) return std::nullopt;
    const std::string* key_text = field("k");
    const auto key = key_text ? read_hex<32>(*key_text) : std::nullopt;
    if (!key) return std::nullopt;
    const std::string* id_text = field("s");
    const auto id = id_text ? read_hex<16>(*id_text) : std::nullopt;
    if (!id || !host_ok) return std::nullopt;
    const std::string* port_text = field("p");
    // The limit makes the narrowing cast to 16 bits below lossless.
    const auto port = port_text ? read_unsigned(*port_text, 65535) : std::nullopt;
    if (!port) return std::nullopt;
    return PairingOffer{.host = *host, .key = *key, .id = *id, .version = 1, .port = static_cast<std::uint16_t>(*port)};
}

std::string pairing_host(std::string_view host_name) {
    std::string out;
    for (const char c : host_name) {
        // Characters that don't fit are dropped, not replaced: "My Mac!" becomes "MyMac", and
        // having no dot it then gets local_domain_suffix.
        if (is_host_char(c, false)) out += c;
    }
    if (out.empty()) return std::string(fallback_pairing_host);
    if (out.find('.') == std::string::npos) out += local_domain_suffix;
    return out;
}

}  // namespace vobi::lan
