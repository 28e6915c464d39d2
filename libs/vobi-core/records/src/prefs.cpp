#include "vobi-core/records/prefs.hpp"

#include <array>
#include <cstdlib>

#include <unistd.h>

#include "vobi-core/records/json_write.hpp"

namespace vobi {

namespace fs = std::filesystem;
using json::Kind;
using json::Node;
using json::Path;

namespace {

constexpr std::array<std::string_view, 4> start_words{"ask", "calendar", "always", "never"};
constexpr std::array<std::string_view, 4> policy_words{"default", "takeNotes", "ask", "never"};
constexpr std::array<std::string_view, 2> other_apps_words{"default", "never"};
constexpr std::array<std::string_view, 3> pill_words{"fewSeconds", "wholeCall", "never"};
constexpr std::array<std::string_view, 3> tier_words{"fast", "balanced", "precise"};

constexpr std::array<json::FieldRule, 24> prefs_fields{{
    {"muted"}, {"noAutoUpdate"}, {"shareDiagnostics"}, {"settingsTab"}, {"start"}, {"callApps"},
    {"callPolicies"}, {"otherApps"}, {"recordingPill"}, {"noPill"}, {"microphone"}, {"toldConsent"},
    {"memory"}, {"memoryPausedUntil"}, {"yourName"}, {"notesModel"}, {"keepAudio"}, {"noCallContext"},
    {"words"}, {"cloudProvider"}, {"cloudApiKey"}, {"cloudModel"}, {"calendarIcsUrl"}, {"exportFolder"},
}};
constexpr json::RecordShape prefs_shape{"struct Prefs", "", prefs_fields};

constexpr std::array<json::FieldRule, 2> seen_app_fields{{{"id", true, false}, {"name", true, false}}};
constexpr json::RecordShape seen_app_shape{"struct SeenApp", "struct SeenApp with 2 elements", seen_app_fields};

// The lenient reading of a word field: a word, or an object with exactly one
// member whose key is a word and whose value is null; anything else is none.
template <std::size_t N>
std::optional<std::size_t> lenient_word(const nlohmann::json& v, const std::array<std::string_view, N>& words) {
    const auto find = [&](std::string_view text) -> std::optional<std::size_t> {
        for (std::size_t k = 0; k < N; ++k) {
            if (words[k] == text) return k;
        }
        return std::nullopt;
    };
    if (v.is_string()) return find(v.get_ref<const std::string&>());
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
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<SeenApp> lenient_seen_apps(const nlohmann::json& v) {
    if (!v.is_array()) return {};
    std::vector<SeenApp> out;
    for (const auto& item : v) {
        auto app = json::read_value<SeenApp>(item, read_seen_app);
        if (!app) return {};
        out.push_back(std::move(*app));
    }
    return out;
}

json::Status read_prefs_field(Prefs& p, std::size_t field, const Node& node) {
    // The strict fields first: a bad value there makes the whole file unacceptable.
    switch (field) {
        case 0:
        case 1: {
            auto b = json::read_bool(node);
            if (!b) return std::unexpected(std::move(b.error()));
            (field == 0 ? p.muted : p.no_auto_update) = *b;
            return {};
        }
        case 3: {
            auto tab = json::read_optional<std::string>(node, json::read_text);
            if (!tab) return std::unexpected(std::move(tab.error()));
            p.settings_tab = std::move(*tab);
            return {};
        }
        default: break;
    }
    // Lenient: the value taken whole (a repeated key inside counts with its last value).
    const nlohmann::json v = json::node_to_value(node);
    switch (field) {
        case 2: p.share_diagnostics = lenient_bool(v); break;
        case 4: p.start = static_cast<StartMode>(lenient_word(v, start_words).value_or(0)); break;
        case 5: p.call_apps = lenient_seen_apps(v); break;
        case 6:
            p.call_policies.clear();
            if (v.is_object()) {
                for (const auto& [id, value] : v.items()) {
                    const auto word = lenient_word(value, policy_words);
                    if (word && *word != 0) p.call_policies[id] = static_cast<CallPolicy>(*word);
                }
            }
            break;
        case 7: p.other_apps = static_cast<OtherAppsMode>(lenient_word(v, other_apps_words).value_or(0)); break;
        case 8: p.recording_pill = static_cast<PillMode>(lenient_word(v, pill_words).value_or(0)); break;
        case 9: {
            const auto ids = lenient_texts(v);
            p.no_pill = ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
            break;
        }
        case 10: p.microphone = lenient_text(v); break;
        case 11: p.told_consent = lenient_bool(v).value_or(false); break;
        case 12: p.memory = lenient_bool(v); break;
        case 13:
            p.memory_paused_until = v.is_number() ? std::optional<double>(node.as_f64()) : std::nullopt;
            break;
        case 14: p.your_name = lenient_text(v).value_or(""); break;
        case 15: p.notes_model = static_cast<NotesTier>(lenient_word(v, tier_words).value_or(0)); break;
        case 16: p.keep_audio = lenient_bool(v).value_or(true); break;
        case 17: p.no_call_context = lenient_bool(v).value_or(false); break;
        case 18: p.words = lenient_texts(v).value_or(std::vector<std::string>{}); break;
        case 19: p.cloud_provider = lenient_text(v); break;
        case 20: p.cloud_api_key = lenient_text(v); break;
        case 21: p.cloud_model = lenient_text(v); break;
        case 22: p.calendar_ics_url = lenient_text(v); break;
        case 23: p.export_folder = lenient_text(v); break;
        default: break;
    }
    return {};
}

json::Read<Prefs> read_prefs_node(const Node& node, Path path) {
    // Only an object or an array can hold preferences.
    if (node.kind != Kind::object && node.kind != Kind::array) {
        return std::unexpected(json::type_error(node, prefs_shape.name));
    }
    Prefs p;
    auto st = json::read_record(node, path, prefs_shape,
                                [&](std::size_t field, const Node& value) { return read_prefs_field(p, field, value); });
    if (!st) return std::unexpected(std::move(st.error()));
    return p;
}

}  // namespace

std::string_view word_of(StartMode v) { return start_words[static_cast<std::size_t>(v)]; }
std::string_view word_of(CallPolicy v) { return policy_words[static_cast<std::size_t>(v)]; }
std::string_view word_of(OtherAppsMode v) { return other_apps_words[static_cast<std::size_t>(v)]; }
std::string_view word_of(PillMode v) { return pill_words[static_cast<std::size_t>(v)]; }
std::string_view word_of(NotesTier v) { return tier_words[static_cast<std::size_t>(v)]; }

json::Read<SeenApp> read_seen_app(const Node& node, Path path) {
    SeenApp app;
    auto st = json::read_record(node, path, seen_app_shape, [&](std::size_t field, const Node& value) -> json::Status {
        auto text = json::read_text(value);
        if (!text) return std::unexpected(std::move(text.error()));
        (field == 0 ? app.id : app.name) = std::move(*text);
        return {};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return app;
}

json::Read<Prefs> read_prefs(std::string_view text) { return json::read_document<Prefs>(text, read_prefs_node); }

Prefs default_prefs() {
    auto p = read_prefs("{}");
    if (!p) std::abort();  // "empty preferences have defaults"
    return *p;
}

std::string write_prefs(const Prefs& p) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["muted"] = p.muted;
    o["noAutoUpdate"] = p.no_auto_update;
    if (p.share_diagnostics) o["shareDiagnostics"] = *p.share_diagnostics;
    if (p.settings_tab) o["settingsTab"] = *p.settings_tab;
    o["start"] = word_of(p.start);
    nlohmann::ordered_json apps = nlohmann::ordered_json::array();
    for (const SeenApp& app : p.call_apps) {
        nlohmann::ordered_json a = nlohmann::ordered_json::object();
        a["id"] = app.id;
        a["name"] = app.name;
        apps.push_back(std::move(a));
    }
    o["callApps"] = std::move(apps);
    nlohmann::ordered_json policies = nlohmann::ordered_json::object();
    for (const auto& [id, policy] : p.call_policies) policies[id] = word_of(policy);  // std::map: byte order
    o["callPolicies"] = std::move(policies);
    o["otherApps"] = word_of(p.other_apps);
    o["recordingPill"] = word_of(p.recording_pill);
    nlohmann::ordered_json no_pill = nlohmann::ordered_json::array();
    for (const std::string& id : p.no_pill) no_pill.push_back(id);
    o["noPill"] = std::move(no_pill);
    if (p.microphone) o["microphone"] = *p.microphone;
    o["toldConsent"] = p.told_consent;
    if (p.memory) o["memory"] = *p.memory;
    if (p.memory_paused_until) o["memoryPausedUntil"] = *p.memory_paused_until;  // not finite: null
    if (!p.your_name.empty()) o["yourName"] = p.your_name;
    o["notesModel"] = word_of(p.notes_model);
    o["keepAudio"] = p.keep_audio;
    o["noCallContext"] = p.no_call_context;
    if (!p.words.empty()) o["words"] = p.words;
    if (p.cloud_provider) o["cloudProvider"] = *p.cloud_provider;
    if (p.cloud_model) o["cloudModel"] = *p.cloud_model;
    if (p.calendar_ics_url) o["calendarIcsUrl"] = *p.calendar_ics_url;
    if (p.export_folder) o["exportFolder"] = *p.export_folder;
    return json::write_indented_json(o);
}

namespace {

PrefsLoad read_settings_file(const fs::path& support) {
    const fs::path file = support / "settings.json";
    if (auto bytes = read_whole_file(file)) {
        if (bytes->empty()) return {default_prefs(), PrefsFileState::missing};
        if (auto read = read_prefs(*bytes)) return {std::move(*read), PrefsFileState::read};
        return {default_prefs(), PrefsFileState::damaged};
    }
    // Only a file that is not there at all is missing; one that cannot be
    // read (a folder in its place, a dangling link) hides the user's choices.
    std::error_code ec;
    const bool absent = fs::symlink_status(file, ec).type() == fs::file_type::not_found;
    return {default_prefs(), absent ? PrefsFileState::missing : PrefsFileState::damaged};
}

}  // namespace

Prefs load_prefs(const fs::path& support, SecretStore& secrets) {
    Prefs p = std::move(read_settings_file(support).prefs);
    if (!p.cloud_api_key) {
        if (auto key = secrets.lookup()) p.cloud_api_key = std::move(*key);
        else p.cloud_api_key_unknown = true;
    }
    return p;
}

Prefs load_prefs(const fs::path& support) {
    DesktopSecretStore secrets;
    return load_prefs(support, secrets);
}

Prefs load_prefs_without_key(const fs::path& support) { return std::move(load_prefs_checked(support).prefs); }

PrefsLoad load_prefs_checked(const fs::path& support) {
    PrefsLoad load = read_settings_file(support);
    if (!load.prefs.cloud_api_key) load.prefs.cloud_api_key_unknown = true;
    return load;
}

Result save_prefs(const fs::path& support, const Prefs& p, SecretStore& secrets) {
    std::error_code ec;
    fs::create_directories(support, ec);
    if (ec) return std::unexpected(Error{ec, "vobi-core: cannot create " + support.string() + ": " + ec.message()});
    if (p.cloud_api_key) {
        if (auto st = secrets.store(*p.cloud_api_key); !st) return st;
    }
    // A settings.json that does not read is kept aside once before it is
    // replaced, so that the user's settings can still be recovered by hand.
    const fs::path file = support / "settings.json";
    if (auto old = read_whole_file(file); old && !old->empty() && !read_prefs(*old)) {
        ::link(file.c_str(), (support / "settings.json.unreadable").c_str());  // an older copy stays
    }
    const fs::path temp = support / (".settings-" + unique_temp_part() + ".json");
    if (auto st = replace_file_via(support / "settings.json", temp, write_prefs(p)); !st) return st;
    if (!p.cloud_api_key && !p.cloud_api_key_unknown) return secrets.clear();
    return {};
}

Result save_prefs(const fs::path& support, const Prefs& p) {
    DesktopSecretStore secrets;
    return save_prefs(support, p, secrets);
}

}  // namespace vobi
