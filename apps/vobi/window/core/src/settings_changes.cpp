/*
 * Reads setting changes sent as JSON records and applies them to the preferences. Each reader
 * finds the variant through read_tag, reads its fields through Fields and returns either a typed
 * change or a text naming the first thing wrong. The apply functions work on a Prefs in memory;
 * apply_notes_change also saves and tells whether the notes model changed. The word tables tie the
 * two halves together: a word's position in its table is its enumerator's value or its case
 * number, so their order must not change on one side only.
 */
#include "vobi-window/settings_changes.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include <kit-text/text.hpp>

#include "vobi-window/json_describe.hpp"
#include "vobi-window/settings_edit.hpp"

namespace vobi::window {
namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(value, JsonWording::record), expected);
}

std::string one_of(std::span<const std::string_view> words) {
    std::string list;
    for (const std::string_view word : words) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", word);
    }
    return list;
}

// For the word "week" among the pause words this reads: unknown variant `week`, expected one of
// `hour`, `tomorrow`, `resume`.
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
    return fmt::format("unknown variant `{}`, expected one of {}", word, one_of(words));
}

// A parsed JSON object keeps one value to a key, so a repeat can't be seen in the object itself.
// The caller passes the repeated keys along in `repeated`.
bool given_twice(std::span<const std::string> repeated, std::string_view key) {
    return std::find(repeated.begin(), repeated.end(), key) != repeated.end();
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// The tag of a record: the variant's index in `tags`.
std::expected<std::size_t, std::string> read_tag(const json& value, std::string_view tag_key,
                                                 std::span<const std::string_view> tags,
                                                 std::span<const std::string> repeated) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "internally tagged enum Change"));
    // Tested before the lookup, which would find just one of the values given and hide the
    // conflict.
    if (given_twice(repeated, tag_key)) return std::unexpected(duplicate_field(tag_key));
    const auto found = value.find(tag_key);
    if (found == value.end()) return std::unexpected(fmt::format("missing field `{}`", tag_key));
    if (!found->is_string()) return std::unexpected(invalid_type(*found, "variant identifier"));
    const auto& word = found->get_ref<const std::string&>();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // The comparison is exact, case included. Callers use the index as a case number or cast
        // it to an enumerator.
        if (tags[i] == word) return i;
    }
    return std::unexpected(unknown_variant(word, tags));
}

// The fields of a variant beside the tag. A field the record gives twice is
// refused; other keys, given twice or not, are not looked at.
class Fields {
public:
    // Keeps a reference to the record and a view of the repeated keys, so both must outlive this
    // object. The record must be a JSON object, which read_tag has checked by the time the readers
    // get here.
    Fields(const json& object, std::span<const std::string> repeated) : object_(object), repeated_(repeated) {}

    // None when absent.
    std::expected<const json*, std::string> optional(std::string_view key) const {
        if (given_twice(repeated_, key)) return std::unexpected(duplicate_field(key));
        const auto found = object_.find(key);
        // The pointer leads into the record. A null pointer means the key is absent; a key whose
        // value is JSON null gives a pointer to that value.
        return found == object_.end() ? nullptr : &*found;
    }
    std::expected<const json*, std::string> required(std::string_view key) const {
        auto value = optional(key);
        // Only an absent key is "missing". A field given as JSON null passes here and is then
        // refused by the type checks of text, boolean and word.
        if (value && *value == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
        return value;
    }
    std::expected<std::string, std::string> text(std::string_view key) const {
        auto value = required(key);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_string()) return std::unexpected(invalid_type(**value, "a string"));
        return (*value)->get<std::string>();
    }
    std::expected<bool, std::string> boolean(std::string_view key) const {
        auto value = required(key);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_boolean()) return std::unexpected(invalid_type(**value, "a boolean"));
        return (*value)->get<bool>();
    }
    // A word of an enumeration whose values count 0, 1, ... with `word_of`.
    template <class E, std::size_t N>
    std::expected<E, std::string> word(std::string_view key, const std::array<std::string_view, N>& words) const {
        auto value = required(key);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_string()) return std::unexpected(invalid_type(**value, "variant identifier"));
        const auto& text = (*value)->get_ref<const std::string&>();
        for (std::size_t i = 0; i < N; ++i) {
            // The position is the enumerator's value, so `words` must list the words in the order
            // of the enumeration, from 0 and without gaps.
            if (words[i] == text) return static_cast<E>(i);
        }
        return std::unexpected(unknown_variant(text, words));
    }

