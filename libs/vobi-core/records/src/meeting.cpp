#include "vobi-core/records/meeting.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "vobi-core/records/json_write.hpp"

namespace vobi {

using json::Kind;
using json::Node;
using json::Path;

namespace {

constexpr std::array<std::string_view, 4> status_words{"recording", "processing", "ready", "failed"};

constexpr json::FieldRule opt(std::string_view key) { return {key, false, false}; }
constexpr json::FieldRule req(std::string_view key) { return {key, true, false}; }

constexpr std::array<json::FieldRule, 27> meeting_fields{{
    opt("agentsOut"), req("app"), opt("emails"), opt("endedAt"), opt("event"), opt("everythingStartedAtMicros"),
    opt("failure"), req("id"), opt("imported"), opt("invitees"), opt("leftOut"), opt("micStartedAt"),
    opt("micStartedAtMicros"), opt("model"), opt("notes"), opt("othersSilent"), opt("othersStartedAt"),
    opt("othersStartedAtMicros"), opt("recordedBy"), opt("scratchpad"), req("startedAt"), req("status"),
    opt("template"), opt("timings"), opt("turns"), opt("voices"), opt("you"),
}};
constexpr json::RecordShape meeting_shape{"struct Meeting", "struct Meeting with 27 elements", meeting_fields};

// Integers of the layout are written from a 64-bit float: beyond 2^53 they
// would come back in exponent form, which the integer readers refuse.
constexpr double exact_limit = 9007199254740992.0;

template <class T>
json::Status assign(T& out, json::Read<T>&& value) {
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
}

json::Read<std::optional<std::string>> opt_text(const Node& v) {
    return json::read_optional<std::string>(v, json::read_text);
}
json::Read<std::optional<bool>> opt_bool(const Node& v) { return json::read_optional<bool>(v, json::read_bool); }
json::Read<std::optional<std::int64_t>> opt_i64(const Node& v) {
    return json::read_optional<std::int64_t>(v, json::read_i64);
}

// A JSON object of X; a key given twice keeps its last value.
template <class T, class F>
json::Read<std::optional<std::map<std::string, T>>> opt_map(const Node& v, F&& read) {
    if (v.kind == Kind::null) return std::optional<std::map<std::string, T>>{};
    if (v.kind != Kind::object) return std::unexpected(json::type_error(v, "a map"));
    std::map<std::string, T> out;
    for (const json::Member& m : v.members) {
        auto value = read(m.value);
        if (!value) return std::unexpected(std::move(value.error()));
        out[m.key] = std::move(*value);
    }
    return std::optional<std::map<std::string, T>>{std::move(out)};
}

json::Status read_field(Meeting& m, std::size_t field, const Node& v, Path path) {
    switch (field) {
        case 0: return assign(m.agents_out, opt_bool(v));
        case 1: return assign(m.app, json::read_text(v));
        case 2: return assign(m.emails, opt_map<std::string>(v, json::read_text));
        case 3: return assign(m.ended_at, read_optional_time(v));
        case 4: return assign(m.event, opt_text(v));
        case 5: return assign(m.everything_started_at_micros, opt_i64(v));
        case 6: return assign(m.failure, opt_text(v));
        case 7: return assign(m.id, json::read_text(v));
        case 8: return assign(m.imported, opt_text(v));
        case 9:
            return assign(m.invitees, json::read_optional<std::vector<std::string>>(v, [](const Node& list) {
                              return json::read_list<std::string>(list, json::read_text);
                          }));
        case 10: return assign(m.left_out, opt_bool(v));
        case 11: return assign(m.mic_started_at, read_optional_time(v));
        case 12: return assign(m.mic_started_at_micros, opt_i64(v));
        case 13: return assign(m.model, opt_text(v));
        case 14: return assign(m.notes, read_optional_notes(v, path));
        case 15: return assign(m.others_silent, opt_bool(v));
        case 16: return assign(m.others_started_at, read_optional_time(v));
        case 17: return assign(m.others_started_at_micros, opt_i64(v));
        case 18: return assign(m.recorded_by, opt_text(v));
        case 19: return assign(m.scratchpad, opt_text(v));
        case 20: return assign(m.started_at, read_time(v));
        case 21: {
            auto word = json::read_word(v, status_words, "MeetingStatus");
            if (!word) return std::unexpected(std::move(word.error()));
            m.status = static_cast<MeetingStatus>(*word);
            return {};
        }
        case 22: return assign(m.notes_template, opt_text(v));
        case 23: return assign(m.timings, opt_map<double>(v, json::read_f64));
        case 24: return assign(m.turns, read_turns(v, path));
        case 25: return assign(m.voices, read_voices(v, path));
        default: return assign(m.you, opt_text(v));
    }
}

}  // namespace

std::string_view word_of(MeetingStatus status) { return status_words[static_cast<std::size_t>(status)]; }

json::Read<Meeting> read_meeting_node(const Node& node, Path path) {
    Meeting m;
    auto st = json::read_record(node, path, meeting_shape,
                                [&](std::size_t field, const Node& v) { return read_field(m, field, v, path); });
    if (!st) return std::unexpected(std::move(st.error()));
    return m;
}

json::Read<Meeting> read_meeting(std::string_view text) { return json::read_document<Meeting>(text, read_meeting_node); }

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

nlohmann::json meeting_to_value(const Meeting& m) {
    nlohmann::json o = nlohmann::json::object();
    if (m.agents_out) o["agentsOut"] = *m.agents_out;
    o["app"] = m.app;
    if (m.emails) o["emails"] = m.emails->empty() ? nlohmann::json::object() : nlohmann::json(*m.emails);
    if (m.ended_at) o["endedAt"] = time_to_json(*m.ended_at);
    if (m.event) o["event"] = *m.event;
    if (m.everything_started_at_micros) o["everythingStartedAtMicros"] = *m.everything_started_at_micros;
    if (m.failure) o["failure"] = *m.failure;
    o["id"] = m.id;
    if (m.imported) o["imported"] = *m.imported;
    if (m.invitees) o["invitees"] = m.invitees->empty() ? nlohmann::json::array() : nlohmann::json(*m.invitees);
    if (m.left_out) o["leftOut"] = *m.left_out;
    if (m.mic_started_at) o["micStartedAt"] = time_to_json(*m.mic_started_at);
    if (m.mic_started_at_micros) o["micStartedAtMicros"] = *m.mic_started_at_micros;
    if (m.model) o["model"] = *m.model;
    if (m.notes) o["notes"] = notes_to_json(*m.notes);
    if (m.others_silent) o["othersSilent"] = *m.others_silent;
    if (m.others_started_at) o["othersStartedAt"] = time_to_json(*m.others_started_at);
    if (m.others_started_at_micros) o["othersStartedAtMicros"] = *m.others_started_at_micros;
    if (m.recorded_by) o["recordedBy"] = *m.recorded_by;
    if (m.scratchpad) o["scratchpad"] = *m.scratchpad;
    o["startedAt"] = time_to_json(m.started_at);
    o["status"] = word_of(m.status);
    if (m.notes_template) o["template"] = *m.notes_template;
    if (m.timings) {
        nlohmann::json timings = nlohmann::json::object();
        for (const auto& [stage, seconds] : *m.timings) {
            if (std::isfinite(seconds)) timings[stage] = seconds;
        }
        o["timings"] = std::move(timings);
    }
    if (m.turns) write_turns_field(o, *m.turns);
    if (m.voices) write_voices_field(o, *m.voices);
    if (m.you) o["you"] = *m.you;
    return o;
}

std::optional<std::string> meeting_write_problem(const Meeting& m) {
    const auto time_ok = [](const std::optional<UtcDateTime>& t) { return !t || readable_time(*t); };
    if (!readable_time(m.started_at)) return "startedAt lies outside the years 0000 to 9999";
    if (!time_ok(m.ended_at)) return "endedAt lies outside the years 0000 to 9999";
    if (!time_ok(m.mic_started_at)) return "micStartedAt lies outside the years 0000 to 9999";
    if (!time_ok(m.others_started_at)) return "othersStartedAt lies outside the years 0000 to 9999";
    const auto micros_ok = [](const std::optional<std::int64_t>& v) {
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
    std::string out;
    json::write_sorted_pretty_json(meeting_to_value(m), 0, out);
    return out;
}

std::string meeting_text_from_value(const nlohmann::json& value, bool as_meeting) {
    if (as_meeting) {
        if (auto m = meeting_from_json_value(value)) {
            if (auto text = meeting_text(*m)) return std::move(*text);
        }
    }
    return json::sorted_pretty_text(value);
}

}  // namespace vobi
