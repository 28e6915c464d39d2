/*
 * Turns a usage event and its context into a flat JSON row made of short words, buckets and
 * checked numbers, and checks rows against the same rules. The word lists below serve both sides:
 * the builder picks values from them and the rule tables point at them. build_usage_event_row
 * writes the event's own properties, then the common ones, and passes the result through
 * validate_usage_event_row, so a row that breaks a rule comes back as nullopt. Everything shared
 * is constant, so calls depend on no earlier call.
 */
#include "vobi-core/telemetry/usage_events.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <kit-text/text.hpp>
#include <nlohmann/json.hpp>

#include "vobi-core/records/meeting_utils.hpp"
#include "vobi-core/records/small_utils.hpp"

namespace vobi {

namespace {

// usage_event_name indexes this list with the variant's index, so the order must follow the
// alternatives of UsageEvent. A new alternative needs its name at the same position, and a branch
// in event_property_rules.
constexpr std::string_view event_names[] = {"app_opened",   "recording_saved", "notes_written",
                                            "notes_failed", "models_ready",    "note_shared"};
constexpr std::string_view platforms[] = {"ios", "macos", "windows", "linux"};
// Indexed by the numeric value of Channel in channel_name; reordering either one alone would label
// rows with the wrong channel.
constexpr std::string_view channels[] = {"beta", "preview", "release"};
constexpr std::string_view devices[] = {"iphone", "ipad", "mac", "pc"};
constexpr std::string_view sources[] = {"microphone", "call", "import"};
// Ascending, and one name more than the bounds in minute_bucket, because the last bucket is
// open-ended. The same holds for second_buckets.
constexpr std::string_view minute_buckets[] = {"0-1", "1-5", "5-15", "15-30", "30-60", "60-120", "120+"};
constexpr std::string_view second_buckets[] = {"0-10", "10-30", "30-60", "60-120", "120-300", "300-600", "600+"};
// failure_code writes the word of a parsed failure reason, so a reason added elsewhere must be
// added here too; otherwise its rows fail validation and the builder returns nullopt.
constexpr std::string_view failure_codes[] = {"no-microphone", "microphone-off", "recording", "disk", "voice-models",
                                              "transcription", "notes-model",    "too-long",  "other"};
constexpr std::string_view share_ways[] = {"copy", "share", "send"};

// The four patterns the schema's rules carry. They are compared as texts and
// checked by hand below, not run through a regular-expression engine.
constexpr std::string_view day_pattern = "^20[0-9]{2}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])$";
constexpr std::string_view reference_pattern = "^[0-9a-f]{32}$";
constexpr std::string_view version_pattern = "^[0-9]{1,4}\\.[0-9]{1,4}\\.[0-9]{1,4}$";
constexpr std::string_view os_pattern = "^[0-9]{1,5}\\.[0-9]{1,5}$";

// A rule carries either a word list or a pattern, with the other left empty. The validator walks
// this table in order, so the order decides which of several bad properties is reported.
constexpr PropertyRule common_rules[] = {
    {"event", event_names, {}},  {"day", {}, day_pattern},  {"reference", {}, reference_pattern},
    {"platform", platforms, {}}, {"channel", channels, {}}, {"version", {}, version_pattern},
    {"os", {}, os_pattern},      {"device", devices, {}},
};

constexpr PropertyRule recording_saved_rules[] = {{"source", sources, {}}, {"minutes", minute_buckets, {}}};
constexpr PropertyRule notes_written_rules[] = {{"minutes", minute_buckets, {}}, {"seconds", second_buckets, {}}};
constexpr PropertyRule notes_failed_rules[] = {{"code", failure_codes, {}}};
constexpr PropertyRule models_ready_rules[] = {{"minutes", minute_buckets, {}}};
constexpr PropertyRule note_shared_rules[] = {{"way", share_ways, {}}};

// Identifiers of the maker's mobile application, which alone has beta and
// preview channels; they only need to differ from the Linux identifiers.
constexpr std::string_view mobile_base_id = "app.vobi.phone";
constexpr std::string_view mobile_preview_id = "app.vobi.phone.preview";
// Also ends in ".test", so this identifier yields the beta channel and test_build together.
constexpr std::string_view mobile_test_id = "app.vobi.phone.test";

// A plain range comparison: it ignores the locale and takes bytes above 127, which std::isdigit
// must not be given as a negative char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Both limits are inclusive. The lower one matters because all_of is true for an empty text.
bool all_digits(std::string_view s, std::size_t least, std::size_t most) {
    return s.size() >= least && s.size() <= most && std::all_of(s.begin(), s.end(), is_digit);
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece;
// the result has at least one element. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t k = text.find(at);
        parts.push_back(text.substr(0, k));
        if (k == std::string_view::npos) return parts;
        text.remove_prefix(k + 1);
    }
}

// "1.2.3" passes for three parts, while "1.2.3." splits into four and fails. Leading zeros are
// accepted.
bool dotted_digits(std::string_view text, std::size_t parts_wanted, std::size_t most_digits) {
    const auto parts = split(text, '.');
    return parts.size() == parts_wanted &&
           std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return all_digits(p, 1, most_digits); });
}