private:
    const json& object_;
    std::span<const std::string> repeated_;
};

// Asks the core's own word_of for the word of each value, so the words accepted here can't drift
// from the core's. The values 0 to N - 1 must be valid enumerators, and one beyond N would be
// refused when read.
template <class E, std::size_t N>
std::array<std::string_view, N> words_of_enum() {
    std::array<std::string_view, N> words{};
    for (std::size_t i = 0; i < N; ++i) words[i] = vobi::word_of(static_cast<E>(i));
    return words;
}

const std::array<std::string_view, 4> start_words = words_of_enum<StartMode, 4>();
const std::array<std::string_view, 4> policy_words = words_of_enum<CallPolicy, 4>();
const std::array<std::string_view, 2> other_apps_words = words_of_enum<OtherAppsMode, 2>();
const std::array<std::string_view, 3> pill_words = words_of_enum<PillMode, 3>();
// In the order of PauseChoice: used by position both when a pause is read and in word_of below.
constexpr std::array<std::string_view, 3> pause_words = {"hour", "tomorrow", "resume"};

// The positions are the case numbers in read_calls_change: "policy" is case 3, and "showPill", the
// last, is its default. A new tag needs its case there.
constexpr std::array<std::string_view, 6> calls_tags = {"start",  "pill",      "microphone",
                                                        "policy", "otherApps", "showPill"};
// The positions are the case numbers in read_memory_change, with "forgetEverything" as its
// default.
constexpr std::array<std::string_view, 5> memory_tags = {"on", "pause", "resume", "rebuild", "forgetEverything"};

// The notes variants in order, with the key of their one field and whether
// it is a boolean.
struct NotesVariant {
    std::string_view kind;
    std::string_view field;
    bool boolean;
};
// Must follow the order of NotesChange::Kind, because read_notes_change casts the position to that
// type.
constexpr std::array<NotesVariant, 9> notes_variants = {{
    {"yourName", "name", false},
    {"model", "id", false},
    {"keepAudio", "on", true},
    {"names", "on", true},
    {"addWord", "word", false},
    {"removeWord", "word", false},
    {"cloudProvider", "provider", false},
    {"cloudApiKey", "key", false},
    {"cloudModel", "model", false},
}};

// The cloud providers a key can be for.
constexpr std::array<std::string_view, 3> cloud_providers = {"openai", "mistral", "anthropic"};

