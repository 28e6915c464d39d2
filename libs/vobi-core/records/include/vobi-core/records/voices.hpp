#pragma once
// Small records inside larger documents: a meeting's speaker `Voice`, a
// person's contact `Link` (people.json and the sync rows), the notes
// model's `NameGuess`, and the voice print that identifies a speaker.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vobi-core/records/json_record.hpp"

namespace vobi {

// A speaker embedding; people memory keeps several per person.
using VoicePrint = std::vector<float>;
// Label -> the voice print of that speaker.
using LabelPrints = std::map<std::string, VoicePrint>;

// Cosine of two prints in 32-bit floats, sums accumulated in index order; 0
// for different or zero lengths and for a norm that is not positive.
float print_similarity(const VoicePrint& a, const VoicePrint& b);

struct Voice {
    std::string label{};
    std::optional<std::string> name{};
    std::optional<std::string> person{};
    std::optional<std::string> suggestion{};
    std::optional<std::string> why{};
    std::optional<std::string> link{};
    bool operator==(const Voice&) const = default;
};

enum class LinkKind : std::uint8_t { telegram, whatsapp, email, web };
std::string_view word_of(LinkKind kind);

struct Link {
    LinkKind kind = LinkKind::web;
    std::string url{};
    std::string handle{};
    std::optional<std::string> call{};
    std::optional<double> seen{};  // seconds since 1970, stored as a time-stamp text
    bool operator==(const Link&) const = default;
};

struct NameGuess {
    std::string evidence{};
    std::optional<std::string> name{};
    std::string speaker{};
    bool operator==(const NameGuess&) const = default;
};

json::Read<Voice> read_voice(const json::Node& node, json::Path path);
json::Read<Link> read_link(const json::Node& node, json::Path path);
// Any string is a kind: unknown words read as web.
json::Read<LinkKind> read_link_kind(const json::Node& node);
json::Read<NameGuess> read_name_guess(const json::Node& node, json::Path path);
// The raw answer's guesses: the array may end before `name`.
json::Read<NameGuess> read_raw_name_guess(const json::Node& node, json::Path path);

// Optional lists: null gives none.
json::Read<std::optional<std::vector<Voice>>> read_voices(const json::Node& node, json::Path path);
json::Read<std::optional<std::vector<Link>>> read_links(const json::Node& node, json::Path path);
json::Read<std::optional<std::vector<NameGuess>>> read_name_guesses(const json::Node& node, json::Path path);
// The raw answer's `names`: null is an error.
json::Read<std::vector<NameGuess>> read_raw_name_guesses(const json::Node& node, json::Path path);

nlohmann::json voice_to_value(const Voice& voice);
nlohmann::json name_guess_to_value(const NameGuess& guess);
// Into a JSON value (keys in byte order).
nlohmann::json link_to_value(const Link& link);
// Straight to text order: kind, url, handle, call, seen.
nlohmann::ordered_json link_to_ordered_value(const Link& link);

}  // namespace vobi
