#pragma once
// The window's edits of agents/grants.json and the texts it gives the user
// when an agent is connected.
//
//   set_agents_pause         pause every agent until a time, or resume
//   sync_agents_memory_flag  keep the file's memory flag with the setting
//   remove_grant_by_id       revoke: drop the grants of an id (NFC)
//   grant_scope_tables       which preset a grant's scopes are
//   trimmed_or_none          an agent's name as typed, trimmed
//   mcp_config_json          the MCP client configuration of an agent
//   shell_quoted             a word safe to paste into a shell command line
//
// Every edit reads the file strictly: a grants.json that does not read is
// an error and is left as it is, never replaced by defaults that would drop
// every grant the user made.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vobi-core/agents/grants.hpp"

namespace vobi {

// Sets `paused_until` (none removes it) and saves, also when nothing
// changed; a missing file is created. The grants as saved.
GrantsResult<AgentGrants> set_agents_pause(const std::filesystem::path& support, std::optional<double> until);

// Sets the file's memory flag to `on` when the file exists and its flag
// differs; a missing file stays missing.
GrantsResult<void> sync_agents_memory_flag(const std::filesystem::path& support, bool on);

// Drops every grant whose id equals `id` once both are in NFC, keeping the
// others in order. Whether one went.
bool remove_grant_by_id(AgentGrants& grants, std::string_view id);

enum class ScopePreset : std::uint8_t { notes, notes_and_quotes, other };

// The scopes as a set (order and repeats do not matter, NFC compared):
// meetings, notes, people and commitments are `notes`; those and quotes are
// `notes_and_quotes`; anything else `other`.
ScopePreset grant_scope_tables(std::span<const std::string> scopes);

// The text without the blanks U+0009, U+0020, U+00A0, U+1680, U+2000 to
// U+200B, U+202F, U+205F and U+3000 at either end (line breaks stay), or
// none when nothing is left.
std::optional<std::string> trimmed_or_none(std::string_view text);

// {"mcpServers": {"vobi": {"args": ["mcp"], "command": program, "env":
// {"VOBI_TOKEN": key}}}} in the sorted pretty layout of the grants file,
// slashes left as they are.
std::string mcp_config_json(std::string_view program, std::string_view key);

// The text in single quotes, each single quote in it written '\'': one word
// for a POSIX shell whatever the text holds (spaces, quotes, $, `).
std::string shell_quoted(std::string_view text);

}  // namespace vobi
