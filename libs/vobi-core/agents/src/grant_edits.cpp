/*
 * Edits the stored agent grants and prepares the texts and presets that go with them. The stored
 * changes follow one path: read the grants, change one field, save them, and pass on the error of
 * whichever step failed. Ids and scope names are compared in NFC form, so different encodings of
 * the same characters match. The other functions work on memory alone and touch no file.
 */
#include "vobi-core/agents/grant_edits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <kit-text/text.hpp>

#include "vobi-core/agents/agents_json.hpp"
#include "vobi-core/records/text_helpers.hpp"

namespace vobi {
namespace {

// Line feed and carriage return are not in the set, so trimming stops at them.
bool is_name_blank(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Sorted and without repeats, so two lists with the same names compare equal whatever their order.
std::vector<std::string> nfc_set(std::span<const std::string> names) {
    std::vector<std::string> set;
    set.reserve(names.size());
    for (const std::string& name : names) set.push_back(to_nfc(name));
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
}

const std::vector<std::string>& notes_scopes() {
    static const std::vector<std::string> set = nfc_set(std::vector<std::string>{"meetings", "notes", "people", "commitments"});
    return set;
}
const std::vector<std::string>& quotes_scopes() {
    static const std::vector<std::string> set =
        nfc_set(std::vector<std::string>{"meetings", "notes", "people", "commitments", "quotes"});
    return set;
}

AgentJsonValue text_value(std::string_view text) { return AgentJsonValue::string_value(std::string(text)); }

}  // namespace

// If reading fails, nothing is saved, so a file that cannot be understood is not overwritten. On
// success the caller gets the grants as they were saved.
GrantsResult<AgentGrants> set_agents_pause(const std::filesystem::path& support, std::optional<double> until) {
    auto grants = read_agent_grants(support);
    if (!grants) return std::unexpected(std::move(grants.error()));
    grants->paused_until = until;
    if (auto saved = save_agent_grants(support, *grants); !saved) return std::unexpected(std::move(saved.error()));
    return std::move(*grants);
}

GrantsResult<void> sync_agents_memory_flag(const std::filesystem::path& support, bool on) {
    struct stat st {};
    // With no grants file there is nothing to update. This counts as success and creates no file.
    if (::stat(grants_path(support).c_str(), &st) != 0) return {};
    // A file that does not read shows as the defaults (memory on): turning
    // memory on asks nothing of it; turning it off fails below, unwritten.
    if (load_agent_grants(support).memory == on) return {};
    auto grants = read_agent_grants(support);
    if (!grants) return std::unexpected(std::move(grants.error()));
    grants->memory = on;
    return save_agent_grants(support, *grants);
}

// Changes only the object passed in, so the caller has to save it. Every grant whose id matches
// goes, and false means that none did.
bool remove_grant_by_id(AgentGrants& grants, std::string_view id) {
    const std::string wanted = to_nfc(id);
    const auto removed = std::erase_if(grants.grants, [&](const AgentGrant& g) { return to_nfc(g.id) == wanted; });
    return removed > 0;
}

ScopePreset grant_scope_tables(std::span<const std::string> scopes) {
    // The sets must match exactly. Meetings and notes alone give other, and so does a full preset
    // with one scope more.
    const std::vector<std::string> set = nfc_set(scopes);
    if (set == notes_scopes()) return ScopePreset::notes;
    if (set == quotes_scopes()) return ScopePreset::notes_and_quotes;
    return ScopePreset::other;
}

std::optional<std::string> trimmed_or_none(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const kit::text::Decoded d = kit::text::decode_at(text, begin);
        if (!is_name_blank(d.code_point)) break;
        begin += d.length;
    }
    // Backwards: find where the last character that is no blank ends.
    std::size_t last_end = begin;
    // UTF-8 characters differ in length, so the end is found by walking forwards. For " a b "
    // begin is 1 and last_end stops at 4, behind the b, which leaves "a b" with its inner space.
    for (std::size_t at = begin; at < end;) {
        const kit::text::Decoded d = kit::text::decode_at(text, at);
        at += d.length;
        if (!is_name_blank(d.code_point)) last_end = at;
    }
    end = last_end;
    // Empty or all-blank text ends here, since begin has then reached the end.
    if (begin >= end) return std::nullopt;
    return std::string(text.substr(begin, end - begin));
}

std::string mcp_config_json(std::string_view program, std::string_view key) {
    const AgentJsonValue env = agents_json_object({{"VOBI_TOKEN", text_value(key)}});
    const AgentJsonValue server = agents_json_object({
        {"args", AgentJsonValue::array_value({text_value("mcp")})},
        {"command", text_value(program)},
        {"env", env},
    });
    const AgentJsonValue config =
        agents_json_object({{"mcpServers", agents_json_object({{"vobi", server}})}});
    std::string out;
    // Slashes stay unescaped, so a program path appears in the text as it is normally written.
    agents_json_write(config, 0, out, AgentJsonLayout{.escape_slash = false});
    return out;
}

// Nothing is special to a POSIX shell inside single quotes except the quote itself. It is written
// by closing the quotes, adding an escaped quote and opening them again, so it's becomes
// 'it'\''s'. Empty text gives '', which still counts as an argument.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace vobi
