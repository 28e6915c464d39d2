#pragma once
// The command handlers. Each group of commands lives in its own
// handlers_<group>.cpp; the command table (commands.cpp) names each
// command's handler.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-window/commands.hpp"

namespace vobi::window {

// For each member of a call's arguments object whose value is an object,
// the keys that object gives more than once, each named once, in the order
// met. Empty for text that is not JSON.
using RepeatedKeys = std::map<std::string, std::vector<std::string>, std::less<>>;
RepeatedKeys repeated_member_keys(std::string_view args_json);

// Reads the declared arguments of `spec` from `args` in order; the first one
// that cannot be read gives its failure text naming key and command. A
// change record carries its repeated keys from `repeated`.
std::expected<Args, std::string> read_args(const CommandSpec& spec, const nlohmann::json& args,
                                           const RepeatedKeys& repeated = {});

// The failure of an argument that cannot be read, naming key and command
// ("change" records use it with their reader's message).
std::string argument_failure_text(std::string_view command, std::string_view key, std::string_view what);

// Ids reach paths and the engine's arguments: only a valid meeting id goes
// on; any other fails the command.
std::expected<std::string_view, std::string> meeting_id_of(std::string_view command, std::string_view id);

// The handlers of the window's own commands.
HandlerResult handle_fit(const CallContext& call, const Args& args);
HandlerResult handle_acknowledgements(const CallContext& call, const Args& args);
HandlerResult handle_open_mic_settings(const CallContext& call, const Args& args);

// The notes window's calls list and call page (handlers_calls.cpp).
HandlerResult handle_call(const CallContext& call, const Args& args);
HandlerResult handle_calls(const CallContext& call, const Args& args);
HandlerResult handle_delete_call(const CallContext& call, const Args& args);
HandlerResult handle_save_scratchpad(const CallContext& call, const Args& args);

// The call page's edits and small commands (handlers_call_edits.cpp).
HandlerResult handle_name_voice(const CallContext& call, const Args& args);
HandlerResult handle_tick_step(const CallContext& call, const Args& args);
HandlerResult handle_leave_out(const CallContext& call, const Args& args);
HandlerResult handle_notes_markdown(const CallContext& call, const Args& args);
HandlerResult handle_save_notes_edit(const CallContext& call, const Args& args);
HandlerResult handle_try_again(const CallContext& call, const Args& args);
HandlerResult handle_copy(const CallContext& call, const Args& args);
HandlerResult handle_dismiss_upgrade_banner(const CallContext& call, const Args& args);

// The engine runs (handlers_engine.cpp).
HandlerResult handle_ask_call(const CallContext& call, const Args& args);
HandlerResult handle_rewrite_notes(const CallContext& call, const Args& args);
HandlerResult handle_check_for_updates(const CallContext& call, const Args& args);
HandlerResult handle_apply_app_update(const CallContext& call, const Args& args);

// Searching every call and the calendar briefs (handlers_search.cpp).
HandlerResult handle_search(const CallContext& call, const Args& args);
HandlerResult handle_upcoming_briefs(const CallContext& call, const Args& args);

// The General tab and its switches (handlers_general.cpp).
HandlerResult handle_set_sound(const CallContext& call, const Args& args);
HandlerResult handle_set_login(const CallContext& call, const Args& args);
HandlerResult handle_set_updates(const CallContext& call, const Args& args);
HandlerResult handle_set_diagnostics(const CallContext& call, const Args& args);
HandlerResult handle_general_pane(const CallContext& call, const Args& args);
HandlerResult handle_devices_pane(const CallContext& call, const Args& args);
HandlerResult handle_devices_remove(const CallContext& call, const Args& args);
HandlerResult handle_devices_add_code(const CallContext& call, const Args& args);
HandlerResult handle_devices_set_voices(const CallContext& call, const Args& args);
HandlerResult handle_set_calendar_ics(const CallContext& call, const Args& args);
HandlerResult handle_copy_report(const CallContext& call, const Args& args);

// The welcome page and the window-opening commands (handlers_welcome.cpp).
HandlerResult handle_welcome_status(const CallContext& call, const Args& args);
HandlerResult handle_set_welcome_name(const CallContext& call, const Args& args);
HandlerResult handle_finish_welcome(const CallContext& call, const Args& args);
HandlerResult handle_open_settings(const CallContext& call, const Args& args);
HandlerResult handle_open_settings_tab(const CallContext& call, const Args& args);
HandlerResult handle_show_people(const CallContext& call, const Args& args);

// The People tab (handlers_people.cpp).
HandlerResult handle_people(const CallContext& call, const Args& args);
HandlerResult handle_person(const CallContext& call, const Args& args);
HandlerResult handle_rename_person(const CallContext& call, const Args& args);
HandlerResult handle_remove_link(const CallContext& call, const Args& args);
HandlerResult handle_forget_person(const CallContext& call, const Args& args);
HandlerResult handle_open_link(const CallContext& call, const Args& args);

// Importing a recording and a call's audio (handlers_import.cpp).
HandlerResult handle_import_recording(const CallContext& call, const Args& args);
HandlerResult handle_call_audio(const CallContext& call, const Args& args);

// Sharing, printing and exporting a call's notes (handlers_share.cpp).
HandlerResult handle_share_text(const CallContext& call, const Args& args);
HandlerResult handle_send_share(const CallContext& call, const Args& args);
HandlerResult handle_save_share(const CallContext& call, const Args& args);
HandlerResult handle_print_sheet(const CallContext& call, const Args& args);
HandlerResult handle_send_notes(const CallContext& call, const Args& args);
HandlerResult handle_save_pdf(const CallContext& call, const Args& args);
HandlerResult handle_share_file(const CallContext& call, const Args& args);
HandlerResult handle_set_export_folder(const CallContext& call, const Args& args);
HandlerResult handle_export_all_to_folder(const CallContext& call, const Args& args);

// The settings frame and the Calls tab (handlers_settings.cpp).
HandlerResult handle_tabs(const CallContext& call, const Args& args);
HandlerResult handle_pick_tab(const CallContext& call, const Args& args);
HandlerResult handle_calls_pane(const CallContext& call, const Args& args);
HandlerResult handle_calls_change(const CallContext& call, const Args& args);
HandlerResult handle_retry_voice_models(const CallContext& call, const Args& args);

// The Notes tab (handlers_notes.cpp).
HandlerResult handle_notes_pane(const CallContext& call, const Args& args);
HandlerResult handle_notes_change(const CallContext& call, const Args& args);
HandlerResult handle_notes_try_again(const CallContext& call, const Args& args);
HandlerResult handle_delete_notes_model(const CallContext& call, const Args& args);

// The Agents tab and the "Not for Agents" switches (handlers_agents.cpp).
HandlerResult handle_agents(const CallContext& call, const Args& args);
HandlerResult handle_set_on(const CallContext& call, const Args& args);
HandlerResult handle_revoke(const CallContext& call, const Args& args);
HandlerResult handle_pause(const CallContext& call, const Args& args);
HandlerResult handle_unpause(const CallContext& call, const Args& args);
HandlerResult handle_connect_sheet(const CallContext& call, const Args& args);
HandlerResult handle_connect_name(const CallContext& call, const Args& args);
HandlerResult handle_connect(const CallContext& call, const Args& args);
HandlerResult handle_log(const CallContext& call, const Args& args);
HandlerResult handle_call_agents_out(const CallContext& call, const Args& args);
HandlerResult handle_set_agents_out(const CallContext& call, const Args& args);

// The Memory tab (handlers_memory.cpp).
HandlerResult handle_memory_pane(const CallContext& call, const Args& args);
HandlerResult handle_memory_change(const CallContext& call, const Args& args);

}  // namespace vobi::window