// Other white space stays and ends the trimming: a tab, "Ada", a space and a line break lose only
// the tab.
std::string spaces_and_tabs_trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Blank text becomes none, so an optional setting is cleared and doesn't hold an empty string.
std::optional<std::string> trimmed_or_none(std::string_view text) {
    const std::string_view trimmed = kit::text::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// The index isn't checked: `choice` must be one of the three values that have a word.
std::string_view word_of(PauseChoice choice) { return pause_words[static_cast<std::size_t>(choice)]; }

// A record names its variant under "change". {"change":"pill","pill":...} is tag 1, and its "pill"
// field must then be one of pill_words. Keys the variant doesn't use are ignored.
std::expected<CallsChange, std::string> read_calls_change(const json& value, std::span<const std::string> repeated) {
    const auto tag = read_tag(value, "change", calls_tags, repeated);
    if (!tag) return std::unexpected(tag.error());
    const Fields fields(value, repeated);
    switch (*tag) {
        case 0: {
            auto start = fields.word<StartMode>("start", start_words);
            if (!start) return std::unexpected(start.error());
            return calls_change::Start{*start};
        }
        case 1: {
            auto pill = fields.word<PillMode>("pill", pill_words);
            if (!pill) return std::unexpected(pill.error());
            return calls_change::Pill{*pill};
        }
        case 2: {
            auto given = fields.optional("id");
            if (!given) return std::unexpected(given.error());
            const json* id = *given;
            // An absent id and a null one mean the same here: no particular microphone. Anything
            // else that isn't a string is refused.
            if (id == nullptr || id->is_null()) return calls_change::Microphone{std::nullopt};
            if (!id->is_string()) return std::unexpected(invalid_type(*id, "a string"));
            return calls_change::Microphone{id->get<std::string>()};
        }
        case 3: {
            auto id = fields.text("id");
            if (!id) return std::unexpected(id.error());
            auto policy = fields.word<CallPolicy>("policy", policy_words);
            if (!policy) return std::unexpected(policy.error());
            return calls_change::Policy{std::move(*id), *policy};
        }
        case 4: {
            auto mode = fields.word<OtherAppsMode>("otherApps", other_apps_words);
            if (!mode) return std::unexpected(mode.error());
            return calls_change::OtherApps{*mode};
        }
        // Tag 5, "showPill": read_tag gives no index beyond the table.
        default: {
            auto id = fields.text("id");
            if (!id) return std::unexpected(id.error());
            auto shows = fields.boolean("shows");
            if (!shows) return std::unexpected(shows.error());
            return calls_change::ShowPill{std::move(*id), *shows};
        }
    }
}

// {"change":"pause","pause":"tomorrow"} is tag 1, and its word is the pause choice with value 1.
// The last three variants carry no field, so their record is not looked at beyond the tag.
std::expected<MemoryChange, std::string> read_memory_change(const json& value,
                                                            std::span<const std::string> repeated) {
    const auto tag = read_tag(value, "change", memory_tags, repeated);
    if (!tag) return std::unexpected(tag.error());
    const Fields fields(value, repeated);
    switch (*tag) {
        case 0: {
            auto on = fields.boolean("on");
            if (!on) return std::unexpected(on.error());
            return memory_change::On{*on};
        }
        case 1: {
            auto pause = fields.word<PauseChoice>("pause", pause_words);
            if (!pause) return std::unexpected(pause.error());
            return memory_change::Pause{*pause};
        }
        case 2:
            return memory_change::Resume{};
        case 3:
            return memory_change::Rebuild{};
        default:
            return memory_change::ForgetEverything{};
    }
}

// Here the variant stands under "kind", not "change", and the table says which field to read and
// of which type. {"kind":"keepAudio","on":false} is entry 2, a boolean, so `on` becomes false.
std::expected<NotesChange, std::string> read_notes_change(const json& value, std::span<const std::string> repeated) {
    std::array<std::string_view, notes_variants.size()> kinds{};
    for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = notes_variants[i].kind;
    const auto tag = read_tag(value, "kind", kinds, repeated);
    if (!tag) return std::unexpected(tag.error());
    const NotesVariant& variant = notes_variants[*tag];
    const Fields fields(value, repeated);
    // Only one of `on` and `text` is filled, as the variant asks; apply_notes_change_to reads the
    // one that belongs to the kind.
    NotesChange change;
    change.kind = static_cast<NotesChange::Kind>(*tag);
    if (variant.boolean) {
        auto on = fields.boolean(variant.field);
        if (!on) return std::unexpected(on.error());
        change.on = *on;
    } else {
        auto text = fields.text(variant.field);
        if (!text) return std::unexpected(text.error());
        change.text = std::move(*text);
    }
    return change;
}

// Changes the preferences in memory only; saving is left to the caller. The result is true just
// when this change turns on automatic start for a user not yet marked as told about consent.
bool apply_calls_change(Prefs& prefs, const CallsChange& change) {
    bool consent = false;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, calls_change::Start>) {
                prefs.start = c.start;
                if (c.start == StartMode::always && !prefs.told_consent) {
                    consent = true;
                    // Marked at once, so choosing the same mode again returns false.
                    prefs.told_consent = true;
                }
            } else if constexpr (std::is_same_v<T, calls_change::Pill>) {
                prefs.recording_pill = c.pill;
            } else if constexpr (std::is_same_v<T, calls_change::Microphone>) {
                prefs.microphone = c.id;
            } else if constexpr (std::is_same_v<T, calls_change::Policy>) {
                // The default policy is stored as no entry at all, so choosing it removes an
                // earlier choice and adds nothing.
                if (c.policy == CallPolicy::default_) {
                    prefs.call_policies.erase(c.id);
                } else {
                    prefs.call_policies[c.id] = c.policy;
                }
            } else if constexpr (std::is_same_v<T, calls_change::OtherApps>) {
                prefs.other_apps = c.other_apps;
            } else {
                // The remaining variant, ShowPill. The set holds the ids whose pill is hidden, so
                // showing one removes its id.
                if (c.shows) {
                    prefs.no_pill.erase(c.id);
                } else {
                    prefs.no_pill.insert(c.id);
                }
            }
        },
        change);
    return consent;
}

