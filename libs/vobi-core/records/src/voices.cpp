#include "vobi-core/records/voices.hpp"

#include <array>
#include <cmath>

#include "vobi-core/records/time_text.hpp"

namespace vobi {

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
    if (!(aa > 0.0F) || !(bb > 0.0F)) return 0.0F;
    return dot / (std::sqrt(aa) * std::sqrt(bb));
}

using json::Kind;
using json::Node;
using json::Path;

namespace {

constexpr std::array<json::FieldRule, 6> voice_fields{{
    {"label", true, false}, {"name", false, false}, {"person", false, false},
    {"suggestion", false, false}, {"why", false, false}, {"link", false, true},
}};
constexpr json::RecordShape voice_shape{"struct Voice", "struct Voice with 6 elements", voice_fields};

constexpr std::array<json::FieldRule, 5> link_fields{{
    {"kind", true, false}, {"url", true, false}, {"handle", true, false}, {"call", false, true}, {"seen", false, true},
}};
constexpr json::RecordShape link_shape{"struct Link", "struct Link with 5 elements", link_fields};

constexpr std::array<json::FieldRule, 3> guess_fields{{
    {"evidence", true, false}, {"name", false, false}, {"speaker", true, false},
}};
constexpr std::array<json::FieldRule, 3> raw_guess_fields{{
    {"evidence", true, false}, {"name", false, true}, {"speaker", true, false},
}};
constexpr json::RecordShape guess_shape{"struct NameGuess", "struct NameGuess with 3 elements", guess_fields};
constexpr json::RecordShape raw_guess_shape{"struct NameGuess", "struct NameGuess with 3 elements", raw_guess_fields};

constexpr std::array<std::string_view, 4> kind_words{"telegram", "whatsapp", "email", "web"};

json::Status set_text(std::string& out, const Node& v) {
    auto t = json::read_text(v);
    if (!t) return std::unexpected(std::move(t.error()));
    out = std::move(*t);
    return {};
}

json::Status set_optional_text(std::optional<std::string>& out, const Node& v) {
    auto t = json::read_optional<std::string>(v, json::read_text);
    if (!t) return std::unexpected(std::move(t.error()));
    out = std::move(*t);
    return {};
}

json::Read<NameGuess> read_guess_as(const Node& node, Path path, const json::RecordShape& shape) {
    NameGuess g;
    auto st = json::read_record(node, path, shape, [&](std::size_t field, const Node& v) -> json::Status {
        if (field == 0) return set_text(g.evidence, v);
        if (field == 1) return set_optional_text(g.name, v);
        return set_text(g.speaker, v);
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return g;
}

template <class T, class F>
json::Read<std::optional<std::vector<T>>> optional_list(const Node& node, F&& read) {
    return json::read_optional<std::vector<T>>(node, [&](const Node& list) { return json::read_list<T>(list, read); });
}

}  // namespace

std::string_view word_of(LinkKind kind) { return kind_words[static_cast<std::size_t>(kind)]; }

json::Read<Voice> read_voice(const Node& node, Path path) {
    Voice voice;
    auto st = json::read_record(node, path, voice_shape, [&](std::size_t field, const Node& v) -> json::Status {
        switch (field) {
            case 0: return set_text(voice.label, v);
            case 1: return set_optional_text(voice.name, v);
            case 2: return set_optional_text(voice.person, v);
            case 3: return set_optional_text(voice.suggestion, v);
            case 4: return set_optional_text(voice.why, v);
            default: return set_optional_text(voice.link, v);
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return voice;
}

json::Read<LinkKind> read_link_kind(const Node& node) {
    if (node.kind != Kind::string) return std::unexpected(json::type_error(node, "a string"));
    if (node.text == "telegram") return LinkKind::telegram;
    if (node.text == "whatsapp") return LinkKind::whatsapp;
    if (node.text == "email") return LinkKind::email;
    return LinkKind::web;
}

json::Read<Link> read_link(const Node& node, Path path) {
    Link link;
    auto st = json::read_record(node, path, link_shape, [&](std::size_t field, const Node& v) -> json::Status {
        switch (field) {
            case 0: {
                auto k = read_link_kind(v);
                if (!k) return std::unexpected(std::move(k.error()));
                link.kind = *k;
                return {};
            }
            case 1: return set_text(link.url, v);
            case 2: return set_text(link.handle, v);
            case 3: return set_optional_text(link.call, v);
            default: {
                auto seen = read_optional_epoch_seconds(v);
                if (!seen) return std::unexpected(std::move(seen.error()));
                link.seen = *seen;
                return {};
            }
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return link;
}

json::Read<NameGuess> read_name_guess(const Node& node, Path path) { return read_guess_as(node, path, guess_shape); }
json::Read<NameGuess> read_raw_name_guess(const Node& node, Path path) {
    return read_guess_as(node, path, raw_guess_shape);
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

json::Read<std::vector<NameGuess>> read_raw_name_guesses(const Node& node, Path path) {
    return json::read_list<NameGuess>(node, [&](const Node& item) { return read_raw_name_guess(item, path); });
}

nlohmann::json voice_to_value(const Voice& v) {
    nlohmann::json o = nlohmann::json::object();
    o["label"] = v.label;
    if (v.name) o["name"] = *v.name;
    if (v.person) o["person"] = *v.person;
    if (v.suggestion) o["suggestion"] = *v.suggestion;
    if (v.why) o["why"] = *v.why;
    if (v.link) o["link"] = *v.link;
    return o;
}

void write_voices_field(nlohmann::json& meeting, const std::vector<Voice>& voices) {
    nlohmann::json list = nlohmann::json::array();
    for (const Voice& v : voices) list.push_back(voice_to_value(v));
    meeting["voices"] = std::move(list);
}

nlohmann::json name_guess_to_value(const NameGuess& g) {
    nlohmann::json o = nlohmann::json::object();
    o["evidence"] = g.evidence;
    if (g.name) o["name"] = *g.name;
    o["speaker"] = g.speaker;
    return o;
}

nlohmann::json link_to_value(const Link& link) {
    nlohmann::json o = nlohmann::json::object();
    o["kind"] = word_of(link.kind);
    o["url"] = link.url;
    o["handle"] = link.handle;
    if (link.call) o["call"] = *link.call;
    if (link.seen) o["seen"] = epoch_seconds_to_json_date(*link.seen);
    return o;
}

nlohmann::ordered_json link_to_ordered_value(const Link& link) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["kind"] = word_of(link.kind);
    o["url"] = link.url;
    o["handle"] = link.handle;
    if (link.call) o["call"] = *link.call;
    if (link.seen) o["seen"] = format_time_text(time_from_seconds(*link.seen));
    return o;
}

}  // namespace vobi
