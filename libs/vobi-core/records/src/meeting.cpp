/*
 * Converts a meeting between its JSON text, its JSON value and the Meeting struct. One table ties
 * members to keys and serves both directions. The summary reader counts the turns of an object
 * while parsing and does not build them. Writing a text first checks for values that would not
 * survive being read back, then builds a JSON value of everything but the turns and streams those
 * in at their sorted place.
 */
#include "vobi-core/records/meeting.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/json_write.hpp"

namespace vobi {

using json::Node;
using json::Path;

namespace {

// The order must follow the values of MeetingStatus: a word's index is cast to the enum when
// reading, and the enum indexes this array when writing.
constexpr std::array<std::string_view, 4> status_words{"recording", "processing", "ready", "failed"};

struct AsStatus {
    static json::Read<MeetingStatus> read(const Node& v, Path) {
        auto word = json::read_word(v, status_words, "MeetingStatus");
        if (!word) return std::unexpected(std::move(word.error()));
        return static_cast<MeetingStatus>(*word);
    }
    static std::string_view write(MeetingStatus status) { return word_of(status); }
};

// Seconds per processing stage. A value that is not finite is left out: the
// reader refuses the null it would be written as.
struct AsTimings : json::AsMapOf<json::AsF64> {
    // Hides the write of the base, while reading stays the inherited one. If no value is finite,
    // the result is an empty object.
    static nlohmann::json write(const std::map<std::string, double>& timings) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [stage, seconds] : timings) {
            if (std::isfinite(seconds)) out[stage] = seconds;
        }
        return out;
    }
};

using AsNotes = json::Via<&read_notes, &notes_to_json>;
using AsTurns = json::AsListOf<json::Via<&read_turn, &turn_to_value>>;
using AsVoices = json::AsListOf<json::Via<&read_voice, &voice_to_value>>;

using json::AsBool;
using json::AsI64;
using json::AsText;
using json::field;
using json::optional;
using json::required;

// clang-format off
constexpr auto meeting_table = json::table<Meeting>("struct Meeting", {
    field<&Meeting::agents_out, AsBool>("agentsOut", optional),
    field<&Meeting::app, AsText>("app", required),
    field<&Meeting::emails, json::AsMapOf<AsText>>("emails", optional),
    field<&Meeting::ended_at, AsTime>("endedAt", optional),
    field<&Meeting::event, AsText>("event", optional),
    field<&Meeting::everything_started_at_micros, AsI64>("everythingStartedAtMicros", optional),
    field<&Meeting::failure, AsText>("failure", optional),
    field<&Meeting::id, AsText>("id", required),
    field<&Meeting::imported, AsText>("imported", optional),
    field<&Meeting::invitees, json::AsListOf<AsText>>("invitees", optional),
    field<&Meeting::left_out, AsBool>("leftOut", optional),
    field<&Meeting::mic_started_at, AsTime>("micStartedAt", optional),
    field<&Meeting::mic_started_at_micros, AsI64>("micStartedAtMicros", optional),
    field<&Meeting::model, AsText>("model", optional),
    field<&Meeting::notes, AsNotes>("notes", optional),
    field<&Meeting::others_silent, AsBool>("othersSilent", optional),
    field<&Meeting::others_started_at, AsTime>("othersStartedAt", optional),
    field<&Meeting::others_started_at_micros, AsI64>("othersStartedAtMicros", optional),
    field<&Meeting::recorded_by, AsText>("recordedBy", optional),
    field<&Meeting::scratchpad, AsText>("scratchpad", optional),
    field<&Meeting::started_at, AsTime>("startedAt", required),
    field<&Meeting::status, AsStatus>("status", required),
    field<&Meeting::notes_template, AsText>("template", optional),
    field<&Meeting::timings, AsTimings>("timings", optional),
    field<&Meeting::turns, AsTurns>("turns", optional),
    field<&Meeting::voices, AsVoices>("voices", optional),
    field<&Meeting::you, AsText>("you", optional),
});
// clang-format on

// Integers of the layout are written from a 64-bit float: beyond 2^53 they
// would come back in exponent form, which the integer readers refuse.
constexpr double exact_limit = 9007199254740992.0;

}  // namespace

std::string_view word_of(MeetingStatus status) { return status_words[static_cast<std::size_t>(status)]; }

json::Read<Meeting> read_meeting_node(const Node& node, Path path) {
    return json::read_table(node, path, meeting_table);
}

json::Read<Meeting> read_meeting(std::string_view text) {
    return json::read_document<Meeting>(text, read_meeting_node);
}

// Owns its argument, so a caller can move a meeting in and the turns can be dropped. They are
// counted before the reset: missing turns leave the count empty, while an empty list gives 0.
MeetingSummary summary_of(Meeting meeting) {
    std::optional<std::size_t> turn_count;
    if (meeting.turns) turn_count = meeting.turns->size();
    meeting.turns.reset();
    return MeetingSummary{std::move(meeting), turn_count};
}