// Two digits between 1 and `most`.
bool day_number(std::string_view text, std::uint32_t most) {
    const auto v = parse_two_digits(text, most + 1);
    // The lower bound is tested here, so "00" is refused as a month or day.
    return v && *v >= 1;
}

// Picks the hand-written check by comparing pattern texts. A new pattern needs its own branch
// here, or each value under that rule is refused.
bool matches_pattern(std::string_view pattern, std::string_view value) {
    if (pattern == reference_pattern) {
        return value.size() == 32 &&
               std::all_of(value.begin(), value.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
    }
    if (pattern == os_pattern) return dotted_digits(value, 2, 5);
    if (pattern == version_pattern) return dotted_digits(value, 3, 4);
    // Month and day are checked separately, as in the pattern, not against a calendar:
    // "2024-02-31" passes, "2024-13-01" does not.
    if (pattern == day_pattern) {
        const auto parts = split(value, '-');
        return parts.size() == 3 && all_digits(parts[0], 4, 4) && parts[0].starts_with("20") &&
               day_number(parts[1], 12) && day_number(parts[2], 31);
    }
    return false;  // a pattern the validator does not know passes nothing
}

// A non-empty word list decides alone, by exact, case-sensitive comparison; the pattern is
// consulted only without one.
bool rule_accepts(const PropertyRule& rule, std::string_view value) {
    if (!rule.allowed.empty()) return std::find(rule.allowed.begin(), rule.allowed.end(), value) != rule.allowed.end();
    return matches_pattern(rule.pattern, value);
}

// A duration that is not a finite, non-negative number counts as zero.
double plain_duration(double x) { return std::isfinite(x) && x > 0 ? x : 0.0; }

// N comes from the names, so a bounds array of any other length than N - 1 does not compile.
// Bounds are exclusive: a value equal to one falls into the next bucket.
template <std::size_t N>
std::string_view bucket(double value, const std::array<double, N - 1>& upper, const std::string_view (&names)[N]) {
    for (std::size_t k = 0; k + 1 < N; ++k) {
        if (value < upper[k]) return names[k];
    }
    return names[N - 1];
}

std::string_view trimmed(std::string_view text) { return kit::text::trim_white_space(text); }

// Returns the list's own entry, not the caller's text, so the view stays valid after `value` is
// gone.
std::optional<std::string_view> one_of(std::string_view value, std::span<const std::string_view> allowed) {
    const auto it = std::find(allowed.begin(), allowed.end(), value);
    if (it == allowed.end()) return std::nullopt;
    return *it;
}

}  // namespace

std::string_view usage_event_name(const UsageEvent& event) { return event_names[event.index()]; }

std::string_view channel_name(Channel channel) { return channels[static_cast<std::size_t>(channel)]; }