// Changes the preferences in memory, one setting for each kind. Text is cleaned here and not in
// the reader, so a change built directly in code gets the same treatment.
void apply_notes_change_to(Prefs& prefs, const NotesChange& change) {
    using Kind = NotesChange::Kind;
    switch (change.kind) {
        case Kind::your_name:
            prefs.your_name = std::string(kit::text::trim_white_space(change.text));
            break;
        case Kind::model:
            // A word that matches no tier leaves the model as it was, without an error.
            for (const NotesTier tier : {NotesTier::fast, NotesTier::balanced, NotesTier::precise}) {
                if (vobi::word_of(tier) == change.text) prefs.notes_model = tier;
            }
            break;
        case Kind::keep_audio:
            prefs.keep_audio = change.on;
            break;
        case Kind::names:
            // The preference is the negative of the switch: names on means no_call_context off.
            prefs.no_call_context = !change.on;
            break;
        case Kind::add_word: {
            std::string word = spaces_and_tabs_trimmed(change.text);
            if (word.empty()) break;
            // A word already in the list isn't added again, so the list keeps the order of first
            // adding. The comparison is case-sensitive: "Ada" and "ada" are two words.
            if (std::find(prefs.words.begin(), prefs.words.end(), word) == prefs.words.end()) {
                prefs.words.push_back(std::move(word));
            }
            break;
        }
        case Kind::remove_word:
            std::erase(prefs.words, change.text);
            break;
        case Kind::cloud_provider: {
            // " OpenAI " becomes "openai" and is known. A name outside the list clears the
            // provider and does not keep the old one.
            const std::string provider = kit::text::lower(kit::text::trim_white_space(change.text));
            const bool known =
                std::find(cloud_providers.begin(), cloud_providers.end(), provider) != cloud_providers.end();
            prefs.cloud_provider = known ? std::optional<std::string>(provider) : std::nullopt;
            break;
        }
        case Kind::cloud_api_key:
            prefs.cloud_api_key = trimmed_or_none(change.text);
            // A cleared key is known to be absent: saving removes the stored item.
            prefs.cloud_api_key_unknown = false;
            break;
        case Kind::cloud_model:
            prefs.cloud_model = trimmed_or_none(change.text);
            break;
    }
}

std::expected<NotesChangeApplied, std::string> apply_notes_change(const std::filesystem::path& support,
                                                                  const NotesChange& change, SecretStore& secrets) {
    // Read before the edit, as the old model can't be learnt from the saved preferences
    // afterwards.
    const NotesTier before = load_prefs_checked(support).prefs.notes_model;
    auto saved = edit_prefs(
        support, [&](Prefs& p) { apply_notes_change_to(p, change); }, secrets);
    if (!saved) return std::unexpected(std::move(saved.error()));
    // Compares the stored values and not the kind of change: choosing the model already in use, or
    // an unknown one, counts as no change.
    const bool changed = saved->notes_model != before;
    return NotesChangeApplied{std::move(*saved), changed};
}

// The same with the desktop's secret store, for callers that don't bring their own.
std::expected<NotesChangeApplied, std::string> apply_notes_change(const std::filesystem::path& support,
                                                                  const NotesChange& change) {
    DesktopSecretStore secrets;
    return apply_notes_change(support, change, secrets);
}

}  // namespace vobi::window