json::Read<MeetingSummary> read_meeting_summary(std::string_view text) {
    // The turns are most of a long call's file; every occurrence of the key
    // is checked, and a repeated one is still refused by the record reader,
    // which sees the skimmed members as null.
    std::optional<std::size_t> turn_count;
    // Goes through the turns at the cursor and keeps only their number, so no Turn is built for a
    // summary.
    const json::Skimmer skim = [&](json::Cursor& c) -> json::Status {
        auto count = skim_turns(c);
        if (!count) return std::unexpected(std::move(count.error()));
        turn_count = *count;
        return {};
    };
    auto node = json::parse_node_skimming(text, "turns", skim);
    if (!node) return std::unexpected(json::locate(std::move(node.error()), text));
    auto meeting = read_meeting_node(*node, Path::text);
    if (!meeting) return std::unexpected(json::locate(std::move(meeting.error()), text));
    // A text that is not an object (the array form) was parsed whole.
    if (meeting->turns) return summary_of(std::move(*meeting));
    return MeetingSummary{std::move(*meeting), turn_count};
}

json::Read<Meeting> meeting_from_json_value(const nlohmann::json& value) {
    return json::read_value<Meeting>(value, read_meeting_node);
}

nlohmann::json meeting_to_value(const Meeting& m) { return json::write_table(m, meeting_table); }

// Returns the first reason why the meeting cannot be written, or nothing when it can. It has to
// run before the writing, since the number writer refuses nothing and would put out nan, inf or a
// rounded integer.
std::optional<std::string> meeting_write_problem(const Meeting& m) {
    const auto time_ok = [](const std::optional<UtcDateTime>& t) { return !t || readable_time(*t); };
    if (!readable_time(m.started_at)) return "startedAt lies outside the years 0000 to 9999";
    if (!time_ok(m.ended_at)) return "endedAt lies outside the years 0000 to 9999";
    if (!time_ok(m.mic_started_at)) return "micStartedAt lies outside the years 0000 to 9999";
    if (!time_ok(m.others_started_at)) return "othersStartedAt lies outside the years 0000 to 9999";
    const auto micros_ok = [](const std::optional<std::int64_t>& v) {
        // The cast comes before fabs, so the most negative int64_t does not overflow.
        // 9007199254740991 passes; 9007199254740992 is refused, and so is 9007199254740993, which
        // the cast rounds to it.
        return !v || std::fabs(static_cast<double>(*v)) < exact_limit;
    };
    if (!micros_ok(m.everything_started_at_micros) || !micros_ok(m.mic_started_at_micros) ||
        !micros_ok(m.others_started_at_micros)) {
        return "a microseconds value is too large to be written exactly";
    }
    if (m.turns) {
        for (std::size_t k = 0; k < m.turns->size(); ++k) {
            const Turn& t = (*m.turns)[k];
            if (!std::isfinite(t.start) || !std::isfinite(t.end)) {
                return fmt::format("turn {} has a time that is not a finite number", k);
            }
            for (const Aside& a : t.asides) {
                if (!std::isfinite(a.start) || !std::isfinite(a.end)) {
                    return fmt::format("an aside of turn {} has a time that is not a finite number", k);
                }
                // A place is too large from 2^53 on, the point where the number writer changes to
                // exponent form.
                if (static_cast<double>(a.at) >= exact_limit) {
                    return fmt::format("an aside of turn {} has a place too large to be written exactly", k);
                }
            }
        }
    }
    return std::nullopt;
}

std::expected<std::string, Error> meeting_text(const Meeting& m) {
    if (auto problem = meeting_write_problem(m)) {
        return std::unexpected(invalid_input("meeting " + m.id + " cannot be written: " + *problem));
    }
    // A long call's turns are most of the file: they are written one at a
    // time into the layout of the rest rather than built as one value first.
    nlohmann::json rest = nlohmann::json::object();
    for (const auto& f : meeting_table.fields) {
        // turns must stay out of `rest`: the late member below writes that key, and having it in
        // both places would write it twice.
        if (f.write == nullptr || f.rule.key == "turns") continue;
        // A field whose writer returns nothing gets no key in the text.
        if (auto value = f.write(m)) rest[std::string(f.rule.key)] = std::move(*value);
    }
    std::string out;
    // A meeting without turns gets no turns key, while an empty list goes through the streaming
    // path and is written as an empty array.
    if (!m.turns) {
        json::write_sorted_pretty_json(rest, 0, out);
        return out;
    }
    const std::vector<Turn>& turns = *m.turns;
    // Room for the whole text at once: growing a long call's text by halves
    // copies it over and over.
    std::size_t room = 4096;
    // An estimate, not a limit: the text of asides is not counted, for one. If it falls short, the
    // string just grows.
    for (const Turn& t : turns) room += t.text.size() + t.speaker.size() + 128;
    out.reserve(room);
    json::write_sorted_pretty_object(
        rest, "turns",
        [&turns](unsigned level, std::string& o) {
            // The object writer calls this once when it reaches turns, at level 1; the array
            // writer then asks for each turn at level 2. Both finish before meeting_text returns,
            // so `turns` can be captured by reference.
            json::write_sorted_pretty_array(
                turns.size(),
                [&turns](std::size_t k, unsigned inner, std::string& p) {
                    write_turn_sorted_pretty(turns[k], inner, p);
                },
                level, o);
        },
        0, out);
    return out;
}

// With `as_meeting` set, the value goes through Meeting first and takes the form that gives. If it
// cannot be read or written as one, the failure is not reported: the value itself is written in
// the same sorted layout, so the caller gets a text in either case.
std::string meeting_text_from_value(const nlohmann::json& value, bool as_meeting) {
    if (as_meeting) {
        if (auto m = meeting_from_json_value(value)) {
            if (auto text = meeting_text(*m)) return std::move(*text);
        }
    }
    return json::sorted_pretty_text(value);
}

}  // namespace vobi
