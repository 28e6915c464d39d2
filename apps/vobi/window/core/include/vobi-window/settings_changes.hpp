#pragma once
// The edits the settings panes send, one small tagged JSON record each, and
// how the calls and notes edits are applied to settings.json.
//
//   CallsChange    {"change": "start" | "pill" | "microphone" | "policy" | "otherApps" | "showPill", ...}
//   MemoryChange   {"change": "on" | "pause" | "resume" | "rebuild" | "forgetEverything", ...}
//   NotesChange    {"kind": "yourName" | "model" | ... , <its one field>}
//
// The readers take the JSON value of the command's `change` argument and
// give the record or the reader's message (what was missing, given twice,
// of the wrong type, or a word outside its list with the words expected).
// Keys a variant does not know are ignored; words are case-sensitive.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/secret_store.hpp>

namespace vobi::window {

namespace calls_change {
struct Start {
    StartMode start;
};
struct Pill {
    PillMode pill;
};
struct Microphone {
    std::optional<std::string> id;  // none: the system default
};
struct Policy {
    std::string id;
    CallPolicy policy;
};
struct OtherApps {
    OtherAppsMode other_apps;
};
struct ShowPill {
    std::string id;
    bool shows;
};
}  // namespace calls_change
using CallsChange = std::variant<calls_change::Start, calls_change::Pill, calls_change::Microphone,
                                 calls_change::Policy, calls_change::OtherApps, calls_change::ShowPill>;

enum class PauseChoice : std::uint8_t { hour, tomorrow, resume };

namespace memory_change {
struct On {
    bool on;
};
struct Pause {
    PauseChoice pause;
};
struct Resume {};
struct Rebuild {};
struct ForgetEverything {};
}  // namespace memory_change
using MemoryChange = std::variant<memory_change::On, memory_change::Pause, memory_change::Resume,
                                  memory_change::Rebuild, memory_change::ForgetEverything>;

// The notes pane's edits, each with its one field.
struct NotesChange {
    enum class Kind : std::uint8_t {
        your_name,
        model,
        keep_audio,
        names,
        add_word,
        remove_word,
        cloud_provider,
        cloud_api_key,
        cloud_model,
    };
    Kind kind = Kind::your_name;
    std::string text;  // the text field of the text variants
    bool on = false;   // keepAudio and names
};

// `repeated`: the keys the record gave more than once, which its JSON value
// cannot show; the tag or a field of the variant among them is refused.
std::expected<CallsChange, std::string> read_calls_change(const nlohmann::json& value,
                                                          std::span<const std::string> repeated = {});
std::expected<MemoryChange, std::string> read_memory_change(const nlohmann::json& value,
                                                            std::span<const std::string> repeated = {});
std::expected<NotesChange, std::string> read_notes_change(const nlohmann::json& value,
                                                          std::span<const std::string> repeated = {});

// The word of a pause choice ("hour", "tomorrow", "resume").
std::string_view word_of(PauseChoice choice);

// The calls edit on the settings as read, and whether the page should show
// the consent note: a first switch to "always" while the user has not been
// told (then `toldConsent` is set too).
bool apply_calls_change(Prefs& prefs, const CallsChange& change);

// The notes edit on the settings as read. Values it does not accept clear
// the setting or leave it as it is; it never fails.
void apply_notes_change_to(Prefs& prefs, const NotesChange& change);

struct NotesChangeApplied {
    Prefs prefs;  // as saved
    bool notes_model_changed = false;
};

// Reads settings.json, applies the notes edit and saves, also when nothing
// changed; the settings as saved or the failure text (a settings.json that
// does not read is not saved over).
std::expected<NotesChangeApplied, std::string> apply_notes_change(const std::filesystem::path& support,
                                                                  const NotesChange& change, SecretStore& secrets);
std::expected<NotesChangeApplied, std::string> apply_notes_change(const std::filesystem::path& support,
                                                                  const NotesChange& change);

}  // namespace vobi::window
