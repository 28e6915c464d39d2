#include "vobi-window/handlers.hpp"

#include <fmt/format.h>

#include <kit-text/text.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/meeting_store.hpp>

#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

// 64 "=" between two empty lines.
constexpr std::string_view notice_separator =
    "\n\n================================================================\n\n";

}  // namespace

std::expected<std::string_view, std::string> meeting_id_of(std::string_view command, std::string_view id) {
    if (!valid_meeting_id(id)) {
        return std::unexpected(fmt::format("vobi-window: command \"{}\": the id is not a meeting id", command));
    }
    return id;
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
    call.host.fit(call.label, args.number("height"));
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