// test_build depends only on the suffix and the channel only on the whole identifier, so an
// unlisted "x.test" is a test build on the release channel. The distribution matters for the base
// identifier alone.
AppChannel telemetry_channel_of_app_id(std::string_view application_id, Distribution distribution) {
    const std::string_view id = trimmed(application_id);
    AppChannel out;
    out.test_build = id.size() >= 5 && id.ends_with(".test");
    if (id == mobile_preview_id) {
        out.channel = Channel::preview;
    } else if (id == mobile_test_id) {
        out.channel = Channel::beta;
    } else if (id == mobile_base_id) {
        out.channel = distribution == Distribution::store ? Channel::release : Channel::beta;
    } else {
        out.channel = Channel::release;
    }
    return out;
}

std::span<const PropertyRule> common_property_rules() { return common_rules; }

// An empty span and nullopt differ: app_opened is known but has no properties of its own, while
// nullopt means the name is unknown.
std::optional<std::span<const PropertyRule>> event_property_rules(std::string_view event) {
    if (event == "app_opened") return std::span<const PropertyRule>{};
    if (event == "recording_saved") return std::span<const PropertyRule>(recording_saved_rules);
    if (event == "notes_written") return std::span<const PropertyRule>(notes_written_rules);
    if (event == "notes_failed") return std::span<const PropertyRule>(notes_failed_rules);
    if (event == "models_ready") return std::span<const PropertyRule>(models_ready_rules);
    if (event == "note_shared") return std::span<const PropertyRule>(note_shared_rules);
    return std::nullopt;
}

std::string RowFault::text() const {
    switch (kind) {
        case Kind::not_object:
            return "a usage row must be an object";
        case Kind::unknown_event:
            return "a usage row needs a known event name";
        case Kind::property:
            return "usage row property " + property + " is not allowed";
    }
    return {};
}

// A row must hold exactly the common properties plus those of its event, all as strings: eight for
// app_opened, ten for notes_written. The first fault found is returned.
std::expected<void, RowFault> validate_usage_event_row(const nlohmann::json& row) {
    if (!row.is_object()) return std::unexpected(RowFault{.kind = RowFault::Kind::not_object});
    const auto event = row.find("event");
    if (event == row.end() || !event->is_string())
        return std::unexpected(RowFault{.kind = RowFault::Kind::unknown_event});
    const auto own = event_property_rules(event->get_ref<const std::string&>());
    if (!own) return std::unexpected(RowFault{.kind = RowFault::Kind::unknown_event});

    std::vector<PropertyRule> rules(common_rules, std::end(common_rules));
    rules.insert(rules.end(), own->begin(), own->end());
    const auto fault = [](std::string_view name) {
        return std::unexpected(RowFault{.kind = RowFault::Kind::property, .property = std::string(name)});
    };
    const auto is_rule = [&](std::string_view key) {
        return std::any_of(rules.begin(), rules.end(), [&](const PropertyRule& r) { return r.name == key; });
    };
    // Keys are unique, so with equal counts a foreign key implies a missing one, which the loop
    // below finds. An app_opened row with an additional "extra" is faulted for "extra"; one with
    // "extra" in place of "os" is faulted for "os".
    if (row.size() != rules.size()) {
        for (const auto& [key, value] : row.items()) {  // sorted keys
            if (!is_rule(key)) return fault(key);
        }
        for (const PropertyRule& rule : rules) {
            if (!row.contains(rule.name)) return fault(rule.name);
        }
    }
    for (const PropertyRule& rule : rules) {
        const auto it = row.find(rule.name);
        // The type test must come before get_ref, which throws when the value is not a string.
        if (it == row.end() || !it->is_string() || !rule_accepts(rule, it->get_ref<const std::string&>())) {
            return fault(rule.name);
        }
    }
    return {};
}

// Takes seconds: 90 becomes 1.5 and gives "1-5", 300 becomes exactly 5 and gives "5-15", 7200
// gives "120+". Negative, infinite and NaN durations land in "0-1".
std::string_view minute_bucket(double seconds) {
    static constexpr std::array<double, 6> upper = {1, 5, 15, 30, 60, 120};
    return bucket(plain_duration(seconds) / 60.0, upper, minute_buckets);
}

