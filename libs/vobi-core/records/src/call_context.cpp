#include "vobi-core/records/call_context.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include <kit-text/text.hpp>

#include "vobi-core/records/json_record.hpp"

namespace vobi {

using json::Kind;
using json::Node;
using json::Path;

namespace {

constexpr std::array<json::FieldRule, 7> context_fields{{
    {"adapter", true, false},  {"title", false, false},   {"participants", true, false},
    {"speaking", true, false}, {"captions", true, false}, {"openChat", false, false},
    {"links", false, false},
}};
constexpr json::RecordShape context_shape{"struct CallContext", "", context_fields};

constexpr std::array<json::FieldRule, 2> participant_fields{{{"name", true, false}, {"isMe", true, false}}};
constexpr json::RecordShape participant_shape{"struct CallParticipant", "", participant_fields};

constexpr std::array<json::FieldRule, 3> speaking_fields{
    {{"name", true, false}, {"start", true, false}, {"end", true, false}}};
constexpr json::RecordShape speaking_shape{"struct Speaking", "", speaking_fields};

constexpr std::array<json::FieldRule, 3> caption_fields{
    {{"name", true, false}, {"text", true, false}, {"at", true, false}}};
constexpr json::RecordShape caption_shape{"struct TimedCaption", "", caption_fields};

// The file holds objects only; the array form other records accept is not
// part of this format.
json::Status record(const Node& node, const json::RecordShape& shape, const json::FieldReader& read) {
    if (node.kind != Kind::object) return std::unexpected(json::type_error(node, shape.name));
    return json::read_record(node, Path::text, shape, read);
}

template <class T>
json::Status set(T& out, json::Read<T> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
}

json::Status set_optional_text(std::optional<std::string>& out, const Node& v) {
    return set(out, json::read_optional<std::string>(v, json::read_text));
}

json::Read<CallParticipant> read_participant(const Node& node) {
    CallParticipant p;
    auto st = record(node, participant_shape, [&](std::size_t field, const Node& v) -> json::Status {
        if (field == 0) return set(p.name, json::read_text(v));
        return set(p.is_me, json::read_bool(v));
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return p;
}

json::Read<Speaking> read_speaking(const Node& node) {
    Speaking s;
    auto st = record(node, speaking_shape, [&](std::size_t field, const Node& v) -> json::Status {
        if (field == 0) return set(s.name, json::read_text(v));
        if (field == 1) return set(s.start, json::read_f64(v));
        return set(s.end, json::read_f64(v));
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return s;
}

json::Read<TimedCaption> read_caption(const Node& node) {
    TimedCaption c;
    auto st = record(node, caption_shape, [&](std::size_t field, const Node& v) -> json::Status {
        if (field == 0) return set(c.name, json::read_text(v));
        if (field == 1) return set(c.text, json::read_text(v));
        return set(c.at, json::read_f64(v));
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return c;
}

// An object of strings; a name given twice keeps its last text.
json::Read<std::optional<std::map<std::string, std::string>>> read_links(const Node& node) {
    if (node.kind == Kind::null) return std::optional<std::map<std::string, std::string>>{};
    if (node.kind != Kind::object) return std::unexpected(json::type_error(node, "a map"));
    std::map<std::string, std::string> links;
    for (const json::Member& m : node.members) {
        auto text = json::read_text(m.value);
        if (!text) return std::unexpected(std::move(text.error()));
        links.insert_or_assign(m.key, std::move(*text));
    }
    return std::optional{std::move(links)};
}

json::Read<CallContext> read_context_node(const Node& node) {
    CallContext c;
    auto st = record(node, context_shape, [&](std::size_t field, const Node& v) -> json::Status {
        switch (field) {
            case 0: return set(c.adapter, json::read_text(v));
            case 1: return set_optional_text(c.title, v);
            case 2: return set(c.participants, json::read_list<CallParticipant>(v, read_participant));
            case 3: return set(c.speaking, json::read_list<Speaking>(v, read_speaking));
            case 4: return set(c.captions, json::read_list<TimedCaption>(v, read_caption));
            case 5: return set_optional_text(c.open_chat, v);
            default: return set(c.links, read_links(v));
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return c;
}

}  // namespace

std::optional<CallContext> parse_call_context(std::string_view text) {
    if (!kit::text::valid_utf8(text)) return std::nullopt;
    auto node = json::parse_node(text);
    if (!node) return std::nullopt;
    auto context = read_context_node(*node);
    if (!context) return std::nullopt;
    return std::move(*context);
}

std::optional<CallContext> read_call_context(const std::filesystem::path& meeting_folder) {
    const std::filesystem::path path = meeting_folder / call_context_file_name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return parse_call_context(text);
}

bool is_openable_link(std::string_view link) {
    constexpr std::array<std::string_view, 6> schemes{"mailto:", "https:", "tg:", "whatsapp:", "signal:", "sgnl:"};
    for (const std::string_view scheme : schemes) {
        if (link.size() <= scheme.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < scheme.size(); ++k) {
            char c = link[k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != scheme[k]) { same = false; break; }
        }
        if (same) return true;
    }
    return false;
}

}  // namespace vobi
