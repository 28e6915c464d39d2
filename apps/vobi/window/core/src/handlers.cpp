#include "vobi-window/handlers.hpp"

#include <array>

#include <fmt/format.h>

#include <kit-text/text.hpp>
#include <vobi-core/records/atomic_file.hpp>

#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

// Where each built handler sits in the table; every other command answers
// with not_implemented_text until its group is built.
struct Entry {
    std::string_view name;
    Handler handler;
};
constexpr Entry built[] = {
    {"acknowledgements", handle_acknowledgements},
    {"apply_app_update", handle_apply_app_update},
    {"ask_call", handle_ask_call},
    {"calls_change", handle_calls_change},
    {"calls_pane", handle_calls_pane},
    {"check_for_updates", handle_check_for_updates},
    {"copy_report", handle_copy_report},
    {"devices_add_code", handle_devices_add_code},
    {"devices_pane", handle_devices_pane},
    {"devices_remove", handle_devices_remove},
    {"devices_set_voices", handle_devices_set_voices},
    {"finish_welcome", handle_finish_welcome},
    {"fit", handle_fit},
    {"general_pane", handle_general_pane},
    {"open_mic_settings", handle_open_mic_settings},
    {"open_settings", handle_open_settings},
    {"open_settings_tab", handle_open_settings_tab},
    {"pick_tab", handle_pick_tab},
    {"retry_voice_models", handle_retry_voice_models},
    {"rewrite_notes", handle_rewrite_notes},
    {"set_calendar_ics", handle_set_calendar_ics},
    {"set_diagnostics", handle_set_diagnostics},
    {"set_login", handle_set_login},
    {"set_sound", handle_set_sound},
    {"set_updates", handle_set_updates},
    {"set_welcome_name", handle_set_welcome_name},
    {"show_people", handle_show_people},
    {"tabs", handle_tabs},
    {"welcome_status", handle_welcome_status},
};

std::array<Handler, command_count> make_table() {
    std::array<Handler, command_count> table{};
    for (const Entry& entry : built) {
        const CommandSpec* spec = find_command(entry.name);
        if (spec != nullptr) table[command_index(*spec)] = entry.handler;
    }
    return table;
}

// 64 "=" between two empty lines.
constexpr std::string_view notice_separator =
    "\n\n================================================================\n\n";

}  // namespace

std::span<const Handler> handler_table() {
    static const std::array<Handler, command_count> table = make_table();
    return table;
}

std::filesystem::path program_folder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return ".";
    return exe.parent_path();
}

nlohmann::ordered_json acknowledgements_view(const std::filesystem::path& folder, const kit::words::Words& words) {
    std::string text;
    bool first = true;
    for (const std::string_view name : notice_files) {
        const auto content = read_whole_file(folder / name);
        if (!content || !kit::text::valid_utf8(*content)) continue;
        if (!first) text += notice_separator;
        first = false;
        text += kit::text::trim_white_space(*content);
    }
    nlohmann::ordered_json view;
    view["title"] = kit::words::translate_base(words, "Acknowledgements");
    view["text"] = std::move(text);
    view["done"] = kit::words::translate_base(words, "Done");
    return view;
}

HandlerResult handle_fit(const CallContext& call, const Args& args) {
    call.host.fit(call.label, args.number(0));
    return nullptr;
}

HandlerResult handle_acknowledgements(const CallContext& call, const Args&) {
    return acknowledgements_view(program_folder(), call.state->words);
}

HandlerResult handle_open_mic_settings(const CallContext&, const Args&) {
    // There is no microphone settings panel to open on this desktop.
    return false;
}

}  // namespace vobi::window
