#pragma once
// The record of one call, kept as Meetings/<id>/meeting.json: its identity
// and times, processing state, transcript, voices and notes. 27 keys, of
// which `app`, `id`, `startedAt` and `status` are required; every other field
// is absent when its key is missing or null, and left out when written.
//
// meeting.json is written in the sorted pretty layout (json_write.hpp).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vobi-core/records/error.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/notes_record.hpp"
#include "vobi-core/records/time_text.hpp"
#include "vobi-core/records/turns.hpp"
#include "vobi-core/records/voices.hpp"

namespace vobi {

enum class MeetingStatus : std::uint8_t { recording, processing, ready, failed };
std::string_view word_of(MeetingStatus status);

struct Meeting {
    std::optional<bool> agents_out{};
    std::string app{};
    std::optional<std::map<std::string, std::string>> emails{};
    std::optional<UtcDateTime> ended_at{};
    std::optional<std::string> event{};
    std::optional<std::int64_t> everything_started_at_micros{};
    std::optional<std::string> failure{};
    std::string id{};
    std::optional<std::string> imported{};
    std::optional<std::vector<std::string>> invitees{};
    std::optional<bool> left_out{};
    std::optional<UtcDateTime> mic_started_at{};
    std::optional<std::int64_t> mic_started_at_micros{};
    std::optional<std::string> model{};
    std::optional<Notes> notes{};
    std::optional<bool> others_silent{};
    std::optional<UtcDateTime> others_started_at{};
    std::optional<std::int64_t> others_started_at_micros{};
    std::optional<std::string> recorded_by{};
    std::optional<std::string> scratchpad{};
    UtcDateTime started_at{};
    MeetingStatus status = MeetingStatus::recording;
    std::optional<std::string> notes_template{};  // key "template"
    std::optional<std::map<std::string, double>> timings{};
    std::optional<std::vector<Turn>> turns{};
    std::optional<std::vector<Voice>> voices{};
    std::optional<std::string> you{};
    bool operator==(const Meeting&) const = default;
};

// A meeting as lists of many calls use it: the whole record but its
// transcript. Never save `meeting` back: its turns are not there.
struct MeetingSummary {
    Meeting meeting;                        // `turns` always absent
    std::optional<std::size_t> turn_count;  // the record's turns; none without a `turns` list
    bool operator==(const MeetingSummary&) const = default;
};

// The meeting less its turns, with their number.
MeetingSummary summary_of(Meeting meeting);

// The record reader, for both paths.
json::Read<Meeting> read_meeting_node(const json::Node& node, json::Path path);
// The bytes of a meeting.json text; only white space may follow the record.
json::Read<Meeting> read_meeting(std::string_view text);
json::Read<Meeting> meeting_from_json_value(const nlohmann::json& value);
// `summary_of(read_meeting(text))` without building the turns: the transcript
// is checked as `read_meeting` reads it, so the same texts are accepted and
// refused (the wording of a refusal may differ).
json::Read<MeetingSummary> read_meeting_summary(std::string_view text);

// The JSON object of the present fields. A `timings` value that is not
// finite is left out (the reader refuses null there).
nlohmann::json meeting_to_value(const Meeting& meeting);

// Why the record cannot be written so that it reads back (a time outside the
// years 0000 to 9999, a turn time that is not finite, a number the layout
// cannot hold exactly), or none.
std::optional<std::string> meeting_write_problem(const Meeting& meeting);

// The text of meeting.json, or the problem above as an error.
std::expected<std::string, Error> meeting_text(const Meeting& meeting);

// For the sync rescan: with `as_meeting` set and a value that reads as a
// meeting, that meeting's text; otherwise the value itself in the same layout.
std::string meeting_text_from_value(const nlohmann::json& value, bool as_meeting);

}  // namespace vobi