std::string_view second_bucket(double seconds) {
    static constexpr std::array<double, 6> upper = {10, 30, 60, 120, 300, 600};
    return bucket(plain_duration(seconds), upper, second_buckets);
}

// An unrecognised reason becomes "other", so the caller's wording is not copied into the row.
std::string_view failure_code(std::string_view reason) {
    const auto known = parse_failure_reason(trimmed(reason));
    if (!known) return "other";
    return word_of(*known);
}

// Digits stay as written, so "1.02.3" is kept; os_version_text below normalises them instead.
std::optional<std::string> app_version_text(std::string_view version) {
    const std::string_view t = trimmed(version);
    if (!dotted_digits(t, 3, 4)) return std::nullopt;
    return std::string(t);
}

// Each part must be numeric, but only two are kept: "17.4.1" gives "17.4", "14" gives "14.0",
// "010.04" gives "10.4". "6.8.0-45-generic" gives nullopt.
std::optional<std::string> os_version_text(std::string_view version) {
    const auto parts = split(trimmed(version), '.');
    if (!std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return all_digits(p, 1, 5); })) {
        return std::nullopt;
    }
    // stoul cannot throw here: each part was just checked to be one to five digits.
    const auto number = [](std::string_view p) { return std::to_string(std::stoul(std::string(p))); };
    return number(parts[0]) + "." + (parts.size() > 1 ? number(parts[1]) : "0");
}

// An iOS model that does not start with "iPad", even an empty one, counts as an iPhone.
std::optional<std::string_view> device_of_platform(std::string_view platform, std::string_view device_model) {
    if (platform == "macos") return "mac";
    if (platform == "linux" || platform == "windows") return "pc";
    if (platform == "ios") return device_model.starts_with("iPad") ? "ipad" : "iphone";
    return std::nullopt;
}

std::optional<nlohmann::json> build_usage_event_row(const UsageEvent& event, const UsageContext& context,
                                                    std::string_view day, std::string_view reference) {
    if (!one_of(context.platform, platforms)) return std::nullopt;
    nlohmann::json row = nlohmann::json::object();
    // An alternative without a branch adds nothing and counts as fine, which is what app_opened
    // relies on. An unknown source or way refuses the whole row, whereas an unknown failure reason
    // still gives one.
    const bool own_ok = std::visit(
        [&](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RecordingSaved>) {
                const auto source = one_of(e.source, sources);
                if (!source) return false;
                row["source"] = *source;
                row["minutes"] = minute_bucket(e.seconds);
            } else if constexpr (std::is_same_v<E, NotesWritten>) {
                row["minutes"] = minute_bucket(e.recorded_seconds);
                row["seconds"] = second_bucket(e.processing_seconds);
            } else if constexpr (std::is_same_v<E, NotesFailed>) {
                row["code"] = failure_code(e.reason);
            } else if constexpr (std::is_same_v<E, ModelsReady>) {
                row["minutes"] = minute_bucket(e.seconds);
            } else if constexpr (std::is_same_v<E, NoteShared>) {
                const auto way = one_of(e.way, share_ways);
                if (!way) return false;
                row["way"] = *way;
            }
            return true;
        },
        event);
    if (!own_ok) return std::nullopt;

    const auto version = app_version_text(context.app_version);
    const auto os = os_version_text(context.os_version);
    const auto device = device_of_platform(context.platform, context.device_model);
    if (!version || !os || !device) return std::nullopt;
    row["event"] = usage_event_name(event);
    // Day and reference are written unchecked; the validation at the end is what refuses a
    // malformed one.
    row["day"] = day;
    row["reference"] = reference;
    row["platform"] = context.platform;
    // Only the channel enters the row; test_build is not recorded in it.
    row["channel"] = channel_name(telemetry_channel_of_app_id(context.application_id, context.distribution).channel);
    row["version"] = *version;
    row["os"] = *os;
    row["device"] = *device;
    if (!validate_usage_event_row(row)) return std::nullopt;
    return row;
}

}  // namespace vobi
