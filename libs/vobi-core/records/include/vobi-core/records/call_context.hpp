#pragma once
// The call context of one meeting: what the call application showed while
// the call ran (`Meetings/<id>/context.json`). The file binds every writer;
// this reader is strict: anything malformed (bad UTF-8, trailing text, a
// missing or mistyped field, a field given twice in one object) means no
// context at all, never a partial one. Unknown keys are skipped. Texts are
// kept exactly as written.
//
// Link texts are data: nothing here decides whether one may be opened.
// `is_openable_link` is the one test for that, for whoever turns a link text
// into something the user can click.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vobi {

// (`CallParticipant`: meeting_utils.hpp already has a `Participant` of its own.)
struct CallParticipant {
    std::string name{};
    bool is_me = false;  // key "isMe"
    bool operator==(const CallParticipant&) const = default;
};

// One span of the active-speaker display, seconds on the context's clock.
struct Speaking {
    std::string name{};
    double start = 0.0;
    double end = 0.0;
    bool operator==(const Speaking&) const = default;
};

struct TimedCaption {
    std::string name{};
    std::string text{};
    double at = 0.0;
    bool operator==(const TimedCaption&) const = default;
};

struct CallContext {
    std::string adapter{};
    std::optional<std::string> title{};
    std::vector<CallParticipant> participants{};
    std::vector<Speaking> speaking{};
    std::vector<TimedCaption> captions{};
    std::optional<std::string> open_chat{};                     // key "openChat"
    std::optional<std::map<std::string, std::string>> links{};  // person name -> link text
    bool operator==(const CallContext&) const = default;
};

inline constexpr std::string_view call_context_file_name = "context.json";

// The text of a context.json; none when it is not a valid context.
std::optional<CallContext> parse_call_context(std::string_view text);
// `<meeting folder>/context.json`; every problem gives none, silently.
std::optional<CallContext> read_call_context(const std::filesystem::path& meeting_folder);

// Whether a link text is of a kind the user expects to open: "mailto:",
// "https:", and the messenger schemes "tg:", "whatsapp:", "signal:" and
// "sgnl:" (scheme compared without regard to ASCII case, something after it).
bool is_openable_link(std::string_view link);

}  // namespace vobi
