// The commands that run the engine program: a question about a call, a
// rewrite of its notes, and the update check and install. Each runs on its
// task thread and waits for its child there.
#include "vobi-window/call_page.hpp"
#include "vobi-window/engine_runs.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

using nlohmann::ordered_json;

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
    auto page = build_call_page(*call.state, *id);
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
