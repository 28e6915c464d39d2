// The commands that run the engine program: a question about a call, a
// rewrite of its notes, and the update check and install. Each runs on its
// task thread and waits for its child there.
#include <fmt/format.h>

#include <vobi-core/records/meeting_store.hpp>

#include "vobi-window/engine_runs.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

using nlohmann::ordered_json;

// Ids reach the engine's arguments and its folder paths: only a valid
// meeting id goes on.
std::expected<std::string_view, std::string> meeting_id_of(std::string_view command, std::string_view id) {
    if (!valid_meeting_id(id)) {
        return std::unexpected(fmt::format("vobi-window: command \"{}\": the id is not a meeting id", command));
    }
    return id;
}

// The call page after a rewrite. The call page's view belongs to the notes
// window; until it is built here the page gets null, which it takes as
// "nothing to show" and answers by reloading its call list.
std::optional<ordered_json> rebuilt_call_page(const Vobi&, std::string_view) { return std::nullopt; }

}  // namespace

HandlerResult handle_ask_call(const CallContext& call, const Args& args) {
    const auto id = meeting_id_of("ask_call", args.text("id"));
    if (!id) return std::unexpected(id.error());
    auto answer = run_ask(*id, args.text("recipe"), args.text("question"), call.state->support);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return ordered_json(std::move(*answer));
}

HandlerResult handle_rewrite_notes(const CallContext& call, const Args& args) {
    const auto id = meeting_id_of("rewrite_notes", args.text("id"));
    if (!id) return std::unexpected(id.error());
    if (auto done = run_rewrite(*id, args.text("template"), call.state->support); !done) {
        return std::unexpected(std::move(done.error()));
    }
    auto page = rebuilt_call_page(*call.state, *id);
    return page ? std::move(*page) : ordered_json(nullptr);
}

HandlerResult handle_check_for_updates(const CallContext& call, const Args&) {
    auto check = run_check_update(call.state->support);
    if (!check) return std::unexpected(std::move(check.error()));
    ordered_json result;
    result["current"] = check->current;
    result["available"] = check->available ? ordered_json(*check->available) : ordered_json(nullptr);
    return result;
}

HandlerResult handle_apply_app_update(const CallContext& call, const Args&) {
    auto installed = run_apply_update(call.state->support);
    if (!installed) return std::unexpected(std::move(installed.error()));
    return *installed;
}

}  // namespace vobi::window
