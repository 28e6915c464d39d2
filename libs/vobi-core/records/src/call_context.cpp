/*
 * Turns the JSON text of one call's context into a `CallContext`, or into nothing. Reading from a
 * meeting folder adds a size-limited file read in front; then come the UTF-8 check, the JSON parse
 * and the field tables, in that order. A failure at each step ends as an empty result, so a caller
 * cannot tell a missing file from a malformed one. The link check stands apart and looks at a
 * link's scheme.
 */
#include "vobi-core/records/call_context.hpp"

#include <array>

#include <kit-text/text.hpp>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_table.hpp"

namespace vobi {

using json::Kind;
using json::Node;
using json::Path;

namespace {

// The file holds objects only; the array form other records accept is not
// part of this format.
template <const auto& Table>
struct AsObject {
    // The kind is tested before the table is applied, because `read_table` alone would let the
    // array form through.
    static auto read(const Node& v, Path path) -> decltype(json::read_table(v, path, Table)) {
        if (v.kind != Kind::object) return std::unexpected(json::type_error(v, Table.name));
        return json::read_table(v, path, Table);
    }
};

using json::AsF64;
using json::AsListOf;
using json::AsText;
using json::field;
using json::optional;
using json::required;

// clang-format off
constexpr auto participant_table = json::table<CallParticipant>("struct CallParticipant", {
    field<&CallParticipant::name, AsText>("name", required),
    field<&CallParticipant::is_me, json::AsBool>("isMe", required),
});

constexpr auto speaking_table = json::table<Speaking>("struct Speaking", {
    field<&Speaking::name, AsText>("name", required),
    field<&Speaking::start, AsF64>("start", required),
    field<&Speaking::end, AsF64>("end", required),
});

constexpr auto caption_table = json::table<TimedCaption>("struct TimedCaption", {
    field<&TimedCaption::name, AsText>("name", required),
    field<&TimedCaption::text, AsText>("text", required),
    field<&TimedCaption::at, AsF64>("at", required),
});

// The three lists must be present even when a call has nothing to put in them, while title, open
// chat and links may be left out. List elements go through the same object-only wrapper as the
// whole context.
constexpr auto context_table = json::table<CallContext>("struct CallContext", {
    field<&CallContext::adapter, AsText>("adapter", required),
    field<&CallContext::title, AsText>("title", optional),
    field<&CallContext::participants, AsListOf<AsObject<participant_table>>>("participants", required),
    field<&CallContext::speaking, AsListOf<AsObject<speaking_table>>>("speaking", required),
    field<&CallContext::captions, AsListOf<AsObject<caption_table>>>("captions", required),
    field<&CallContext::open_chat, AsText>("openChat", optional),
    field<&CallContext::links, json::AsMapOf<AsText>>("links", optional),  // a name given twice keeps its last text
});
// clang-format on

}  // namespace

std::optional<CallContext> parse_call_context(std::string_view text) {
    if (!kit::text::valid_utf8(text)) return std::nullopt;
    auto node = json::parse_node(text);
    if (!node) return std::nullopt;
    auto context = AsObject<context_table>::read(*node, Path::text);
    if (!context) return std::nullopt;
    // `*context` is an lvalue, so without the move the strings and lists would be copied into the
    // result.
    return std::move(*context);
}

std::optional<CallContext> read_call_context(const std::filesystem::path& meeting_folder) {
    const std::filesystem::path path = meeting_folder / call_context_file_name;
    // Participants, speaking turns and captions of one call: far below this.
    constexpr std::size_t max_context_file_bytes = std::size_t{16} * 1024 * 1024;
    const auto text = read_whole_file(path, max_context_file_bytes);
    if (!text) return std::nullopt;
    return parse_call_context(*text);
}

// Compares the scheme without regard to ASCII case and wants at least one byte after it: "HTTPS:x"
// passes, "https:" alone does not, and "http:" links fail because their sixth byte is not the "s:"
// ending. What follows the scheme is not parsed.
bool is_openable_link(std::string_view link) {
    constexpr std::array<std::string_view, 6> schemes{"mailto:", "https:", "tg:", "whatsapp:", "signal:", "sgnl:"};
    for (const std::string_view scheme : schemes) {
        if (link.size() <= scheme.size()) continue;
        if (kit::text::ascii_iequal(link.substr(0, scheme.size()), scheme)) return true;
    }
    return false;
}

}  // namespace vobi
