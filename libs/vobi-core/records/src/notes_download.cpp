/*
 * Keeps two small status files in the support folder, one for the notes model download and one for
 * a failed fetch of the voice models. Both saves turn an optional argument into optional text, and
 * one shared helper then replaces the file or removes it, so a missing file stands for nothing to
 * tell. The check for the voice models looks at the file's presence and not at its text.
 */
#include "vobi-core/records/notes_download.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <unistd.h>

#include "vobi-core/records/json_write.hpp"

namespace vobi {

namespace fs = std::filesystem;

std::string_view word_of(DownloadState state) {
    switch (state) {
        case DownloadState::getting:
            return "getting";
        case DownloadState::failed:
            return "failed";
        case DownloadState::no_room:
            return "noRoom";
    }
    // Reached only by a value that is none of the enumerators, such as a number cast to the type.
    return "failed";
}

std::string notes_download_text(NotesTier model, DownloadState state, double share, double at) {
    double written = 0.0;
    // Only a running download has a share: the other states write 0 whatever the caller passed. A
    // share of 1.2 is written as 1 and one of -0.1 as 0, while NaN goes on to float_text as it is.
    if (state == DownloadState::getting) written = std::isnan(share) ? share : std::clamp(share, 0.0, 1.0);
    std::string out = "{\"model\":";
    json::append_json_string(out, word_of(model));
    out += ",\"state\":";
    json::append_json_string(out, word_of(state));
    out += ",\"share\":" + json::float_text(written);
    out += ",\"at\":" + json::float_text(at);
    out += '}';
    return out;
}

namespace {

// The file `name` of the support folder: replaced atomically by `text`
// (through a temporary file "<temp_prefix><unique><temp_suffix>"), or
// removed when there is none (a missing file is success).
Result replace_or_remove(const fs::path& support, std::string_view name, std::string_view temp_prefix,
                         std::string_view temp_suffix, const std::optional<std::string>& text) {
    const fs::path path = support / name;
    if (!text) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(os_error(errno, "cannot remove " + path.string()));
        }
        return {};
    }
    std::error_code ec;
    fs::create_directories(support, ec);
    if (ec) return std::unexpected(Error{ec, "vobi-core: cannot create " + support.string() + ": " + ec.message()});
    // The unique part keeps two writers from filling the same temporary file.
    const fs::path temp = support / (std::string(temp_prefix) + unique_temp_part() + std::string(temp_suffix));
    return replace_file_via(path, temp, *text);
}

}  // namespace

Result save_notes_download_state(const fs::path& support, NotesTier model, std::optional<DownloadState> state,
                                 double share, double at) {
    std::optional<std::string> text;
    // Without a state the text stays none, which removes the file; model, share and at then have
    // no effect.
    if (state) text = notes_download_text(model, *state, share, at);
    return replace_or_remove(support, "notes-download.json", ".notes-download-", ".json", text);
}

Result save_voice_models_failure(const fs::path& support, const std::optional<std::string>& reason) {
    std::optional<std::string> line;
    if (reason) {
        line = *reason;
        // The reason must stay on one line: "a\nb" becomes "a b" and a final newline. An empty
        // reason still makes a file, so it still counts as a failure.
        std::replace(line->begin(), line->end(), '\n', ' ');
        *line += '\n';
    }
    return replace_or_remove(support, voice_models_failed_name, ".voice-models-failed-", ".tmp", line);
}

bool voice_models_fetch_failed(const fs::path& support) {
    std::error_code ec;
    // With an error code the check does not throw; a path that cannot be looked up counts as no
    // failure.
    return fs::is_regular_file(support / voice_models_failed_name, ec);
}

}  // namespace vobi
