/*
 * Turns a confirmed voice into a remembered person and carries that knowledge back into earlier
 * meetings. remember_person checks the settings and the forgotten names, then creates or updates
 * an entry in the people file. refresh_memory_from_meetings reads that file again, so it finds a
 * new person only after the save. For each ready meeting it lets suggest_known_voices pick the
 * labels that match, writes the name into meeting.json and, when given an index, updates the
 * meeting's rows.
 */
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/records/log.hpp"
#include "vobi-core/memory/memory_apply.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/records/prefs.hpp"

namespace vobi {

namespace {

// One voice print per speaker of a meeting: a few kilobytes each.
constexpr std::size_t max_voices_file_bytes = std::size_t{4} * 1024 * 1024;

// Starts from zero, so an empty list, or one with only negative similarities, gives 0.
float best_similarity(const VoicePrint& print, const std::vector<VoicePrint>& prints) {
    float best = 0.0F;
    for (const VoicePrint& p : prints) best = std::max(best, print_similarity(print, p));
    return best;
}

}  // namespace

// Refusals are checked before the people file is touched: settings first, then the forgotten
// names, then the state of the people file. The returned person is the merged entry, with its id,
// links and prints, not just the values passed in.
std::expected<Person, RememberRefusal> remember_person(const std::filesystem::path& support, std::string_view name,
                                                       const std::optional<VoicePrint>& print, double heard,
                                                       const std::optional<std::string>& person_id,
                                                       const std::optional<Sighting>& sighting, double now) {
    // The key is not needed here, so the secret store is not asked.
    const PrefsLoad settings = load_prefs_checked(support);
    // A damaged settings.json reads as the defaults, memory on among them;
    // the user may have turned it off, so nothing is stored until it reads.
    if (settings.state == PrefsFileState::damaged) return std::unexpected(RememberRefusal::settings_damaged);
    const Prefs& prefs = settings.prefs;
    if (prefs.memory == false) return std::unexpected(RememberRefusal::memory_off);
    // A pause that ends exactly at `now` is already over.
    if (prefs.memory_paused_until && *prefs.memory_paused_until > now)
        return std::unexpected(RememberRefusal::memory_paused);
    // A forgotten.json that does not read may hold this very name.
    const auto forgotten = load_forgotten_trusted(support);
    if (!forgotten) return std::unexpected(RememberRefusal::damaged_file);
    if (is_name_forgotten(*forgotten, name)) return std::unexpected(RememberRefusal::forgotten);

    PeopleLoad load = load_people_checked(support);
    if (load.state == PeopleFileState::damaged) {
        // save_people keeps a copy and logs; the damaged file stays.
        (void)save_people(support, {}, PeopleSave::keep_damaged);
        return std::unexpected(RememberRefusal::damaged_file);
    }
    std::vector<Person>& people = load.people;
    std::optional<std::size_t> at;
    // An id that matches nobody is not an error: `at` stays empty and the search by name below
    // takes over.
    if (person_id) {
        for (std::size_t k = 0; k < people.size(); ++k)
            if (people[k].id == *person_id) {
                at = k;
                break;
            }
    }
    if (!at) {
        const std::string folded = fold_name(name);
        for (std::size_t k = 0; k < people.size(); ++k) {
            if (fold_name(people[k].name) != folded) continue;
            // A shared name is not enough when both sides have prints: the best similarity must
            // reach the threshold, otherwise the search goes on and may end in a second person of
            // that name. With no new print, or none stored, there is nothing to compare and the
            // first entry with the name is taken.
            if (!print || people[k].prints.empty() ||
                best_similarity(*print, people[k].prints) >= known_voice_similarity) {
                at = k;
                break;
            }
        }
    }
    Person person;
    if (at)
        person = people[*at];
    else
        person.id = new_uuid();
    // The given spelling replaces the stored one, so a match by id can also rename the person.
    person.name = std::string(name);
    person.last_heard = heard;
    if (sighting) merge_link(person.links, sighting->address, sighting->call, sighting->seen);
    // The same print again (a meeting applied twice) is not stored twice: it
    // would take a slot of the voices heard and weigh double in matching.
    if (print && std::find(person.prints.begin(), person.prints.end(), *print) == person.prints.end()) {
        person.prints.push_back(*print);
        // New prints go to the end, so the oldest are cut from the front. One print over the limit
        // removes just the first.
        if (person.prints.size() > max_prints_per_person)
            person.prints.erase(
                person.prints.begin(),
                person.prints.begin() + static_cast<std::ptrdiff_t>(person.prints.size() - max_prints_per_person));
    }
    // The list has not changed since the search, so the position in `at` still points to the same
    // person.
    if (at)
        people[*at] = person;
    else
        people.push_back(person);
    (void)save_people(support, people);
    return person;
}

// Gives the labels of unnamed voices that the matcher assigns to `person_id`. The other known
// people are offered too, so the matcher can give a voice to one of them instead; such results are
// filtered out at the end.
std::vector<std::string> suggest_known_voices(const std::vector<Voice>& voices,
                                              const std::map<std::string, VoicePrint>& prints,
                                              const std::vector<KnownVoice>& known, std::string_view person_id,
                                              const KnownVoiceMatcher& match) {
    std::vector<std::string> candidates;
    for (const Voice& v : voices) {
        if (v.name || v.person) continue;
        // A reason without a name, person or suggestion also keeps a voice out of the candidates.
        if (v.why && !v.suggestion) continue;
        candidates.push_back(v.label);
    }
    if (candidates.empty() || !match) return {};
    // Spares the matcher a run that could not yield a label for this person.
    if (std::none_of(known.begin(), known.end(), [&](const KnownVoice& k) { return k.id == person_id; })) return {};
    std::map<std::string, std::string> named;
    std::set<std::string> present;
    for (const Voice& v : voices) {
        if (v.name) named[v.label] = *v.name;
        if (v.person) present.insert(*v.person);
    }
    std::vector<KnownVoice> offered;
    // People already tied to a voice by id are not offered again. That includes `person_id`
    // itself, so a second voice is not matched to someone already present. A voice with a name but
    // no person id excludes nobody here.
    for (const KnownVoice& k : known)
        if (!present.contains(k.id)) offered.push_back(k);
    std::vector<std::string> labels;
    for (const KnownVoiceSuggestion& s : match(candidates, prints, offered, named))
        if (s.evidence == "Known voice" && s.person == person_id) labels.push_back(s.label);
    return labels;
}

// Expects an object that maps each label to a list of numbers. One bad list fails the whole read,
// so callers get no partial map.
json::Read<std::map<std::string, VoicePrint>> parse_voice_prints(std::string_view text) {
    return json::read_document<std::map<std::string, VoicePrint>>(
        text, [](const json::Node& node, json::Path) -> json::Read<std::map<std::string, VoicePrint>> {
            if (node.kind != json::Kind::object) return std::unexpected(json::type_error(node, "a map"));
            std::map<std::string, VoicePrint> out;
            for (const json::Member& m : node.members) {
                auto print = json::read_list<float>(m.value, [](const json::Node& item) -> json::Read<float> {
                    auto v = json::read_f64(item);
                    if (!v) return std::unexpected(std::move(v.error()));
                    // Numbers are read as doubles and narrowed to the float a print holds.
                    return static_cast<float>(*v);
                });
                if (!print) return std::unexpected(std::move(print.error()));
                out[m.key] = std::move(*print);
            }
            return out;
        });
}

// Returns one pair of meeting id and voice label for each voice matched in a rewritten meeting. An
// error ends the walk and the pairs gathered so far are lost, but meetings already rewritten stay
// that way. Meetings whose prints or record cannot be read are skipped, not reported.
std::expected<std::vector<std::pair<std::string, std::string>>, RefreshError> refresh_memory_from_meetings(
    const std::filesystem::path& support, std::string_view person_id, std::string_view why, double now,
    MemoryIndex* index, const KnownVoiceMatcher& match) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const std::vector<Person> people = load_people(support);
    const auto person = std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == person_id; });
    // An unknown person gives an empty result, not an error.
    if (person == people.end()) return Pairs{};
    const std::string person_name = person->name;
    const std::string person_folded = fold_name(person_name);
    std::vector<KnownVoice> known;
    for (const Person& p : people) known.push_back({p.id, p.name, p.prints});

    std::vector<std::string> ids;
    if (auto listing = DirListing::open(support / "Meetings"))
        while (auto name = listing->next_dir_entry_name()) ids.push_back(std::move(*name));
    // Makes the order of the work and of the result independent of how the folder happens to be
    // listed.
    std::sort(ids.begin(), ids.end());
    // The index keeps forgotten names out. A damaged record cannot tell which
    // they are: nothing is rewritten rather than an index that shows them.
    ForgottenNameFilter filter = [](std::string_view) { return false; };
    // Only the index write uses the filter, so without an index the forgotten names are not loaded
    // and cannot stop the refresh.
    if (index != nullptr) {
        auto forgotten = load_forgotten_trusted(support);
        if (!forgotten) return std::unexpected(RefreshError{forgotten.error().message});
        filter = forgotten_name_filter(std::move(*forgotten));
    }

    Pairs result;
    std::set<std::string> calls;
    for (const std::string& id : ids) {
        if (!valid_meeting_id(id)) continue;
        const std::filesystem::path dir = support / "Meetings" / id;
        auto voices_text = read_whole_file(dir / "voices.json", max_voices_file_bytes);
        if (!voices_text) continue;
        auto prints = parse_voice_prints(*voices_text);
        if (!prints) continue;
        auto meeting = load_meeting(support, id);
        // A meeting that is not ready, or that still has a snapshot from before reprocessing, is
        // left alone.
        if (!meeting || meeting->status != MeetingStatus::ready || has_before_reprocess_snapshot(support, id)) continue;
        const std::vector<std::string> labels =
            suggest_known_voices(meeting->voices.value_or(std::vector<Voice>{}), *prints, known, person_id, match);
        if (labels.empty()) continue;
        const std::filesystem::path file = dir / "meeting.json";
        // The edit works on the file's own JSON rather than on the loaded Meeting, so members this
        // code does not know are carried over. Text that does not parse yields no new content.
        auto edited = edit_meeting_file(support, id, [&](const std::string& text) -> std::optional<std::string> {
            auto value = json::parse_json_value(text);
            if (!value) return std::nullopt;
            if (value->is_object() && value->contains("voices") && (*value)["voices"].is_array()) {
                for (auto& v : (*value)["voices"]) {
                    if (!v.is_object() || !v.contains("label") || !v["label"].is_string()) continue;
                    const std::string label = v["label"].get<std::string>();
                    if (std::find(labels.begin(), labels.end(), label) == labels.end()) continue;
                    if (auto s = v.find("suggestion"); s != v.end()) {
                        // Settled before the erase, which ends the life of `s`. A link that came
                        // with a suggestion for somebody else must not stay beside the new name:
                        // with "Ana" suggested and "Ben" being written, the link goes; with "ben"
                        // suggested, it stays if folding makes the two equal.
                        const bool other = s->is_string() && fold_name(s->get<std::string>()) != person_folded;
                        v.erase(s);
                        if (other) v.erase("link");
                    }
                    v["name"] = person_name;
                    v["person"] = std::string(person_id);
                    v["why"] = std::string(why);
                }
            }
            return json::sorted_pretty_text(*value);
        });
        if (!edited) return std::unexpected(RefreshError{edited.error().message});
        // Without a replaced file the meeting is neither indexed nor counted in the result.
        if (*edited != MeetingFileEdit::replaced) continue;
        if (index != nullptr) {
            // Loaded again because `meeting` dates from before the edit and lacks the names just
            // written; the file time passed along is also read after the edit.
            if (auto again = load_meeting(support, id)) {
                if (auto r = index_write_meeting(*index, *again, people, filter, file_mtime_seconds(file), now, false);
                    !r)
                    return std::unexpected(RefreshError{memory_index_error_text(r.error())});
            }
        }
        for (const std::string& label : labels) result.emplace_back(id, label);
        calls.insert(id);
    }
    // The log line carries only counts, no names or labels, and is written even when both are
    // zero.
    append_log_line(support, "known voice",
                    {{"calls", std::to_string(calls.size())}, {"voices", std::to_string(result.size())}});
    return result;
}

}  // namespace vobi
