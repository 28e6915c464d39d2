/*
 * Finds the folder of the running program, and joins the notice files of a given folder into the
 * text of the acknowledgements view.
 */
#include "vobi-window/program_files.hpp"

#include <string>
#include <system_error>

#include <kit-text/text.hpp>
#include <vobi-core/records/atomic_file.hpp>

namespace vobi::window {
namespace {

// 64 "=" between two empty lines.
constexpr std::string_view notice_separator =
    "\n\n================================================================\n\n";

}  // namespace

std::filesystem::path program_folder() {
    std::error_code ec;
    // The link names the running executable whatever the working directory is; if it can't be
    // read, the working directory stands in.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return ".";
    return exe.parent_path();
}

nlohmann::ordered_json acknowledgements_view(const std::filesystem::path& folder, const kit::words::Words& words) {
    std::string text;
    bool first = true;
    for (const std::string_view name : notice_files) {
        const auto content = read_whole_file(folder / name);
        // An unreadable file is skipped, as is one that isn't UTF-8, which JSON text can't hold.
        // Since `first` changes only after this test, a skipped first file leaves no separator at
        // the top.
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

}  // namespace vobi::window
