/*
 * Turns voices, links and name guesses from JSON nodes into records and back, and compares two
 * voice prints. Each record has a constexpr table tying its members to keys, and the writers use
 * the same table as the plain readers, so a changed key changes both directions. Name guesses have
 * a second table, used only for reading raw ones. The list readers add a null-or-list layer around
 * the item readers, except for raw guesses, where the list itself must be there.
 */
#include "vobi-core/records/voices.hpp"

#include <array>
#include <cmath>

#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/time_text.hpp"

namespace vobi {

// Cosine similarity: the dot product divided by both lengths, all summed in one pass. For {3, 4}
// and {4, 3} that is 24 / (5 * 5) = 0.96. Prints of different sizes, or empty ones, give 0, which
// a caller cannot tell from prints at right angles.
float print_similarity(const VoicePrint& a, const VoicePrint& b) {
    if (a.size() != b.size() || a.empty()) return 0.0F;
    float dot = 0.0F;
    float aa = 0.0F;
    float bb = 0.0F;
    for (std::size_t k = 0; k < a.size(); ++k) {
        dot += a[k] * b[k];
        aa += a[k] * a[k];
        bb += b[k] * b[k];
    }
    // Written as a negation so that a NaN sum, which compares false with everything, also ends
    // here; a print of zeros would otherwise divide by zero.
    if (!(aa > 0.0F) || !(bb > 0.0F)) return 0.0F;
    return dot / (std::sqrt(aa) * std::sqrt(bb));
}

using json::Kind;
using json::Node;
using json::Path;

namespace {

// Indexed by the number of a LinkKind in word_of, so the order has to follow the enumerators.
// read_link_kind spells the same words again, and a new kind needs both places.
constexpr std::array<std::string_view, 4> kind_words{"telegram", "whatsapp", "email", "web"};

struct AsLinkKind {
    static json::Read<LinkKind> read(const Node& v, Path) { return read_link_kind(v); }
    static std::string_view write(LinkKind kind) { return word_of(kind); }
};

// A sighting time: null or a text that is not a date reads as none.
struct AsSeen {
    static json::Read<std::optional<double>> read(const Node& v, Path) { return read_optional_epoch_seconds(v); }
    // Without a time the key is left out. The write below dereferences without a check, so it may
    // only be given a time that this function did not skip.
    static bool skip(const std::optional<double>& seen) { return !seen; }
    static nlohmann::json write(const std::optional<double>& seen) { return epoch_seconds_to_json_date(*seen); }
};

using json::AsText;
using json::field;
using json::may_end;
using json::optional;
using json::required;

// clang-format off
constexpr auto voice_table = json::table<Voice>("struct Voice", {
    field<&Voice::label, AsText>("label", required),
    field<&Voice::name, AsText>("name", optional),
    field<&Voice::person, AsText>("person", optional),
    field<&Voice::suggestion, AsText>("suggestion", optional),
    field<&Voice::why, AsText>("why", optional),
    field<&Voice::link, AsText>("link", optional | may_end),
});
// clang-format on

// Written in this order as text order (`link_to_ordered_value`).
// clang-format off
constexpr auto link_table = json::table<Link>("struct Link", {
    field<&Link::kind, AsLinkKind>("kind", required),
    field<&Link::url, AsText>("url", required),
    field<&Link::handle, AsText>("handle", required),
    field<&Link::call, AsText>("call", optional | may_end),
    field<&Link::seen, AsSeen>("seen", optional | may_end),
});

// Serves stored guesses in both directions. It differs from the raw table only in that the name is
// not marked may_end.
constexpr auto guess_table = json::table<NameGuess>("struct NameGuess", {
    field<&NameGuess::evidence, AsText>("evidence", required),
    field<&NameGuess::name, AsText>("name", optional),
    field<&NameGuess::speaker, AsText>("speaker", required),
});
// clang-format on
// The notes model's answer may end its array before the name.
// clang-format off
constexpr auto raw_guess_table = json::table<NameGuess>("struct NameGuess", {
    field<&NameGuess::evidence, AsText>("evidence", required),
    field<&NameGuess::name, AsText>("name", optional | may_end),
    field<&NameGuess::speaker, AsText>("speaker", required),
});
// clang-format on

template <class T, class F>
json::Read<std::optional<std::vector<T>>> optional_list(const Node& node, F&& read) {
    // The item reader is captured by reference, which holds because the whole list is read before
    // this returns.
    return json::read_optional<std::vector<T>>(node, [&](const Node& list) { return json::read_list<T>(list, read); });
}

}  // namespace

// The index is not checked, so the kind must have a word in the table. The view points at static
// text and stays valid.
std::string_view word_of(LinkKind kind) { return kind_words[static_cast<std::size_t>(kind)]; }

json::Read<Voice> read_voice(const Node& node, Path path) { return json::read_table(node, path, voice_table); }

// Only a node that is not a string fails. An unknown word, or a known one in other letter case
// such as "Email", becomes web and is later written back as "web".
json::Read<LinkKind> read_link_kind(const Node& node) {
    if (node.kind != Kind::string) return std::unexpected(json::type_error(node, "a string"));
    if (node.text == "telegram") return LinkKind::telegram;
    if (node.text == "whatsapp") return LinkKind::whatsapp;
    if (node.text == "email") return LinkKind::email;
    return LinkKind::web;
}

json::Read<Link> read_link(const Node& node, Path path) { return json::read_table(node, path, link_table); }

json::Read<NameGuess> read_name_guess(const Node& node, Path path) { return json::read_table(node, path, guess_table); }
json::Read<NameGuess> read_raw_name_guess(const Node& node, Path path) {
    return json::read_table(node, path, raw_guess_table);
}

json::Read<std::optional<std::vector<Voice>>> read_voices(const Node& node, Path path) {
    return optional_list<Voice>(node, [&](const Node& item) { return read_voice(item, path); });
}

json::Read<std::optional<std::vector<Link>>> read_links(const Node& node, Path path) {
    return optional_list<Link>(node, [&](const Node& item) { return read_link(item, path); });
}

json::Read<std::optional<std::vector<NameGuess>>> read_name_guesses(const Node& node, Path path) {
    return optional_list<NameGuess>(node, [&](const Node& item) { return read_name_guess(item, path); });
}

// Not wrapped in optional_list, so the result has no "none" case as read_name_guesses has.
json::Read<std::vector<NameGuess>> read_raw_name_guesses(const Node& node, Path path) {
    return json::read_list<NameGuess>(node, [&](const Node& item) { return read_raw_name_guess(item, path); });
}

nlohmann::json voice_to_value(const Voice& v) { return json::write_table(v, voice_table); }
nlohmann::json name_guess_to_value(const NameGuess& g) { return json::write_table(g, guess_table); }
nlohmann::json link_to_value(const Link& link) { return json::write_table(link, link_table); }
// The plain JSON type sorts keys by name (call, handle, kind, seen, url); the ordered one keeps
// the table's order: kind, url, handle, call, seen.
nlohmann::ordered_json link_to_ordered_value(const Link& link) {
    return json::write_table<nlohmann::ordered_json>(link, link_table);
}

}  // namespace vobi
