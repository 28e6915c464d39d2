// The welcome page and the commands that open other windows. A window is
// never opened inside the command: the host posts it to the GUI loop and
// the command returns first.
#include <fmt/format.h>

#include <vobi-core/records/atomic_file.hpp>

#include "vobi-window/handlers.hpp"
#include "vobi-window/pages.hpp"
#include "vobi-window/settings_changes.hpp"
#include "vobi-window/settings_edit.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/views.hpp"

namespace vobi::window {
namespace {

constexpr std::string_view welcome_marker = ".welcome-seen";

// The text of a calling window that is not one of ours.
constexpr std::string_view not_a_web_view_window = "current webview is not a WebviewWindow";

bool our_window(std::string_view label) {
    return label == label_welcome || label == label_settings || label == label_notes;
}

// Best effort: without the marker the engine only shows the welcome again at
// its next start.
void write_welcome_marker(const std::filesystem::path& support) {
    std::error_code ec;
    std::filesystem::create_directories(support, ec);
    (void)write_file_atomically(support / welcome_marker, "1\n");
}

}  // namespace

HandlerResult handle_welcome_status(const CallContext& call, const Args&) { return build_welcome_status(*call.state); }

HandlerResult handle_set_welcome_name(const CallContext& call, const Args& args) {
    const NotesChange change{.kind = NotesChange::Kind::your_name, .text = std::string(args.text("name"))};
    if (auto applied = apply_notes_change(call.state->support, change); !applied) {
        return std::unexpected(std::move(applied.error()));
    }
    return nullptr;
}

HandlerResult handle_finish_welcome(const CallContext& call, const Args&) {
    if (!our_window(call.label)) return std::unexpected(std::string(not_a_web_view_window));
    write_welcome_marker(call.state->support);
    (void)call.host.close_window(call.label);
    return nullptr;
}

HandlerResult handle_open_settings(const CallContext& call, const Args&) {
    if (!our_window(call.label)) return std::unexpected(std::string(not_a_web_view_window));
    write_welcome_marker(call.state->support);
    (void)call.host.close_window(call.label);
    call.host.open_window(WindowPage::settings());
    return nullptr;
}

HandlerResult handle_open_settings_tab(const CallContext& call, const Args& args) {
    if (const auto tab = settings_tab_from_key(args.text("tab")))
        (void)remember_settings_tab(call.state->support, *tab);
    call.host.open_window(WindowPage::settings());
    return nullptr;
}

HandlerResult handle_show_people(const CallContext& call, const Args&) {
    call.host.open_window(WindowPage::people());
    return nullptr;
}

}  // namespace vobi::window
