/*
 * Loads and saves the user's preferences: settings.json in the support folder, and the cloud API
 * key in a secret store. A load parses the file through one field table, falls back to defaults
 * when that fails, and asks the store for a key the file lacks. A save stores the key, sets a
 * damaged file aside, replaces the file and last clears a key that was given up. The flag
 * cloud_api_key_unknown ties the two together: it has to travel from load to save, or a key that
 * could not be looked up would be erased.
 */
#include "vobi-core/records/prefs.hpp"

#include <array>
#include <cstdlib>

#include <unistd.h>

#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/json_write.hpp"

namespace vobi {

namespace fs = std::filesystem;
using json::Kind;
using json::Node;
using json::Path;

namespace {

// In these lists the position of a word is the value of its enumerator: word_of indexes with it
// and LenientWord casts back to it. A word added or moved here needs the same change in the enum,
// or saved settings change their meaning.
constexpr std::array<std::string_view, 4> start_words{"ask", "calendar", "always", "never"};
constexpr std::array<std::string_view, 4> policy_words{"default", "takeNotes", "ask", "never"};
constexpr std::array<std::string_view, 2> other_apps_words{"default", "never"};
constexpr std::array<std::string_view, 3> pill_words{"fewSeconds", "wholeCall", "never"};
constexpr std::array<std::string_view, 3> tier_words{"fast", "balanced", "precise"};

// The lenient reading of a word field: a word, or an object with exactly one
// member whose key is a word and whose value is null; anything else is none.
template <std::size_t N>
std::optional<std::size_t> lenient_word(const nlohmann::json& v, const std::array<std::string_view, N>& words) {
    const auto find = [&](std::string_view text) -> std::optional<std::size_t> {
        for (std::size_t k = 0; k < N; ++k) {
            // The match is exact, with case: "Never" is not a word of these lists.
            if (words[k] == text) return k;
        }
        return std::nullopt;
    };
    if (v.is_string()) return find(v.get_ref<const std::string&>());
    // The size is tested first, since an empty object has no first member to look at. With
    // policy_words both "never" and {"never": null} give 3, while {"never": 1} gives none.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return find(v.begin().key());
    return std::nullopt;
}

std::optional<std::string> lenient_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

std::optional<bool> lenient_bool(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
}

std::optional<std::vector<std::string>> lenient_texts(const nlohmann::json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : v) {
        // One item of another type refuses the list: ["a", 1] gives none and not ["a"]. An empty
        // array is a list like any other and gives an empty one.
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

using json::field;
using json::may_end;
using json::optional;
using json::required;

// clang-format off
constexpr auto seen_app_table = json::table<SeenApp>("struct SeenApp", {
    field<&SeenApp::id, json::AsText>("id", required),
    field<&SeenApp::name, json::AsText>("name", required),
});
// clang-format on

std::vector<SeenApp> lenient_seen_apps(const nlohmann::json& v) {
    if (!v.is_array()) return {};
    std::vector<SeenApp> out;
    for (const auto& item : v) {
        auto app = json::read_value<SeenApp>(item, read_seen_app);
        // One entry that does not read empties the whole list, with the good entries before it.
        if (!app) return {};
        out.push_back(std::move(*app));
    }
    return out;
}

std::map<std::string, CallPolicy> lenient_policies(const nlohmann::json& v) {
    std::map<std::string, CallPolicy> out;
    if (!v.is_object()) return out;
    for (const auto& [id, value] : v.items()) {
        const auto word = lenient_word(value, policy_words);
        // Here a bad entry is dropped alone, unlike in the lists above. Position 0 is "default",
        // which is the same as no entry: {"a": "never", "b": "default", "c": "x"} keeps only a,
        // with the value 3.
        if (word && *word != 0) out[id] = static_cast<CallPolicy>(*word);
    }
    return out;
}

std::set<std::string> lenient_id_set(const nlohmann::json& v) {
    const auto ids = lenient_texts(v);
    // An id given twice counts once, and one item that is not a text empties the set.
    return ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
}

// The strict fields use the shared codecs: a bad value there makes the whole
// file unacceptable. The lenient ones read the value taken whole (a key
// repeated inside counts with its last value), and a value of the wrong shape
// gives the field its default.
template <auto Read, class Writer>
struct Lenient : Writer {
    // Hides the strict read of the Writer and keeps its write, so a field is lenient on the way in
    // only. The path is unused because no error is reported from here.
    static auto read(const Node& v, Path) { return Read(json::node_to_value(v)); }
};

// Words is taken by reference, so it has to be an array with static storage, and its order has to
// be that of E.
template <class E, const auto& Words>
struct LenientWord {
    static std::optional<E> read(const Node& v, Path) {
        const auto word = lenient_word(json::node_to_value(v), Words);
        if (!word) return std::nullopt;
        return static_cast<E>(*word);
    }
    static std::string_view write(E e) { return word_of(e); }
};

struct LenientNumber : json::AsF64 {
    static std::optional<double> read(const Node& v, Path) {
        // A number in quotes is not a number here: "5" gives none. Writing is inherited from
        // AsF64.
        if (!v.is_number()) return std::nullopt;
        return v.as_f64();
    }
};

struct AsSeenApps : json::AsListOf<json::AsRecord<seen_app_table>> {
    static std::optional<std::vector<SeenApp>> read(const Node& v, Path) {
        // The result holds a value even for a wrong shape, namely an empty list; the same goes for
        // the policies and the id set below.
        return lenient_seen_apps(json::node_to_value(v));
    }
};

struct AsPolicies {
    static std::optional<std::map<std::string, CallPolicy>> read(const Node& v, Path) {
        return lenient_policies(json::node_to_value(v));
    }
    static nlohmann::json write(const std::map<std::string, CallPolicy>& policies) {
        // Made an object at once, so that an empty map is written as {} and not as null.
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [id, policy] : policies) out[id] = word_of(policy);
        return out;
    }
};

struct AsIdSet {
    static std::optional<std::set<std::string>> read(const Node& v, Path) {
        return lenient_id_set(json::node_to_value(v));
    }
    static nlohmann::json write(const std::set<std::string>& ids) {
        // Made an array at once, so that an empty set is written as [] and not as null. The ids
        // come out sorted, so equal sets give equal text.
        nlohmann::json out = nlohmann::json::array();
        for (const std::string& id : ids) out.push_back(id);
        return out;
    }
};

using LenientBool = Lenient<&lenient_bool, json::AsBool>;
using LenientText = Lenient<&lenient_text, json::AsText>;
using LenientTexts = Lenient<&lenient_texts, json::AsListOf<json::AsText>>;

// settings.json is written in this order.
// clang-format off
constexpr auto prefs_table = json::table<Prefs>("struct Prefs", {
    field<&Prefs::muted, json::AsBool>("muted", optional | may_end),
    field<&Prefs::no_auto_update, json::AsBool>("noAutoUpdate", optional | may_end),
    field<&Prefs::share_diagnostics, LenientBool>("shareDiagnostics", optional | may_end),
    field<&Prefs::settings_tab, json::AsText>("settingsTab", optional | may_end),
    field<&Prefs::start, LenientWord<StartMode, start_words>>("start", optional | may_end),
    field<&Prefs::call_apps, AsSeenApps>("callApps", optional | may_end),
    field<&Prefs::call_policies, AsPolicies>("callPolicies", optional | may_end),
    field<&Prefs::other_apps, LenientWord<OtherAppsMode, other_apps_words>>("otherApps", optional | may_end),
    field<&Prefs::recording_pill, LenientWord<PillMode, pill_words>>("recordingPill", optional | may_end),
    field<&Prefs::no_pill, AsIdSet>("noPill", optional | may_end),
    field<&Prefs::microphone, LenientText>("microphone", optional | may_end),
    field<&Prefs::told_consent, LenientBool>("toldConsent", optional | may_end),
    field<&Prefs::memory, LenientBool>("memory", optional | may_end),
    field<&Prefs::memory_paused_until, LenientNumber>("memoryPausedUntil", optional | may_end),  // not finite: null
    field<&Prefs::your_name, json::SkipEmpty<LenientText>>("yourName", optional | may_end),
    field<&Prefs::notes_model, LenientWord<NotesTier, tier_words>>("notesModel", optional | may_end),
    field<&Prefs::keep_audio, LenientBool>("keepAudio", optional | may_end),
    field<&Prefs::no_call_context, LenientBool>("noCallContext", optional | may_end),
    field<&Prefs::words, json::SkipEmpty<LenientTexts>>("words", optional | may_end),
    field<&Prefs::cloud_provider, LenientText>("cloudProvider", optional | may_end),
    field<&Prefs::cloud_api_key, json::ReadOnly<LenientText>>("cloudApiKey", optional | may_end),  // a secret
    field<&Prefs::cloud_model, LenientText>("cloudModel", optional | may_end),
    field<&Prefs::calendar_ics_url, LenientText>("calendarIcsUrl", optional | may_end),
    field<&Prefs::export_folder, LenientText>("exportFolder", optional | may_end),
});
// clang-format on

json::Read<Prefs> read_prefs_node(const Node& node, Path path) {
    // Only an object or an array can hold preferences.
    if (node.kind != Kind::object && node.kind != Kind::array) {
        // Refuses a bare text, number or null before any field is looked at. Without this check
        // the lenient fields would have no say in it either, as they only judge their own values.
        return std::unexpected(json::type_error(node, prefs_table.name));
    }
    return json::read_table(node, path, prefs_table);
}

}  // namespace

// None of these check the range: the value has to be one of the enumerators, or the index runs
// past the words.
std::string_view word_of(StartMode v) { return start_words[static_cast<std::size_t>(v)]; }
std::string_view word_of(CallPolicy v) { return policy_words[static_cast<std::size_t>(v)]; }
std::string_view word_of(OtherAppsMode v) { return other_apps_words[static_cast<std::size_t>(v)]; }
std::string_view word_of(PillMode v) { return pill_words[static_cast<std::size_t>(v)]; }
std::string_view word_of(NotesTier v) { return tier_words[static_cast<std::size_t>(v)]; }

json::Read<SeenApp> read_seen_app(const Node& node, Path path) { return json::read_table(node, path, seen_app_table); }

json::Read<Prefs> read_prefs(std::string_view text) { return json::read_document<Prefs>(text, read_prefs_node); }

Prefs default_prefs() {
    // The defaults come from the same path as a file with no keys, so the two cannot differ. It
    // fails only if the table demands a key, which is a mistake in the program and not in the
    // user's file.
    auto p = read_prefs("{}");
    if (!p) std::abort();  // "empty preferences have defaults"
    return *p;
}

std::string write_prefs(const Prefs& p) {
    // The ordered type keeps the order of the table; a plain nlohmann::json would sort the keys by
    // name.
    return json::write_indented_json(json::write_table<nlohmann::ordered_json>(p, prefs_table));
}

namespace {

// A few kilobytes in use; a file far larger is damaged, not read.
constexpr std::size_t max_settings_file_bytes = 1024 * 1024;

PrefsLoad read_settings_file(const fs::path& support) {
    const fs::path file = support / "settings.json";
    if (auto bytes = read_whole_file(file, max_settings_file_bytes)) {
        // An empty file is what a crash between creating and filling it, or a
        // full disk, leaves: the user's choices were there and are now unknown.
        if (auto read = read_prefs(*bytes)) return {std::move(*read), PrefsFileState::read};
        return {default_prefs(), PrefsFileState::damaged};
    }
    // Only a file that is not there at all is missing; one that cannot be
    // read (a folder in its place, a dangling link) hides the user's choices.
    std::error_code ec;
    // The link itself is asked and not its target: a dangling link then counts as there, and so as
    // damaged. A lookup that fails for another reason, such as a lack of rights, does not give
    // not_found and is damaged too.
    const bool absent = fs::symlink_status(file, ec).type() == fs::file_type::not_found;
    return {default_prefs(), absent ? PrefsFileState::missing : PrefsFileState::damaged};
}

}  // namespace

Prefs load_prefs(const fs::path& support, SecretStore& secrets) {
    Prefs p = std::move(read_settings_file(support).prefs);
    // A key in the settings file wins, and the store is then not asked at all.
    if (!p.cloud_api_key) {
        // A failed lookup is not the same as no key: the flag set below makes a later save leave
        // the stored key alone.
        if (auto key = secrets.lookup())
            p.cloud_api_key = std::move(*key);
        else
            p.cloud_api_key_unknown = true;
    }
    return p;
}

Prefs load_prefs(const fs::path& support) {
    DesktopSecretStore secrets;
    return load_prefs(support, secrets);
}

// Does not ask the secret store, and drops the state of the file, so the caller cannot tell
// defaults from settings that were read.
Prefs load_prefs_without_key(const fs::path& support) { return std::move(load_prefs_checked(support).prefs); }

PrefsLoad load_prefs_checked(const fs::path& support) {
    PrefsLoad load = read_settings_file(support);
    // The store was not asked, so whether it holds a key is unknown. Saving these preferences
    // unchanged then does not clear it.
    if (!load.prefs.cloud_api_key) load.prefs.cloud_api_key_unknown = true;
    return load;
}

Result save_prefs(const fs::path& support, const Prefs& p, SecretStore& secrets) {
    std::error_code ec;
    fs::create_directories(support, ec);
    if (ec) return std::unexpected(Error{ec, "vobi-core: cannot create " + support.string() + ": " + ec.message()});
    if (p.cloud_api_key) {
        // Stored before the file is touched: when this fails, the old settings.json stays, with
        // any key it still holds.
        if (auto st = secrets.store(*p.cloud_api_key); !st) return st;
    }
    // A settings.json that does not read is kept aside once before it is
    // replaced, so that the user's settings can still be recovered by hand.
    const fs::path file = support / "settings.json";
    std::error_code size_ec;
    // A missing file gives an error here, which is kept apart from the result of the save and only
    // skips the copy. An empty file is skipped too, as it has nothing to recover.
    const auto old_size = fs::file_size(file, size_ec);
    if (!size_ec && old_size > 0 && read_settings_file(support).state == PrefsFileState::damaged) {
        ::link(file.c_str(), (support / "settings.json.unreadable").c_str());  // an older copy stays
    }
    const fs::path temp = support / (".settings-" + unique_temp_part() + ".json");
    // The second name has to be linked before this step, as afterwards settings.json names the new
    // file.
    if (auto st = replace_file_via(support / "settings.json", temp, write_prefs(p)); !st) return st;
    // Comes last, so a save that fails earlier loses no key. No key and no flag means the user has
    // none, and the stored one goes; with the flag it stays. An error from here is returned
    // although the new file is already in place.
    if (!p.cloud_api_key && !p.cloud_api_key_unknown) return secrets.clear();
    return {};
}

Result save_prefs(const fs::path& support, const Prefs& p) {
    DesktopSecretStore secrets;
    return save_prefs(support, p, secrets);
}

}  // namespace vobi
