#pragma once
// Usage events and the one schema every queued row must satisfy.
//
//   UsageEvent             the six things the programs report
//   UsageContext           the facts about the running program each row carries
//   build_usage_event_row  an event as a flat row of strings, or none
//   validate_usage_event_row / PropertyRule   the fixed schema
//   telemetry_channel_of_app_id               test build or not, and the channel
//
// Rows carry no exact quantities: lengths become coarse buckets, a failure
// becomes one of nine codes, versions are cut short, and the only identifier
// is a reference that changes every UTC day (made by the queue). An event
// that does not make a valid row is dropped without a word: telemetry never
// shows the user an error. The schema also knows platforms and devices that
// only other editions of the product have.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace vobi {

// --- Events -------------------------------------------------------------------

struct AppOpened {
    bool operator==(const AppOpened&) const = default;
};
struct RecordingSaved {
    std::string source{};  // "call", "import" or "microphone"
    double seconds = 0.0;
    bool operator==(const RecordingSaved&) const = default;
};
struct NotesWritten {
    double recorded_seconds = 0.0;
    double processing_seconds = 0.0;
    bool operator==(const NotesWritten&) const = default;
};
struct NotesFailed {
    std::string reason{};  // the meeting's failure word
    bool operator==(const NotesFailed&) const = default;
};
struct ModelsReady {
    double seconds = 0.0;  // how long the fetch took
    bool operator==(const ModelsReady&) const = default;
};
struct NoteShared {
    std::string way{};  // "share", "send" or "copy"
    bool operator==(const NoteShared&) const = default;
};

using UsageEvent = std::variant<AppOpened, RecordingSaved, NotesWritten, NotesFailed, ModelsReady, NoteShared>;

// "app_opened", "recording_saved", "notes_written", "notes_failed",
// "models_ready", "note_shared".
std::string_view usage_event_name(const UsageEvent& event);

// --- Context -------------------------------------------------------------------

// The `shareDiagnostics` setting.
enum class Sharing : std::uint8_t { not_set, on, off };

// How the edition was distributed; only the mobile edition's channel rule
// tells a store build apart, and this system is never one.
enum class Distribution : std::uint8_t { direct, store };

struct UsageContext {
    std::string platform{};        // "linux" here
    std::string application_id{};  // ends ".test" in test mode
    std::string app_version{};     // "0.2.5"
    std::string os_version{};      // the cleaned kernel release, "6.8.0"
    std::string device_model{};    // empty here
    Distribution distribution = Distribution::direct;
    Sharing sharing = Sharing::not_set;
};

// --- Channel -------------------------------------------------------------------

enum class Channel : std::uint8_t { beta = 0, preview = 1, release = 2 };
std::string_view channel_name(Channel channel);

struct AppChannel {
    bool test_build = false;
    Channel channel = Channel::release;
    bool operator==(const AppChannel&) const = default;
};

// On the identifier trimmed of white space: a test build when it ends with
// ".test"; the channel is beta or preview only for the mobile edition's own
// identifiers, release for every other (so always release on Linux).
AppChannel telemetry_channel_of_app_id(std::string_view application_id, Distribution distribution);

// --- Schema -------------------------------------------------------------------

// A property and what its value may be: one of `allowed`, or (when `allowed`
// is empty) a match of `pattern`, one of the four pattern texts the validator
// knows by heart.
struct PropertyRule {
    std::string_view name;
    std::span<const std::string_view> allowed;
    std::string_view pattern;
};

// event, day, reference, platform, channel, version, os, device.
std::span<const PropertyRule> common_property_rules();
// The event's own rules; none for a name that is not one of the six.
std::optional<std::span<const PropertyRule>> event_property_rules(std::string_view event);

// Why a row is outside the schema.
struct RowFault {
    enum class Kind : std::uint8_t { not_object, unknown_event, property };
    Kind kind = Kind::not_object;
    std::string property{};  // the offending property (Kind::property)
    bool operator==(const RowFault&) const = default;
    std::string text() const;
};

std::expected<void, RowFault> validate_usage_event_row(const nlohmann::json& row);

// --- Rows -------------------------------------------------------------------

// The row of an event on a UTC day ("%Y-%m-%d") under a reference (32
// lowercase hexadecimal digits): a JSON object of strings, keys sorted; none
// when any part does not fit the schema.
std::optional<nlohmann::json> build_usage_event_row(const UsageEvent& event, const UsageContext& context,
                                                    std::string_view day, std::string_view reference);

// "0-1", "1-5", "5-15", "15-30", "30-60", "60-120", "120+" minutes.
std::string_view minute_bucket(double seconds);
// "0-10", "10-30", "30-60", "60-120", "120-300", "300-600", "600+" seconds.
std::string_view second_bucket(double seconds);
// A failure word (trimmed) as its code, anything else as "other".
std::string_view failure_code(std::string_view reason);

// Three dot-separated numbers of 1 to 4 digits, trimmed; else none.
std::optional<std::string> app_version_text(std::string_view version);
// The first two numbers of a dotted version of 1 to 5 digit parts ("6.8.0"
// gives "6.8", "6" gives "6.0"); else none.
std::optional<std::string> os_version_text(std::string_view version);
// "mac", "pc", "ipad" or "iphone"; none for an unknown platform.
std::optional<std::string_view> device_of_platform(std::string_view platform, std::string_view device_model);

}  // namespace vobi
