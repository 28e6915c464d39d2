/*
 * Turns a meeting's rows and its take back into the value and text of its files.
 * `build_meeting_files` parses the take's bytes and passes a take with null turns to
 * `meeting_files_from_rows`, which gathers the plain fields, the voices and the notes. The turns
 * are then joined straight into the text or, where that does not work out, into the value. The way
 * taken decides where the turns are kept afterwards, and `built_meeting_value` relies on that to
 * give the whole value. `shown_voice_name_cells` goes the other way: it makes cells that store the
 * names `voice_of` would take from the people library.
 */
#include "vobi-core/sync/sync_meeting_files.hpp"

#include <algorithm>

#include "sync_values_detail.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/turns.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_meeting_cells.hpp"
#include "vobi-core/sync/sync_notes_view.hpp"
#include "vobi-core/sync/sync_row_table.hpp"

namespace vobi::sync {
namespace {

// The voice fields in the order they are looked up.
constexpr const char* voice_fields[] = {"name", "person", "suggestion", "why", "link"};

nlohmann::json voice_of(std::string_view label, std::span<const Row> rows, const PeopleLibraryView& view) {
    nlohmann::json voice = {{"label", label}};
    for (const char* name : voice_fields) {
        if (const Row* r = detail::first_present_row(rows, voice_field_name(label, name))) voice[name] = r->value;
    }
    // The library's name replaces a name the rows give, but never adds one. With a person row "p1"
    // merged into "p2", now called "Ann", and a name row "Anna", the voice comes out with person
    // "p2" and name "Ann"; without the name row it has the person alone. A name stays as stored
    // when the library does not know the person.
    if (const auto person = voice.find("person"); person != voice.end() && person->is_string()) {
        std::string canonical = people_canonical_id(view, person->get_ref<const std::string&>());
        if (voice.contains("name")) {
            if (const LibraryPerson* known = people_view_person(view, canonical)) voice["name"] = known->name;
        }
        voice["person"] = std::move(canonical);
    }
    return voice;
}

bool has_repeated_key(const json::Node& node) {
    for (std::size_t k = 0; k < node.members.size(); ++k) {
        for (std::size_t j = 0; j < k; ++j) {
            if (node.members[j].key == node.members[k].key) return true;
        }
        if (has_repeated_key(node.members[k].value)) return true;
    }
    for (const json::Node& item : node.items) {
        if (has_repeated_key(item)) return true;
    }
    return false;
}

// meeting.json's text for `rest` (the value without "turns") and the take's
// turns, when they read as the meeting's turns and the whole writes as a
// meeting: the text `meeting_text_from_value` gives for the whole value.
// A repeated key would be read differently from the value, where the last
// one alone is left: such turns go the value's way. Beside it, the value of
// the rest as the text reads back, and the turns written.
struct TextWithTurns {
    std::string text;
    nlohmann::json rest_read_back;
    std::vector<Turn> turns;
};
std::optional<TextWithTurns> meeting_text_with_turns(const nlohmann::json& rest, const json::Node& turns) {
    if (has_repeated_key(turns)) return std::nullopt;
    // Two ways to have no turns here: the node does not read as turns, or it reads but holds no
    // list. Both send the caller the value's way.
    auto list = read_turns(turns, json::Path::value);
    if (!list || !*list) return std::nullopt;
    auto meeting = meeting_from_json_value(rest);
    if (!meeting) return std::nullopt;
    // The rest lies in the whole text as it lies in its own.
    auto rest_text = meeting_text(*meeting);
    if (!rest_text) return std::nullopt;
    auto rest_read_back = json::parse_json_value(*rest_text);
    if (!rest_read_back) return std::nullopt;
    // The turns go in only after the rest was written and read back, so `rest_read_back` holds
    // none. They are moved out of the meeting again below, once the whole text is written.
    meeting->turns = std::move(**list);
    auto text = meeting_text(*meeting);
    if (!text) return std::nullopt;
    return TextWithTurns{.text = std::move(*text),
                         .rest_read_back = std::move(*rest_read_back),
                         .turns = std::move(*meeting->turns)};
}

// Whether `take_text` is the take the written files make: their turns as
// they read back, then the labels and the context as the take's layout
// writes them.
bool is_take_of_files(std::string_view take_text, std::span<const Turn> turns, const nlohmann::json& rest,
                      const std::optional<std::string>& context) {
    constexpr std::string_view head = R"({"turns":)";
    constexpr std::string_view no_turns = R"({"turns":null)";
    const std::string without_turns = take_to_json_text(take_of_meeting_files(rest, context));
    // The take written without turns starts with `no_turns`; what follows it is the text that must
    // come after the turns in `take_text` too.
    const std::string_view tail = std::string_view(without_turns).substr(no_turns.size());
    // The size check keeps head and tail from overlapping, so the length taken below cannot wrap.
    // With a tail of just "}", the 12 characters of {"turns":[]} leave 12 - 9 - 1 = 2, the "[]"
    // that is compared with the turns.
    if (take_text.size() < head.size() + tail.size() || !take_text.starts_with(head) || !take_text.ends_with(tail))
        return false;
    return is_turns_text_as_read(turns, take_text.substr(head.size(), take_text.size() - head.size() - tail.size()));
}

}  // namespace

std::optional<MeetingFiles> meeting_files_from_rows(std::string_view meeting_id, std::span<const Row> rows,
                                                    const std::optional<Take>& take,
                                                    const std::optional<std::string>& voices,
                                                    const PeopleLibraryView& view) {
    if (rows.empty()) return std::nullopt;
    if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.ty == RowType::tombstone; }))
        return std::nullopt;
    if (detail::first_row(rows, "startedAt") == nullptr) return std::nullopt;

    nlohmann::json meeting = {{"id", meeting_id}};
    for (const Row& r : rows) {
        // A null row records a removed field, so the field is left out of the file and not written
        // as null.
        if (is_plain_meeting_cell(r) && !r.value.is_null()) meeting[r.id.field] = r.value;
    }
    if (take) {
        if (!take->turns.is_null()) meeting["turns"] = take->turns;
        // The take's labels decide which voices there are and in what order; voice rows under
        // another label add none here. No labels means no list is set, while an empty set of
        // labels gives an empty list.
        if (take->labels) {
            nlohmann::json list = nlohmann::json::array();
            for (const std::string& label : *take->labels) list.push_back(voice_of(label, rows, view));
            meeting["voices"] = std::move(list);
        }
    }
    // The notes are chosen by the take hash in the rows, not by `take`, so they are found even
    // when no take was passed in. The version's model is set after the plain fields and so
    // replaces one they gave; a version without a model leaves that one alone.
    if (std::optional<NotesView> notes = current_notes_view(rows, meeting_take_hash(rows))) {
        meeting["notes"] = std::move(notes->notes);
        if (notes->version.version.model) meeting["model"] = *notes->version.version.model;
    }

    MeetingFiles files{.voices = voices, .context = take ? take->context : std::nullopt, .meeting = std::move(meeting)};
    redact_forgotten_people(files, view);
    return files;
}

}  // namespace vobi::sync

