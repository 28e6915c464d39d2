/*
 * Builds the JSON that the Agents tab, its access log and its connect sheet show, and makes the
 * changes to the grants behind them. The view builders work only from the grants, log entries and
 * clock values passed in, while their build counterparts load those from the support folder first.
 * A change is saved first; only after it succeeds does the "agents" control command go out and a
 * reply get built. The choice ids that the connect sheet offers are the same strings that
 * connect_agent compares against, so both must change together.
 */
#include "vobi-window/agents_pane.hpp"

#include <cmath>
#include <map>

#include <kit-text/numbers.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/agents/grant_edits.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/text_helpers.hpp>

#include "vobi-window/calls_list.hpp"
#include "vobi-window/devices_pane.hpp"
#include "vobi-window/engine_bridge.hpp"
#include "vobi-window/program_files.hpp"
#include "vobi-window/pause_times.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/view_records.hpp"

namespace vobi::window {
namespace {

using kit::words::translate;
using nlohmann::ordered_json;

constexpr std::string_view switch_explain =
    "Agents on this Mac, like Claude, read your calls through Vobi: only what you allow each one, and never change "
    "them.";
constexpr std::string_view footer_text =
    "Agents you connect usually send what they read to their model's company. Vobi sends nothing itself. Programs "
    "on this Mac that run as you can read Vobi's folder; a grant only controls what they get through Vobi.";

// Seconds of the grant line's "last read" steps.
constexpr double minute = 60;
constexpr double hour = 3600;
constexpr double day = 86400;
// 6 × 86400. Below this age a weekday name alone is unambiguous, since the same weekday comes
// round again only after seven days.
constexpr double six_days = 518400;

// The 90 and 30 days of the connect sheet's choices.
constexpr double days90 = 7776000;
// 30 × 86400 seconds, as the constant above is 90 × 86400.
constexpr double days30 = 2592000;

// What a grant lets its agent read, as one text. The two presets get a translated name; any other
// mix of scopes is listed by its raw scope names, untranslated.
ordered_json reads_chunk(const kit::words::Words& words, std::span<const std::string> scopes) {
    switch (grant_scope_tables(scopes)) {
        case ScopePreset::notes:
            return text_chunk(translate(words, "Notes"));
        case ScopePreset::notes_and_quotes:
            return text_chunk(translate(words, "Notes and quotes"));
        case ScopePreset::other:
            break;
    }
    // Works on a copy because the span is read-only. Sorting must come before unique, which drops
    // only neighbouring duplicates: b, a, b becomes "a, b".
    std::vector<std::string> set(scopes.begin(), scopes.end());
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    std::string joined;
    for (const std::string& scope : set) {
        if (!joined.empty()) joined += ", ";
        joined += scope;
    }
    return text_chunk(std::move(joined));
}

// Picks the wording by the age of the read: "now" under a minute, then minutes, then hours, and
// from one day on a date chunk that the page formats itself.
ordered_json last_read_chunk(const kit::words::Words& words, std::optional<double> read, double now) {
    if (!read) return text_chunk(translate(words, "Not read yet"));
    // Negative when the read lies after `now`, for instance once the clock was set back; the next
    // test then words it as "now".
    const double e = now - *read;
    if (e < minute) return text_chunk(translate(words, "Last read %@", translate(words, "now")));
    // From 60 to 3599 seconds the age is counted in minutes: 150 seconds is passed on as 150 / 60
    // = 2.5 for conversion to a whole number.
    if (e < hour) {
        return text_chunk(translate(
            words, "Last read %@", format_duration_unit(words.language, kit::text::saturating_u64(e / minute), false)));
    }
    if (e < day) {
        return text_chunk(translate(words, "Last read %@",
                                    format_duration_unit(words.language, kit::text::saturating_u64(e / hour), true)));
    }
    // A read three days old (259200 seconds) is given the weekday style, one ten days old (864000)
    // the day and month.
    return day_chunk(words, "Last read %@", *read, e < six_days ? "EEE" : "d MMM");
}

// Gives the time of the first entry for the grant, so it relies on `reads` holding the one wanted
// ahead of any other for the same id. Both ids are brought to NFC first, so that the same text
// composed differently still matches. None when the agent has read nothing.
std::optional<double> latest_read_of(std::span<const LatestRead> reads, std::string_view grant_id) {
    const std::string id = to_nfc(grant_id);
    for (const LatestRead& read : reads) {
        if (to_nfc(read.grant) == id) return read.t;
    }
    return std::nullopt;
}

}  // namespace

// Each grant becomes a row whose "line" is an array of chunks in a fixed order: what it reads,
// from when, until when, last read. A missing `since` or `expires` is shown as no limit on that
// side.
ordered_json agents_pane_view(const kit::words::Words& words, const AgentGrants& grants,
                              std::span<const LatestRead> reads, double now, bool hour24) {
    ordered_json rows = ordered_json::array();
    for (const AgentGrant& grant : grants.grants) {
        ordered_json line = ordered_json::array();
        line.push_back(reads_chunk(words, grant.scopes));
        line.push_back(grant.since ? day_chunk(words, "Since %@", *grant.since, "yMMMd")
                                   : text_chunk(translate(words, "All calls")));
        line.push_back(grant.expires ? day_chunk(words, "Until %@", *grant.expires, "yMMMd")
                                     : text_chunk(translate(words, "Until revoked")));
        line.push_back(last_read_chunk(words, latest_read_of(reads, grant.id), now));
        ordered_json row;
        row["id"] = grant.id;
        row["name"] = grant.client.name;
        row["line"] = std::move(line);
        row["revoke"] = translate(words, "Revoke");
        row["confirm"] = translate(words, "Revoke %@?", grant.client.name);
        rows.push_back(std::move(row));
    }
    ordered_json pane;
    pane["lang"] = words.language;
    pane["title"] = translate(words, "Agents");
    pane["switch_title"] = translate(words, "Let agents read your calls");
    pane["switch_explain"] = translate(words, switch_explain);
    pane["on"] = grants.on;
    // Shown only while the switch is on and the grants record memory as off; with the switch off
    // the page gets null and no warning.
    pane["memory_off"] = grants.on && !grants.memory
                             ? ordered_json(translate(words, "Memory is off: agents get nothing until it is on."))
                             : ordered_json(nullptr);
    pane["pause_title"] = translate(words, "Pause");
    pane["pause"] = pause_menu(words, grants.paused_until, now, hour24);
    pane["empty"] =
        grants.grants.empty() ? ordered_json(translate(words, "No agent connected yet.")) : ordered_json(nullptr);
    pane["grants"] = std::move(rows);
    pane["connect"] = translate(words, "Connect an Agent…");
    pane["log"] = translate(words, "Access Log…");
    pane["footer"] = translate(words, footer_text);
    pane["confirm_message"] =
        translate(words, "It can't read your calls any more. To connect it again, it needs a new key.");
    pane["revoke"] = translate(words, "Revoke");
    pane["cancel"] = translate(words, "Cancel");
    pane["hour12"] = !hour24;
    return pane;
}

// Loads everything afresh on each call, so a pane built after a change shows what was saved.
ordered_json build_agents_pane(const Vobi& state) {
    const std::vector<AccessLogEntry> log = agents_read_access_log(state.support);
    const std::vector<LatestRead> reads = group_access_log(log);
    return agents_pane_view(state.words, load_agent_grants(state.support), reads, wall_now(state), state.hour24);
}

// Shows the entries from the front of the span, in the order given, up to the row limit. The names
// are kept as pointers into `grants`, which outlives the list.
ordered_json access_log_view(const kit::words::Words& words, const AgentGrants& grants,
                             std::span<const AccessLogEntry> entries, const CallTitleLookup& title_of, bool hour24) {
    std::vector<std::pair<std::string, const std::string*>> agents;  // NFC id, name
    agents.reserve(grants.grants.size());
    for (const AgentGrant& grant : grants.grants) agents.emplace_back(to_nfc(grant.id), &grant.client.name);
    ordered_json rows = ordered_json::array();
    // Capped at the number of entries, because taking more from a span than it holds is undefined
    // behaviour.
    const std::size_t shown = std::min(entries.size(), access_log_rows);
    for (const AccessLogEntry& entry : entries.first(shown)) {
        const std::string id = to_nfc(entry.grant);
        // Stays in place when no current grant has the entry's id, so reads by an agent since
        // removed remain listed.
        std::string who = translate(words, "a revoked agent");
        for (const auto& [agent, name] : agents) {
            if (agent == id) {
                who = *name;
                break;
            }
        }
        ordered_json refused = nullptr;
        if (!entry.ok) {
            // An entry without a code is looked up as "?". When the lookup finds no reason, the
            // row says "Refused" alone instead of showing a raw code.
            const auto reason = agent_error_from_code(entry.code.value_or("?"));
            refused =
                reason ? translate(words, "Refused (%@)", translate(words, *reason)) : translate(words, "Refused");
        }
        std::string calls;
        for (const std::string& meeting : entry.meetings) {
            if (!calls.empty()) calls += ", ";
            // A call whose title cannot be found still takes its place in the list, so the number
            // of calls read stays right.
            calls += title_of(meeting).value_or(translate(words, "a deleted call"));
        }
        ordered_json row;
        row["who"] = std::move(who);
        row["tool"] = entry.tool;
        row["at"] = std::isfinite(entry.t) ? ordered_json(entry.t) : ordered_json(nullptr);
        row["refused"] = std::move(refused);
        row["calls"] = std::move(calls);
        rows.push_back(std::move(row));
    }
    ordered_json view;
    view["lang"] = words.language;
    view["title"] = translate(words, "Access Log");
    view["empty"] = rows.empty() ? ordered_json(translate(words, "Nothing read yet.")) : ordered_json(nullptr);
    view["rows"] = std::move(rows);
    view["done"] = translate(words, "Done");
    view["hour12"] = !hour24;
    return view;
}

ordered_json build_access_log(const Vobi& state) {
    const std::vector<AccessLogEntry> entries = agents_read_access_log(state.support);
    // One load per call named, however often the log names it.
    std::map<std::string, std::optional<std::string>, std::less<>> titles;
    const double now = wall_now(state);
    const CallTitleLookup title_of = [&](std::string_view id) -> std::optional<std::string> {
        // Tests whether the id was looked up, not whether it has a title: a call that did not load
        // is kept as none and is not tried again for this log. The map's transparent comparison
        // lets the string_view be searched without making a string.
        if (const auto found = titles.find(id); found != titles.end()) return found->second;
        std::optional<std::string> title;
        if (const auto summary = load_meeting_summary(state.support, id)) {
            title = call_header(summary->meeting, state.words, now).title;
        }
        return titles.emplace(std::string(id), std::move(title)).first->second;
    };
    return access_log_view(state.words, load_agent_grants(state.support), entries, title_of, state.hour24);
}

// Texts and choices of the connect sheet. "days90" is an id in two menus with separate meanings:
// how far back calls are readable, and how long the grant lasts.
ordered_json build_connect_sheet(const kit::words::Words& words) {
    ordered_json sheet;
    sheet["title"] = translate(words, "Connect an Agent");
    sheet["name"] = translate(words, "Name");
    sheet["prompt"] = translate(words, "Its name, like Claude");
    sheet["reads"] = translate(words, "What it reads");
    sheet["presets"] = ordered_json::array(
        {menu_choice("notes", translate(words, "Notes")), menu_choice("quotes", translate(words, "Notes and quotes"))});
    sheet["calls"] = translate(words, "Calls");
    sheet["since"] = ordered_json::array({menu_choice("days90", translate(words, "From the last 90 days")),
                                          menu_choice("all", translate(words, "All")),
                                          menu_choice("now", translate(words, "From now on"))});
    sheet["lasts_title"] = translate(words, "For");
    sheet["lasts"] = ordered_json::array({menu_choice("days30", translate(words, "30 days")),
                                          menu_choice("days90", translate(words, "90 days")),
                                          menu_choice("always", translate(words, "Until I revoke it"))});
    // Each value must be an id from its own menu above, as these are the choices the sheet starts
    // with.
    sheet["chosen"] = ordered_json{{"preset", "notes"}, {"since", "days90"}, {"lasts", "days90"}};
    sheet["cancel"] = translate(words, "Cancel");
    sheet["connect"] = translate(words, "Connect");
    sheet["key"] = translate(words, "Its key, shown only this once: copy it now.");
    sheet["claude"] = translate(words, "In Claude Code, run in Terminal:");
    sheet["others"] = translate(words, "In other apps that speak MCP, add to their settings:");
    sheet["copy"] = translate(words, "Copy");
    sheet["copied"] = translate(words, "Copied");
    sheet["done"] = translate(words, "Done");
    return sheet;
}

// Stores the switch together with the current memory setting, which the pane later reads from the
// grants. It neither notifies anyone nor builds a reply; agents_changed_reply does both from the
// result.
GrantsResult<AgentGrants> set_agents_switch(const std::filesystem::path& support, bool on) {
    // Memory counts as off only when the setting is exactly false.
    const bool memory = load_prefs_without_key(support).memory != false;
    // The read that reports errors is used here: on a failure the function returns before saving,
    // so grants that could not be read are not overwritten.
    auto grants = read_agent_grants(support);
    if (!grants) return std::unexpected(std::move(grants.error()));
    grants->on = on;
    grants->memory = memory;
    if (auto saved = save_agent_grants(support, *grants); !saved) return std::unexpected(std::move(saved.error()));
    return std::move(*grants);
}

// Turns the result of a grants edit into the page's reply. A failed edit returns its message and
// sends no command; after a successful one the pane is built from disk, not from the value in
// `change`.
std::expected<ordered_json, std::string> agents_changed_reply(const Vobi& state,
                                                              const GrantsResult<AgentGrants>& change) {
    if (!change) return std::unexpected(change.error().message());
    send_control_command("agents");
    return build_agents_pane(state);
}

// The path of the vobi program to put in an agent's settings: beside this program first, then in
// its "bin" folder. With neither there, the bare name is left for the agent's own PATH to resolve.
std::string agent_server_program() {
    const std::filesystem::path folder = program_folder();
    std::error_code ec;
    for (const std::filesystem::path& candidate : {folder / "vobi", folder / "bin" / "vobi"}) {
        // The error_code form does not throw; a candidate that cannot be checked counts as absent
        // and the next one is tried.
        if (std::filesystem::exists(candidate, ec)) return kit::text::lossy_utf8(candidate.native());
    }
    return "vobi";
}

// The command to paste into a terminal. The key travels as the environment variable VOBI_TOKEN,
// and what follows "--" is the command that starts the server, its path quoted for the shell.
std::string claude_code_line(std::string_view program, std::string_view key) {
    return "claude mcp add --scope user vobi -e VOBI_TOKEN=" + std::string(key) + " -- " + shell_quoted(program) +
           " mcp";
}

// Checks the name and all three choices before anything is created, so an unknown id returns an
// error and leaves no grant behind.
std::expected<ordered_json, std::string> connect_agent(const Vobi& state, std::string_view name,
                                                       std::string_view preset, std::string_view since,
                                                       std::string_view lasts) {
    const double now = wall_now(state);
    NewGrant request;
    auto trimmed = trimmed_or_none(name);
    if (!trimmed) return std::unexpected("no name");
    request.name = std::move(*trimmed);
    if (preset == "notes") {
        request.quotes = QuoteScope::without_quotes;
    } else if (preset == "quotes") {
        request.quotes = QuoteScope::with_quotes;
    } else {
        return std::unexpected("no such preset: " + std::string(preset));
    }
    if (since == "days90") {
        // Moved back to the start of that local day so the first day is covered whole: at 15:00,
        // calls from the morning 90 days ago are included too.
        request.since = start_of_local_day(now - days90);
    } else if (since == "now") {
        request.since = now;
    } else if (since != "all") {
        // "all" passes without setting a start.
        return std::unexpected("no such since: " + std::string(since));
    }
    if (lasts == "days30") {
        // Counted from this very moment, not from the start of a day: a 30-day grant ends at now +
        // 2592000. "always" sets no end.
        request.expires = now + days30;
    } else if (lasts == "days90") {
        request.expires = now + days90;
    } else if (lasts != "always") {
        return std::unexpected("no such length: " + std::string(lasts));
    }
    // From here on the grant exists, so the steps after it only announce it and word the reply.
    auto created = create_agent_grant(state.support, request, now);
    if (!created) return std::unexpected(created.error().message());
    send_control_command("agents");
    const std::string program = agent_server_program();
    ordered_json connection;
    // The reply carries the key three times: bare, inside the Claude Code command and inside the
    // MCP settings, so that the page can offer each for copying.
    connection["token"] = created->key;
    connection["claude_code"] = claude_code_line(program, created->key);
    connection["mcp_config"] = mcp_config_json(program, created->key);
    return connection;
}

}  // namespace vobi::window
