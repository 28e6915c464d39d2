#include "vobi-window/commands.hpp"

#include <array>
#include <cstring>

namespace vobi::window {
namespace {

using enum ArgKind;

constexpr ArgSpec none[1] = {{"", text}};
constexpr std::span<const ArgSpec> no_args(none, 0);

constexpr ArgSpec a_id[] = {{"id", text}};
constexpr ArgSpec a_on[] = {{"on", boolean}};
constexpr ArgSpec a_change[] = {{"change", change}};
constexpr ArgSpec a_id_out[] = {{"id", text}, {"out", boolean}};
constexpr ArgSpec a_ask[] = {{"id", text}, {"recipe", text}, {"question", text}};
constexpr ArgSpec a_connect[] = {{"name", text}, {"preset", text}, {"since", text}, {"lasts", text}};
constexpr ArgSpec a_typed[] = {{"typed", text}};
constexpr ArgSpec a_text[] = {{"text", text}};
constexpr ArgSpec a_removing[] = {{"removing", optional_text}};
constexpr ArgSpec a_device[] = {{"device", text}};
constexpr ArgSpec a_height[] = {{"height", number}};
constexpr ArgSpec a_name_voice[] = {{"id", text}, {"label", text}, {"name", text}};
constexpr ArgSpec a_url[] = {{"url", text}};
constexpr ArgSpec a_tab[] = {{"tab", text}};
constexpr ArgSpec a_choice[] = {{"choice", text}};
constexpr ArgSpec a_person[] = {{"id", text}, {"from", optional_text}};
constexpr ArgSpec a_key[] = {{"key", text}};
constexpr ArgSpec a_print[] = {{"id", text}, {"transcript", boolean}};
constexpr ArgSpec a_remove_link[] = {{"id", text}, {"url", text}, {"from", optional_text}};
constexpr ArgSpec a_rename[] = {{"id", text}, {"name", text}, {"from", optional_text}};
constexpr ArgSpec a_template[] = {{"id", text}, {"template", text}};
constexpr ArgSpec a_markdown[] = {{"id", text}, {"markdown", text}};
constexpr ArgSpec a_scratchpad[] = {{"id", text}, {"text", text}};
constexpr ArgSpec a_save_share[] = {{"id", text}, {"date", text}, {"transcript", boolean}};
constexpr ArgSpec a_send_notes[] = {{"id", text}, {"url", text}, {"from", optional_text}, {"date", optional_text}};
constexpr ArgSpec a_send_share[] = {{"id", text}, {"date", text}, {"index", whole}};
constexpr ArgSpec a_set_agents_out[] = {{"id", text}, {"out", boolean}, {"from", optional_text}};
constexpr ArgSpec a_source[] = {{"source", text}};
constexpr ArgSpec a_folder[] = {{"folder", text}};
constexpr ArgSpec a_name[] = {{"name", text}};
constexpr ArgSpec a_share_file[] = {{"id", text}, {"date", text}, {"transcript", boolean}, {"pdf", boolean}};
constexpr ArgSpec a_share_text[] = {{"id", text}, {"date", text}, {"chat", boolean}, {"app", optional_whole}};
constexpr ArgSpec a_tick[] = {{"id", text}, {"index", whole}};
constexpr ArgSpec a_horizon[] = {{"horizonMinutes", optional_whole}};

constexpr CommandSpec sync(std::string_view name, std::span<const ArgSpec> args = no_args) {
    return {name, args, Runs::sync, true};
}
constexpr CommandSpec async(std::string_view name, std::span<const ArgSpec> args = no_args) {
    return {name, args, Runs::async, true};
}
// The few commands that never look at the window state.
constexpr CommandSpec stateless(std::string_view name, std::span<const ArgSpec> args = no_args) {
    return {name, args, Runs::sync, false};
}

constexpr std::array<CommandSpec, command_count> table = {{
    sync("acknowledgements"),
    sync("agents"),
    async("apply_app_update"),
    async("ask_call", a_ask),
    sync("call", a_id),
    sync("call_agents_out", a_id_out),
    async("call_audio", a_id),
    sync("calls"),
    sync("calls_change", a_change),
    sync("calls_pane"),
    async("check_for_updates"),
    sync("connect", a_connect),
    stateless("connect_name", a_typed),
    sync("connect_sheet"),
    stateless("copy", a_text),
    sync("copy_report"),
    sync("delete_call", a_id),
    sync("delete_notes_model", a_id),
    sync("devices_add_code"),
    sync("devices_pane", a_removing),
    sync("devices_remove", a_device),
    sync("devices_set_voices", a_on),
    sync("dismiss_upgrade_banner"),
    sync("export_all_to_folder"),
    sync("finish_welcome"),
    stateless("fit", a_height),
    sync("forget_person", a_id),
    sync("general_pane"),
    async("import_recording"),
    sync("leave_out", a_id_out),
    sync("log"),
    sync("memory_change", a_change),
    sync("memory_pane"),
    sync("name_voice", a_name_voice),
    sync("notes_change", a_change),
    sync("notes_markdown", a_id),
    sync("notes_pane"),
    sync("notes_try_again"),
    stateless("open_link", a_url),
    stateless("open_mic_settings"),
    sync("open_settings"),
    sync("open_settings_tab", a_tab),
    sync("pause", a_choice),
    sync("people"),
    sync("person", a_person),
    sync("pick_tab", a_key),
    sync("print_sheet", a_print),
    sync("remove_link", a_remove_link),
    sync("rename_person", a_rename),
    sync("retry_voice_models"),
    sync("revoke", a_id),
    async("rewrite_notes", a_template),
    sync("save_notes_edit", a_markdown),
    async("save_pdf", a_id),
    sync("save_scratchpad", a_scratchpad),
    sync("save_share", a_save_share),
    sync("search", a_text),
    sync("send_notes", a_send_notes),
    sync("send_share", a_send_share),
    sync("set_agents_out", a_set_agents_out),
    sync("set_calendar_ics", a_source),
    sync("set_diagnostics", a_on),
    sync("set_export_folder", a_folder),
    sync("set_login", a_on),
    sync("set_on", a_on),
    sync("set_sound", a_on),
    sync("set_updates", a_on),
    sync("set_welcome_name", a_name),
    async("share_file", a_share_file),
    sync("share_text", a_share_text),
    stateless("show_people"),
    sync("tabs"),
    sync("tick_step", a_tick),
    sync("try_again", a_id),
    sync("unpause"),
    sync("upcoming_briefs", a_horizon),
    sync("welcome_status"),
}};

// The names are 3 to 22 bytes long; a name outside that range is refused
// before any byte is compared.
constexpr std::size_t shortest_name = 3;
constexpr std::size_t longest_name = 22;

}  // namespace

std::span<const CommandSpec> command_table() { return table; }

const CommandSpec* find_command(std::string_view name) {
    if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
    for (const CommandSpec& spec : table) {
        if (spec.name.size() == name.size() && std::memcmp(spec.name.data(), name.data(), name.size()) == 0) {
            return &spec;
        }
    }
    return nullptr;
}

std::size_t command_index(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - table.data()); }

}  // namespace vobi::window
