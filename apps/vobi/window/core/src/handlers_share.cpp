// Getting a call's notes out of the window: the texts for the clipboard and
// chat apps, the Markdown file saved where the user says or handed over
// through "Vobi Share", the print sheet and its printing, and the export of
// every call's notes into the export folder of the settings.
//
// A call that is missing or does not load never fails these commands: the
// answer is null or false. Failures with a text are those of files the
// user must hear about (the share folder, the export) and of the memory
// index behind sending to a person.
#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>
#include <kit-process/process.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/memory/memory_index.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/telemetry/usage_events.hpp>

#include "vobi-window/calls_list.hpp"
#include "vobi-window/desktop.hpp"
#include "vobi-window/diagnostics_hooks.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/notes_export.hpp"
#include "vobi-window/people_views.hpp"
#include "vobi-window/print_sheet.hpp"
#include "vobi-window/settings_edit.hpp"
#include "vobi-window/share_chat.hpp"
#include "vobi-window/share_document.hpp"
#include "vobi-window/share_folder.hpp"
#include "vobi-window/start_up.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::optional<Meeting> call_of(const Vobi& state, std::string_view id) {
    if (!valid_meeting_id(id)) return std::nullopt;
    return load_meeting_with_turns(state.support, id);
}

void shared(const Vobi& state, std::string_view way) {
    window_log_usage_event(state, NoteShared{.way = std::string(way)});
}

bool has_turns(const Meeting& meeting) { return meeting.turns && !meeting.turns->empty(); }

// The clipboard first, so the text is there even when the link does not
// open; then the web form of the link (the last one) with xdg-open.
bool send_to_chat(const Vobi& state, const NotesDocument& document, const ChatSendTarget& target) {
    (void)copy_to_clipboard(chat_message_for_call(document, state.words, target.target));
    if (target.links.empty() || !xdg_open(target.links.back())) return false;
    shared(state, "send");
    return true;
}

// What a save dialog printed, as text; none when the user chose nothing or
// the dialog could not be run, or ended as its window closes.
std::optional<std::string> dialog_answer(const kit::process::Command& command, std::stop_token closing) {
    kit::process::Command run = command;
    run.stdout_mode = kit::process::Stdio::pipe;
    const auto output = kit::process::run(run, {.stop = std::move(closing)});
    if (!output || !output->status.success()) return std::nullopt;
    std::string text(kit::text::trim_white_space(kit::text::lossy_utf8(output->out)));
    if (text.empty()) return std::nullopt;
    return text;
}

// zenity, else kdialog: the path the user chose to save `name` as. A
// dialog ended by `closing` is a cancel, which asks no other dialog.
std::optional<std::string> ask_save_path(std::string_view name, std::string_view extension, std::string_view kind,
                                         const std::stop_token& closing) {
    fs::path folder = ".";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0' && kit::text::valid_utf8(home)) {
        folder = home;
    }
    const std::string proposed = (folder / fs::path(name)).string();
    const std::string ext(extension);
    if (auto chosen = dialog_answer({.program = "zenity",
                                     .args = {"--file-selection", "--save", "--confirm-overwrite",
                                              "--filename=" + proposed,
                                              "--file-filter=" + std::string(kind) + " | *." + ext}},
                                     closing)) {
        return chosen;
    }
    if (closing.stop_requested()) return std::nullopt;
    return dialog_answer(
        {.program = "kdialog", .args = {"--getsavefilename", proposed, "*." + ext + " | " + std::string(kind)}},
        closing);
}

// The most links followed from the chosen name, as the system's own limit
// for a path: more is a loop.
constexpr int most_links_followed = 40;

// The file that saving to `path` means: a symbolic link the user picked is
// kept and what it points at (through further links) is replaced, as editors
// save through a link. None for a loop of links.
std::optional<fs::path> file_behind_links(fs::path path) {
    for (int followed = 0; followed <= most_links_followed; ++followed) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        const fs::path to = fs::read_symlink(path, ec);
        if (ec) return path;
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    return std::nullopt;
}

// The whole file created or replaced, never left half written over the
// file the user chose to replace.
bool write_chosen_file(const fs::path& path, std::string_view bytes) {
    const auto file = file_behind_links(path);
    return file && write_file_atomically(*file, bytes, {.access = FileAccess::user_document}).has_value();
}

std::uint64_t wall_nanoseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// The window's print request for the call, offering `file_name` for a PDF:
// true when its window took it.
bool print_call(const CallContext& call, std::string_view file_name) {
    if (!call.host.print_page(call.label, file_name)) return false;
    shared(*call.state, "share");
    return true;
}

}  // namespace

HandlerResult handle_share_text(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const auto meeting = call_of(state, args.text("id"));
    if (!meeting) return nullptr;
    const NotesDocument document = share_document_for_call(state, *meeting, args.text("date"));
    const bool chat = args.boolean("chat");
    const bool notes = meeting->notes.has_value();
    switch (meeting->status) {
        case MeetingStatus::recording:
        case MeetingStatus::processing:
            return nullptr;
        case MeetingStatus::ready:
            if (chat) {
                if (!notes) return nullptr;
                const auto app = args.optional_whole("app");
                if (app && *app > static_cast<std::uint64_t>(ChatTarget::plain)) return nullptr;
                const ChatTarget target = app ? static_cast<ChatTarget>(*app) : chat_target_from_name(meeting->app);
                shared(state, "copy");
                return chat_message_for_call(document, state.words, target);
            }
            if (notes) {
                shared(state, "copy");
                return document_markdown(document, state.words, true);
            }
            break;
        case MeetingStatus::failed:
            if (chat) return nullptr;
            break;
    }
    if (!has_turns(*meeting)) return nullptr;
    shared(state, "copy");
    return chat_lines_for_items(document);
}

