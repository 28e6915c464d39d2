// The People tab's commands: the list, a person's page, and renaming,
// removing a link, forgetting and opening a link.

#include <vobi-core/memory/memory_index.hpp>

#include "vobi-window/desktop.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/memory_access.hpp"
#include "vobi-window/people_services.hpp"
#include "vobi-window/people_views.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

namespace {

// Null stands for no index. The pointer borrows from the caller's optional, so it holds only until
// that optional is reset or goes out of scope.
MemoryIndex* pointer_of(std::optional<MemoryIndex>& index) { return index ? &*index : nullptr; }

// Takes the id and the optional "from" out of the calling command's own arguments, so renaming and
// removing a link answer with the page as built after their edit.
HandlerResult person_page(const Vobi& state, const Args& args) {
    auto page = build_person_page(state, args.text("id"), args.optional_text("from"));
    if (!page) return std::unexpected(page.error());
    return std::move(*page);
}

}  // namespace

HandlerResult handle_people(const CallContext& call, const Args&) { return build_people_view(*call.state); }

HandlerResult handle_person(const CallContext& call, const Args& args) { return person_page(*call.state, args); }

HandlerResult handle_rename_person(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    auto index = memory_index_if_on(state.support);
    if (!index) return std::unexpected(index.error());
    const std::string_view id = args.text("id");
    auto renamed = rename_person_everywhere(state.support, id, args.text("name"), wall_now(state), pointer_of(*index));
    if (!renamed) return std::unexpected(memory_index_error_text(renamed.error()));
    // Its own connection: the one above is dropped first.
    index->reset();
    // False is no failure: the voice step is skipped and the page is still built.
    if (*renamed) apply_known_voice_to_memory(state, id);
    return person_page(state, args);
}

HandlerResult handle_remove_link(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    auto removed = remove_person_link(state.support, args.text("id"), args.text("url"));
    if (!removed) return std::unexpected(removed.error().message);
    return person_page(state, args);
}

HandlerResult handle_forget_person(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    auto index = memory_index_if_on(state.support);
    if (!index) return std::unexpected(index.error());
    auto forgotten = forget_person_everywhere(state.support, args.text("id"), pointer_of(*index), wall_now(state));
    if (!forgotten) return std::unexpected(memory_index_error_text(forgotten.error()));
    // Null, not a page as after the other edits: the id just forgotten is not looked up again.
    return nlohmann::ordered_json(nullptr);
}

HandlerResult handle_open_link(const CallContext&, const Args& args) {
    const std::string_view url = args.text("url");
    // Seven is the length of "mailto:", so "mailto:x" has "x" checked as the address. The prefix
    // matches in lower case only.
    const bool mail = url.size() >= 7 && url.starts_with("mailto:") && is_email_address(url.substr(7));
    // Anything else is answered with false, not an error, and does not reach xdg-open, which would
    // hand a file path or another scheme to whatever program the desktop has set for it.
    if (!mail && !is_https_link(url)) return false;
    return xdg_open(url);
}

}  // namespace vobi::window
