#pragma once
// The settings window's Agents tab: the pane, its access log sheet and its
// connect-an-agent sheet, every text translated; and the grant changes
// behind them.
//
//   agents_pane_view       the pane from the grants and the latest reads (pure)
//   build_agents_pane      the pane of the window state; writes nothing
//   access_log_view        the log sheet from its entries (pure)
//   build_access_log       the log sheet of the window state; never fails
//   build_connect_sheet     the empty connect sheet
//   set_agents_switch      agent access on or off, memory flag in step
//   agents_changed_reply   after a grants change: "agents" to the engine, the pane
//   connect_agent          a new grant: its key, shown once, with the lines
//                          that configure the agent
//   agent_server_program   the program that serves agents
//
// The access key exists in clear only in connect_agent's answer: the grants
// file keeps its digest, and nothing here logs or writes it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <kit-words/words.hpp>
#include <nlohmann/json.hpp>
#include <vobi-core/agents/access_log.hpp>
#include <vobi-core/agents/grants.hpp>

namespace vobi::window {

struct Vobi;

nlohmann::ordered_json agents_pane_view(const kit::words::Words& words, const AgentGrants& grants,
                                        std::span<const LatestRead> reads, double now, bool hour24);
nlohmann::ordered_json build_agents_pane(const Vobi& state);

// `title_of` gives a call's display title, none for a call that does not load.
using CallTitleLookup = std::function<std::optional<std::string>(std::string_view id)>;
nlohmann::ordered_json access_log_view(const kit::words::Words& words, const AgentGrants& grants,
                                       std::span<const AccessLogEntry> entries, const CallTitleLookup& title_of,
                                       bool hour24);
nlohmann::ordered_json build_access_log(const Vobi& state);

// At most this many rows: the newest.
inline constexpr std::size_t access_log_rows = 500;

nlohmann::ordered_json build_connect_sheet(const kit::words::Words& words);

GrantsResult<AgentGrants> set_agents_switch(const std::filesystem::path& support, bool on);

std::expected<nlohmann::ordered_json, std::string> agents_changed_reply(const Vobi& state,
                                                                        const GrantsResult<AgentGrants>& change);

std::expected<nlohmann::ordered_json, std::string> connect_agent(const Vobi& state, std::string_view name,
                                                                 std::string_view preset, std::string_view since,
                                                                 std::string_view lasts);

// "vobi" beside this program, else bin/vobi below its folder, else the bare
// name (found on PATH by whoever starts it); invalid UTF-8 replaced.
std::string agent_server_program();

// The Claude Code command line that registers the agent server with `key`;
// the program path is one shell word whatever it holds.
std::string claude_code_line(std::string_view program, std::string_view key);

}  // namespace vobi::window