HandlerResult handle_send_share(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const auto meeting = call_of(state, args.text("id"));
    if (!meeting) return false;
    const NotesDocument document = share_document_for_call(state, *meeting, args.text("date"));
    const std::vector<ChatSendTarget> targets = chat_send_targets(document, state.words);
    const std::uint64_t index = args.whole("index");
    if (index >= targets.size()) return false;
    return send_to_chat(state, document, targets[index]);
}

HandlerResult handle_save_share(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const auto meeting = call_of(state, args.text("id"));
    if (!meeting) return false;
    const NotesDocument document = share_document_for_call(state, *meeting, args.text("date"));
    const std::string name = export_file_name(document.title, local_date_text(document.start), "md");
    const std::string markdown = document_markdown(document, state.words, args.boolean("transcript"));
    const auto chosen = ask_save_path(name, "md", "Markdown", call.closing);
    if (!chosen) return false;
    if (!write_chosen_file(with_extension_if_missing(*chosen, "md"), markdown)) return false;
    shared(state, "share");
    return true;
}

HandlerResult handle_print_sheet(const CallContext& call, const Args& args) {
    auto sheet = build_print_sheet(*call.state, args.text("id"), args.boolean("transcript"));
    return sheet ? std::move(*sheet) : ordered_json(nullptr);
}

HandlerResult handle_send_notes(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    auto index = memory_index_ready(state);
    if (!index) return std::unexpected(index.error());
    const auto facts = gather_person_facts(state.support, args.text("id"), *index ? &**index : nullptr,
                                           me_text(state), args.optional_text("from"));
    if (!facts) return std::unexpected(memory_index_error_text(facts.error()));
    index->reset();
    if (!*facts) return false;
    const PersonFacts& person = **facts;
    const std::string_view url = args.text("url");
    const LinkRow* link = nullptr;
    for (const LinkRow& row : person.links) {
        if (row.send_capable && kit::text::ascii_iequal(row.url, url)) {
            link = &row;
            break;
        }
    }
    if (link == nullptr || !person.send_call) return false;
    const auto meeting = call_of(state, *person.send_call);
    if (!meeting) return false;
    NotesDocument document = share_document_for_call(state, *meeting, "");
    const auto date = args.optional_text("date");
    document.date = date ? std::string(*date) : people_dates(state.words.language, state.hour24).date_time(document.start);
    const auto target = fill_chat_link(document, state.words, person.name, link->url);
    if (!target) return false;
    return send_to_chat(state, document, *target);
}

HandlerResult handle_save_pdf(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const auto meeting = call_of(state, args.text("id"));
    if (!meeting) return false;
    // The dialog offers the call's title as the file, as a Markdown share
    // names it.
    const NotesDocument document = share_document_for_call(state, *meeting, "");
    return print_call(call, export_file_name(document.title, local_date_text(document.start), "pdf"));
}

HandlerResult handle_share_file(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const auto meeting = call_of(state, args.text("id"));
    if (!meeting) return false;
    const bool pdf = args.boolean("pdf");
    NotesDocument document = share_document_for_call(state, *meeting, args.text("date"));
    const std::string name = export_file_name(document.title, local_date_text(document.start), pdf ? "pdf" : "md");
    auto folder = make_share_folder(temp_folder(), wall_nanoseconds());
    if (!folder) return std::unexpected(folder.error());
    if (pdf) return print_call(call, name);
    const auto written =
        write_share_file(*folder, name, document_markdown(document, state.words, args.boolean("transcript")));
    if (!written) return std::unexpected(written.error());
    // The folder, not the file: the file manager shows it ready to drag.
    if (!xdg_open(folder->path().string())) return false;
    shared(state, "share");
    return true;
}

HandlerResult handle_set_export_folder(const CallContext& call, const Args& args) {
    const std::string folder(kit::text::trim_white_space(args.text("folder")));
    if (!folder.empty()) {
        if (auto checked = check_export_folder(folder); !checked) return std::unexpected(checked.error());
    }
    auto saved = edit_prefs(call.state->support, [&](Prefs& prefs) {
        if (folder.empty()) {
            prefs.export_folder.reset();
        } else {
            prefs.export_folder = folder;
        }
    });
    if (!saved) return std::unexpected(saved.error());
    return saved->export_folder ? ordered_json(*saved->export_folder) : ordered_json(nullptr);
}

HandlerResult handle_export_all_to_folder(const CallContext& call, const Args&) {
    const fs::path& support = call.state->support;
    const Prefs prefs = load_prefs_without_key(support);
    const std::string folder(kit::text::trim_white_space(prefs.export_folder.value_or("")));
    if (folder.empty()) return 0;
    if (auto checked = check_export_folder(folder); !checked) return std::unexpected(checked.error());
    std::uint64_t written = 0;
    for (const Meeting& meeting : list_meetings(support)) {
        if (!meeting.notes) continue;
        if (auto path = export_notes_to_folder(folder, meeting); !path) return std::unexpected(path.error());
        ++written;
    }
    return written;
}

}  // namespace vobi::window
