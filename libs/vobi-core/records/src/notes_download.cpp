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
    return "failed";
}

std::string notes_download_text(NotesTier model, DownloadState state, double share, double at) {
    double written = 0.0;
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

Result save_notes_download_state(const fs::path& support, NotesTier model, std::optional<DownloadState> state,
                                 double share, double at) {
    const fs::path path = support / "notes-download.json";
    if (!state) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(os_error(errno, "cannot remove " + path.string()));
        }
        return {};
    }
    std::error_code ec;
    fs::create_directories(support, ec);
    if (ec) return std::unexpected(Error{ec, "vobi-core: cannot create " + support.string() + ": " + ec.message()});
    const fs::path temp = support / (".notes-download-" + unique_temp_part() + ".json");
    return replace_file_via(path, temp, notes_download_text(model, *state, share, at));
}

Result save_voice_models_failure(const fs::path& support, const std::optional<std::string>& reason) {
    const fs::path path = support / voice_models_failed_name;
    if (!reason) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(os_error(errno, "cannot remove " + path.string()));
        }
        return {};
    }
    std::error_code ec;
    fs::create_directories(support, ec);
    if (ec) return std::unexpected(Error{ec, "vobi-core: cannot create " + support.string() + ": " + ec.message()});
    std::string line = *reason;
    std::replace(line.begin(), line.end(), '\n', ' ');
    const fs::path temp = support / (".voice-models-failed-" + unique_temp_part() + ".tmp");
    return replace_file_via(path, temp, line + "\n");
}

bool voice_models_fetch_failed(const fs::path& support) {
    std::error_code ec;
    return fs::is_regular_file(support / voice_models_failed_name, ec);
}

}  // namespace vobi