namespace vobi::sync {

// Must run while `view` still knows the people in `leaving`, as the name comes from there. Once
// the library no longer has a person, `voice_of` falls back to the name row, and these cells make
// that row hold the name shown until then.
std::vector<LocalChange> shown_voice_name_cells(std::string_view meeting_id, std::span<const Row> rows,
                                                const PeopleLibraryView& view, const IdSet& leaving) {
    std::vector<LocalChange> out;
    if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.ty == RowType::tombstone; })) return out;
    constexpr std::string_view head = "voice/";
    constexpr std::string_view tail = "/person";
    for (const Row& r : rows) {
        const std::string_view field = r.id.field;
        // The size check rules out "voice/person", where head and tail share the slash: it has 12
        // characters, and 6 + 7 = 13 are needed. Without it the label's length below would wrap
        // around and "person" would pass for a label.
        if (!field.starts_with(head) || !field.ends_with(tail) || field.size() < head.size() + tail.size()) continue;
        // The person and the name as `voice_of` takes them.
        if (detail::first_present_row(rows, field) != &r || !r.value.is_string()) continue;
        // `leaving` is looked up by the surviving id, so a row that still names a merged person is
        // matched too.
        const std::string canonical = people_canonical_id(view, r.value.get_ref<const std::string&>());
        if (!leaving.contains(canonical)) continue;
        const LibraryPerson* known = people_view_person(view, canonical);
        if (known == nullptr) continue;
        const std::string_view label = field.substr(head.size(), field.size() - head.size() - tail.size());
        const std::string name_field = voice_field_name(label, "name");
        const Row* name = detail::first_present_row(rows, name_field);
        if (name == nullptr) continue;  // shown without a name
        if (name->value.is_string() && name->value.get_ref<const std::string&>() == known->name) continue;
        out.push_back(LocalChange{.id = make_row_id("meeting", meeting_id, name_field, ""),
                                  .value = known->name,
                                  .ty = row_type_of("meeting", name_field)});
    }
    return out;
}

std::optional<BuiltMeeting> build_meeting_files(std::string_view meeting_id, std::span<const Row> rows,
                                                const std::optional<std::string>& take_bytes,
                                                const std::optional<std::string>& voices, const PeopleLibraryView& view,
                                                bool as_meeting) {
    std::optional<TakeText> take;
    if (take_bytes) {
        // Bytes that do not parse count as no take: the meeting is still built, without the take's
        // turns, labels and context.
        if (auto parsed = parse_take_text(*take_bytes)) take = std::move(*parsed);
    }
    // The take's turns are left null here: they are added below, one way or
    // the other.
    std::optional<MeetingFiles> files =
        meeting_files_from_rows(meeting_id, rows, take ? std::optional<Take>(take->take) : std::nullopt, voices, view);
    if (!files) return std::nullopt;
    BuiltMeeting out{.files = std::move(*files), .text = {}, .take = std::nullopt};
    nlohmann::json& meeting = out.files.meeting;
    if (take && take->turns->kind != json::Kind::null) {
        // From here the value holds no turns unless the fallback below puts them back, so the
        // writer gets the rest alone and the turns as a separate node.
        meeting.erase("turns");
        if (as_meeting) {
            if (auto written = meeting_text_with_turns(meeting, *take->turns)) {
                out.text = std::move(written->text);
                // The check needs the rest as it reads back and the parsed take, so both are moved
                // into `out` only after it.
                out.makes_its_take =
                    is_take_of_files(*take_bytes, written->turns, written->rest_read_back, out.files.context);
                out.read_back = std::move(written->rest_read_back);
                out.take = std::move(take);
                return out;
            }
        }
        // Here `out.take` stays empty, which tells `built_meeting_value` that the turns are
        // already in the value.
        meeting["turns"] = json::node_to_value(*take->turns);
    }
    out.text = meeting_text_from_value(meeting, as_meeting);
    return out;
}

nlohmann::json built_meeting_value(const BuiltMeeting& built) {
    nlohmann::json value = built.files.meeting;
    // A take is kept only when the turns went straight into the text, so they are added to this
    // copy; `built` itself stays without them.
    if (built.take) value["turns"] = json::node_to_value(*built.take->turns);
    return value;
}

}  // namespace vobi::sync
