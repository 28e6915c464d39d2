/*
 * Keeps the window's commands in one compile-time table and looks them up by name. A row ties a
 * name to its argument list, to the way it runs, to whether it looks at the window state, and to
 * its handler. Checks evaluated during the build refuse a table or key list that is out of order,
 * so a bad edit stops at compile time. At run time find_command turns a name into a pointer to its
 * row, and command_index turns such a pointer back into a position. Nothing here changes after the
 * build, so there is no state to guard.
 */
#include "vobi-window/commands.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "vobi-window/handlers.hpp"

namespace vobi::window {
namespace {

using enum ArgKind;

// C++ has no arrays of length zero, so this holds one placeholder element. no_args views it with a
// count of 0, and the placeholder is never reached through that span.
constexpr ArgSpec none[1] = {{"", text}};
constexpr std::span<const ArgSpec> no_args(none, 0);

// The rows of the table hold spans over these arrays, not copies. The arrays must therefore stay
// at namespace scope, where they live as long as the program. Commands with the same arguments
// share one array: a_on serves set_login, set_sound and several others, so a change to it reaches
// all of them.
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

// Each line names its handler by reference, so a line without one does not
// compile. Checking
// the pointers for null in a constant expression instead is refused by g++
// 12 under -fsanitize=undefined.
using HandlerFunction = std::remove_pointer_t<Handler>;

// The three builders differ in the third and fourth fields alone. sync and async both pass true
// for the window state, and stateless passes false together with Runs::sync, so no builder makes a
// row that is async and stateless at once.
constexpr CommandSpec sync(std::string_view name, std::span<const ArgSpec> args, HandlerFunction& handler) {
    return {name, args, Runs::sync, true, &handler};
}
constexpr CommandSpec async(std::string_view name, std::span<const ArgSpec> args, HandlerFunction& handler) {
    return {name, args, Runs::async, true, &handler};
}
// The few commands that never look at the window state.
constexpr CommandSpec stateless(std::string_view name, std::span<const ArgSpec> args, HandlerFunction& handler) {
    return {name, args, Runs::sync, false, &handler};
}

// A new command goes in at its sorted place, and command_count has to grow with it. Too many rows
// do not compile; too few leave rows without a name at the end, which names_ascend turns down. The
// underscore sorts before the small letters, so "call_audio" stands before "calls", and a name
// that is the start of another, such as "call", comes first.
constexpr std::array<CommandSpec, command_count> table = {{
    sync("acknowledgements", no_args, handle_acknowledgements),
    sync("agents", no_args, handle_agents),
    async("apply_app_update", no_args, handle_apply_app_update),
    async("ask_call", a_ask, handle_ask_call),
    sync("call", a_id, handle_call),
    sync("call_agents_out", a_id_out, handle_call_agents_out),
    async("call_audio", a_id, handle_call_audio),
    sync("calls", no_args, handle_calls),
    sync("calls_change", a_change, handle_calls_change),
    sync("calls_pane", no_args, handle_calls_pane),
    async("check_for_updates", no_args, handle_check_for_updates),
    sync("connect", a_connect, handle_connect),
    stateless("connect_name", a_typed, handle_connect_name),
    sync("connect_sheet", no_args, handle_connect_sheet),
    stateless("copy", a_text, handle_copy),
    sync("copy_report", no_args, handle_copy_report),
    sync("delete_call", a_id, handle_delete_call),
    sync("delete_notes_model", a_id, handle_delete_notes_model),
    sync("devices_add_code", no_args, handle_devices_add_code),
    sync("devices_pane", a_removing, handle_devices_pane),
    sync("devices_remove", a_device, handle_devices_remove),
    sync("devices_set_voices", a_on, handle_devices_set_voices),
    sync("dismiss_upgrade_banner", no_args, handle_dismiss_upgrade_banner),
    sync("export_all_to_folder", no_args, handle_export_all_to_folder),
    sync("finish_welcome", no_args, handle_finish_welcome),
    stateless("fit", a_height, handle_fit),
    sync("forget_person", a_id, handle_forget_person),
    sync("general_pane", no_args, handle_general_pane),
    async("import_recording", no_args, handle_import_recording),
    sync("leave_out", a_id_out, handle_leave_out),
    sync("log", no_args, handle_log),
    sync("memory_change", a_change, handle_memory_change),
    sync("memory_pane", no_args, handle_memory_pane),
    sync("name_voice", a_name_voice, handle_name_voice),
    sync("notes_change", a_change, handle_notes_change),
    sync("notes_markdown", a_id, handle_notes_markdown),
    sync("notes_pane", no_args, handle_notes_pane),
    sync("notes_try_again", no_args, handle_notes_try_again),
    stateless("open_link", a_url, handle_open_link),
    stateless("open_mic_settings", no_args, handle_open_mic_settings),
    sync("open_settings", no_args, handle_open_settings),
    sync("open_settings_tab", a_tab, handle_open_settings_tab),
    sync("pause", a_choice, handle_pause),
    sync("people", no_args, handle_people),
    sync("person", a_person, handle_person),
    sync("pick_tab", a_key, handle_pick_tab),
    sync("print_sheet", a_print, handle_print_sheet),
    sync("remove_link", a_remove_link, handle_remove_link),
    sync("rename_person", a_rename, handle_rename_person),
    sync("retry_voice_models", no_args, handle_retry_voice_models),
    sync("revoke", a_id, handle_revoke),
    async("rewrite_notes", a_template, handle_rewrite_notes),
    sync("save_notes_edit", a_markdown, handle_save_notes_edit),
    async("save_pdf", a_id, handle_save_pdf),
    sync("save_scratchpad", a_scratchpad, handle_save_scratchpad),
    sync("save_share", a_save_share, handle_save_share),
    async("search", a_text, handle_search),
    sync("send_notes", a_send_notes, handle_send_notes),
    sync("send_share", a_send_share, handle_send_share),
    sync("set_agents_out", a_set_agents_out, handle_set_agents_out),
    sync("set_calendar_ics", a_source, handle_set_calendar_ics),
    sync("set_diagnostics", a_on, handle_set_diagnostics),
    sync("set_export_folder", a_folder, handle_set_export_folder),
    sync("set_login", a_on, handle_set_login),
    sync("set_on", a_on, handle_set_on),
    sync("set_sound", a_on, handle_set_sound),
    sync("set_updates", a_on, handle_set_updates),
    sync("set_welcome_name", a_name, handle_set_welcome_name),
    async("share_file", a_share_file, handle_share_file),
    sync("share_text", a_share_text, handle_share_text),
    stateless("show_people", no_args, handle_show_people),
    sync("tabs", no_args, handle_tabs),
    sync("tick_step", a_tick, handle_tick_step),
    sync("try_again", a_id, handle_try_again),
    sync("unpause", no_args, handle_unpause),
    sync("upcoming_briefs", a_horizon, handle_upcoming_briefs),
    sync("welcome_status", no_args, handle_welcome_status),
}};

// Comparing neighbours is enough for the whole table, because the order carries over from pair to
// pair.
constexpr bool names_ascend() {
    for (std::size_t i = 1; i < table.size(); ++i) {
        // The test is a strict "less than", so two equal neighbours fail too. find_command returns
        // the first match, and a second row of the same name could never be reached.
        if (!(table[i - 1].name < table[i].name)) return false;
    }
    return true;
}
static_assert(names_ascend(), "command names must stand in ascending byte order, none twice");

// Walks the argument lists of all rows. A row with no_args has an empty span and adds nothing to
// check, so the placeholder in none does not need a known key.
constexpr bool keys_known() {
    for (const CommandSpec& spec : table) {
        for (const ArgSpec& arg : spec.args) {
            if (!is_argument_key(arg.key)) return false;
        }
    }
    return true;
}
static_assert(keys_known(), "every argument key of the table stands in argument_keys");

// The same neighbour test as names_ascend, applied to the key list from the header. The loop
// starts at 1 because each step looks back at the entry before it.
constexpr bool keys_ascend() {
    for (std::size_t i = 1; i < std::size(argument_keys); ++i) {
        if (!(argument_keys[i - 1] < argument_keys[i])) return false;
    }
    return true;
}
static_assert(keys_ascend(), "argument_keys must stand in ascending byte order, none twice");

// Starts from the first row's length rather than from 0, since a minimum that began at 0 would
// stay there. With the present names the results are 3 ("fit", "log") and 22
// ("dismiss_upgrade_banner").
constexpr std::size_t name_length(bool longest) {
    std::size_t n = table[0].name.size();
    for (const CommandSpec& spec : table) n = longest ? std::max(n, spec.name.size()) : std::min(n, spec.name.size());
    return n;
}

// A name outside the range of the names' lengths is refused before any byte
// is compared.
constexpr std::size_t shortest_name = name_length(false);
// Both bounds are worked out from the table, so a longer or shorter new name moves them without a
// further edit.
constexpr std::size_t longest_name = name_length(true);

}  // namespace

// The span views the static table itself, so it stays valid for the whole run, and a position in
// it is the number command_index gives for that row.
std::span<const CommandSpec> command_table() { return table; }

// Matches the exact bytes, upper and lower case apart, and returns a pointer into the table that
// the caller must not free. An unknown name gives nullptr.
const CommandSpec* find_command(std::string_view name) {
    // Both bounds are themselves allowed. A name of 2 or 23 bytes ends here, and so does an empty
    // one.
    if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
    for (const CommandSpec& spec : table) {
        // The sizes are compared first, so memcmp reads no further than either name goes; a
        // string_view need not end in a zero byte. "call" against "calls" stops at 4 and 5 and
        // never reaches the bytes.
        if (spec.name.size() == name.size() && std::memcmp(spec.name.data(), name.data(), name.size()) == 0) {
            return &spec;
        }
    }
    return nullptr;
}

// Counts by pointer distance, so spec must be the element inside the table, as find_command
// returns it. A copied CommandSpec lies elsewhere, and the subtraction would be undefined. The row
// "apply_app_update" gives 2.
std::size_t command_index(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - table.data()); }

}  // namespace vobi::window
