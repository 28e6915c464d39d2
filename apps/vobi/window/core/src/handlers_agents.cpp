// The Agents tab and the two "Not for Agents" switches of the call and
// person pages. Every change of agents/grants.json tells the engine
// "agents" and answers the pane; the switches of a call or a person are read
// by the agent server from meeting.json and people.json themselves.
#include <vobi-core/agents/grant_edits.hpp>
#include <vobi-core/memory/memory_people.hpp>

#include "vobi-window/agents_pane.hpp"
#include "vobi-window/call_page.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/meeting_edits.hpp"
#include "vobi-window/pause_times.hpp"
#include "vobi-window/people_views.hpp"
#include "vobi-window/settings_changes.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

std::optional<PauseChoice> pause_choice_of(std::string_view word) {
    for (const PauseChoice choice : {PauseChoice::hour, PauseChoice::tomorrow, PauseChoice::resume}) {
        if (word_of(choice) == word) return choice;
    }
    return std::nullopt;
}

// Sets or removes `agentsOut` of every person with the id; a people.json
// that does not read is left as it is, and so is a file without the person.
void set_person_agents_out(const std::filesystem::path& support, std::string_view id, bool out) {
    PeopleLoad load = load_people_checked(support);
    if (load.state != PeopleFileState::read) return;
    bool found = false;
    for (Person& person : load.people) {
        if (person.id != id) continue;
        found = true;
        person.agents_out = out ? std::optional<bool>(true) : std::nullopt;
    }
    // A failed save shows on the page that follows, which reads the file.
    if (found) (void)save_people(support, load.people);
}

}  // namespace

HandlerResult handle_agents(const CallContext& call, const Args&) { return build_agents_pane(*call.state); }

HandlerResult handle_set_on(const CallContext& call, const Args& args) {
    return agents_changed_reply(*call.state, set_agents_switch(call.state->support, args.boolean("on")));
}

HandlerResult handle_revoke(const CallContext& call, const Args& args) {
    // Saved also when nothing was removed; a file that does not read is not
    // replaced by an empty list.
    auto grants = read_agent_grants(call.state->support);
    if (grants) {
        (void)remove_grant_by_id(*grants, args.text("id"));
        if (auto saved = save_agent_grants(call.state->support, *grants); !saved) {
            grants = std::unexpected(std::move(saved.error()));
        }
    }
    return agents_changed_reply(*call.state, grants);
}

HandlerResult handle_pause(const CallContext& call, const Args& args) {
    const std::string_view word = args.text("choice");
    const auto choice = pause_choice_of(word);
    if (!choice) return std::unexpected("no such pause: " + std::string(word));
    const double until = pause_end(*choice, wall_now(*call.state));
    return agents_changed_reply(*call.state, set_agents_pause(call.state->support, until));
}

HandlerResult handle_unpause(const CallContext& call, const Args&) {
    return agents_changed_reply(*call.state, set_agents_pause(call.state->support, std::nullopt));
}

HandlerResult handle_connect_sheet(const CallContext& call, const Args&) {
    return build_connect_sheet(call.state->words);
}

HandlerResult handle_connect_name(const CallContext&, const Args& args) {
    const auto name = trimmed_or_none(args.text("typed"));
    return name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
}

HandlerResult handle_connect(const CallContext& call, const Args& args) {
    return connect_agent(*call.state, args.text("name"), args.text("preset"), args.text("since"), args.text("lasts"));
}

HandlerResult handle_log(const CallContext& call, const Args&) { return build_access_log(*call.state); }

HandlerResult handle_call_agents_out(const CallContext& call, const Args& args) {
    const std::string_view id = args.text("id");
    if (auto set = meeting_set_agents_out(call.state->support, id, args.boolean("out")); !set) {
        note_not_done(call, std::move(set.error()));
        return nullptr;
    }
    auto page = build_call_page(*call.state, id);
    return page ? std::move(*page) : nlohmann::ordered_json(nullptr);
}

HandlerResult handle_set_agents_out(const CallContext& call, const Args& args) {
    const std::string_view id = args.text("id");
    set_person_agents_out(call.state->support, id, args.boolean("out"));
    return build_person_page(*call.state, id, args.optional_text("from"));
}

}  // namespace vobi::window
