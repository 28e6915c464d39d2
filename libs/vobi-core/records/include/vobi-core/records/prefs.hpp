#pragma once
// The user's preferences, stored as settings.json at the top of the support
// folder. Nothing caches them: every user calls `load_prefs` when it needs a
// setting and changes them by a read-modify-write of the whole record.
//
// Reading is forgiving: a missing, unreadable or unacceptable file gives the
// defaults, and most fields fall back to their own default when their value
// is wrong. The cloud API key lives in the desktop's secret store, never in
// the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/secret_store.hpp"

namespace vobi {

enum class StartMode : std::uint8_t { ask, calendar, always, never };
enum class CallPolicy : std::uint8_t { default_, take_notes, ask, never };
enum class OtherAppsMode : std::uint8_t { default_, never };
enum class PillMode : std::uint8_t { few_seconds, whole_call, never };
enum class NotesTier : std::uint8_t { fast, balanced, precise };

std::string_view word_of(StartMode v);
std::string_view word_of(CallPolicy v);
std::string_view word_of(OtherAppsMode v);
std::string_view word_of(PillMode v);
std::string_view word_of(NotesTier v);

// A call application met so far.
struct SeenApp {
    std::string id;
    std::string name;
    bool operator==(const SeenApp&) const = default;
};

struct Prefs {
    bool muted = false;
    bool no_auto_update = false;
    std::optional<bool> share_diagnostics;
    std::optional<std::string> settings_tab;
    StartMode start = StartMode::ask;
    std::vector<SeenApp> call_apps;
    std::map<std::string, CallPolicy> call_policies;  // never holds `default_`
    OtherAppsMode other_apps = OtherAppsMode::default_;
    PillMode recording_pill = PillMode::few_seconds;
    std::set<std::string> no_pill;
    std::optional<std::string> microphone;
    bool told_consent = false;
    std::optional<bool> memory;
    std::optional<double> memory_paused_until;  // seconds since 1970
    std::string your_name;
    NotesTier notes_model = NotesTier::fast;
    bool keep_audio = true;
    bool no_call_context = false;
    std::vector<std::string> words;
    std::optional<std::string> cloud_provider;
    std::optional<std::string> cloud_api_key;  // a secret: never in settings.json
    std::optional<std::string> cloud_model;
    std::optional<std::string> calendar_ics_url;
    std::optional<std::string> export_folder;

    // Set by `load_prefs` when the secret store could not be reached: the key
    // is unknown, not absent, and `save_prefs` then leaves the stored item
    // alone instead of removing it. Not part of the record.
    bool cloud_api_key_unknown = false;

    bool operator==(const Prefs&) const = default;
};

// Every field at its default; the record read from "{}". Never consults the
// secret store.
Prefs default_prefs();

// The record reader and writer of settings.json (the key stays out of the text).
json::Read<Prefs> read_prefs(std::string_view text);
std::string write_prefs(const Prefs& prefs);
// `SeenApp` as an element of `callApps` (value path).
json::Read<SeenApp> read_seen_app(const json::Node& node, json::Path path);

// The preferences of the support folder; never fails. The key comes from the
// file when it holds one (an old file), else from `secrets`.
Prefs load_prefs(const std::filesystem::path& support, SecretStore& secrets);
Prefs load_prefs(const std::filesystem::path& support);
// The preferences without asking the secret store (the key is unknown unless
// an old file holds it): for programs that never use the key and must not
// make the desktop prompt to unlock a keyring. Never saved back as such.
Prefs load_prefs_without_key(const std::filesystem::path& support);

// How settings.json gave the preferences. A damaged file (one that is there
// but gives no record, which `save_prefs` keeps aside before replacing it)
// reads as the defaults like a missing one, but the user's own choices are
// then unknown, not absent: a caller about to act on a default that could
// undo a choice (delete audio, remember voices) can hold back while the file
// stays damaged.
enum class PrefsFileState : std::uint8_t {
    read,     // the file gave the preferences
    missing,  // no file: the defaults are all there is
    damaged,  // the file is there but empty, unreadable or not a valid record
};
struct PrefsLoad {
    Prefs prefs;  // as `load_prefs_without_key` gives them: the defaults unless read
    PrefsFileState state = PrefsFileState::missing;
};
// `load_prefs_without_key` that also says how the file was found.
PrefsLoad load_prefs_checked(const std::filesystem::path& support);

// Saves settings.json atomically and the key to `secrets`. A key that is set
// is stored first: when the store refuses it nothing is written, so a key read
// from an old file is not lost. A key that is none removes the item, unless it
// is unknown (see `cloud_api_key_unknown`). A settings.json that does not read
// is first kept as settings.json.unreadable (when no such copy exists yet).
Result save_prefs(const std::filesystem::path& support, const Prefs& prefs, SecretStore& secrets);
Result save_prefs(const std::filesystem::path& support, const Prefs& prefs);

}  // namespace vobi
