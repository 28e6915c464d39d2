/*
 * Names the voices of one meeting and feeds the names marked for remembering back into people
 * memory. Remembered people who are not forgotten become candidates, `offered_names` weighs them
 * with the call's labels, prints and other inputs, and the chosen voices are saved as people.
 * Saving writes person ids into the same list of offered voices, from which the meeting's voices
 * are then built.
 */
#include "vobi-core/memory/call_naming.hpp"

#include <cmath>
#include <utility>

#include "vobi-core/memory/memory_apply.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/records/time_text.hpp"

namespace vobi {

namespace {

// Bit-for-bit equal prints (a print copied to two labels).
bool same_print(const VoicePrint& a, const VoicePrint& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!(a[k] == b[k])) return false;
    }
    return true;
}

}  // namespace

// Updates `voices` in place: a saved voice takes the id `remember_person` returns, while a refused
// one keeps the `person` it came with. A voice without a print is skipped.
void remember_named_voices(const std::filesystem::path& support, std::string_view meeting_id,
                           std::vector<OfferedVoice>& voices, const LabelPrints& prints, double start, double now) {
    for (OfferedVoice& v : voices) {
        if (!v.remember || !v.name) continue;
        const auto print = prints.find(v.label);
        if (print == prints.end()) continue;
        bool shared = false;
        for (const auto& [label, other] : prints) {
            // The voice's own entry is passed over by label, so only another label's print counts.
            // If A and B carry equal prints, neither is remembered, though both keep their offered
            // names.
            if (!text_eq_nfc(label, v.label) && same_print(other, print->second)) {
                shared = true;
                break;
            }
        }
        if (shared) continue;  // a print two labels share identifies nobody
        std::optional<Sighting> sighting;
        if (v.link) sighting = Sighting{*v.link, std::string(meeting_id), start};
        // Refused while memory is off or paused, and for forgotten names.
        auto person = remember_person(support, *v.name, print->second, now, v.person, sighting, now);
        if (person) v.person = person->id;
    }
}

std::vector<std::string> name_voices_from_call(const std::filesystem::path& support, Meeting& meeting,
                                               const CallNamingInputs& inputs, const kit::words::Words& words,
                                               double now) {
    // A forgotten person is never offered again; while forgotten.json does
    // not read, anybody may be one, so nobody is offered from memory.
    const auto forgotten = load_forgotten_trusted(support);
    // Stays empty when forgotten.json is damaged; naming then goes on from the call's own inputs.
    std::vector<KnownPerson> known;
    if (forgotten) {
        for (Person& p : load_people(support)) {
            if (is_name_forgotten(*forgotten, p.name)) continue;
            known.push_back({std::move(p.id), std::move(p.name), std::move(p.prints)});
        }
    }
    OfferedNames offered =
        offered_names(inputs.labels, inputs.prints, known, inputs.names, inputs.captioned, inputs.context);
    // The fraction is cut to whole milliseconds: 123456789 nanos give 123, then 0.123 s.
    const double start = seconds_from_time(meeting.started_at) +
                         std::floor(static_cast<double>(meeting.started_at.nanos) / 1e6) / 1000.0;
    // Must come before the loop below, which copies `person` into the meeting and the returned
    // ids.
    remember_named_voices(support, meeting.id, offered.voices, inputs.prints, start, now);

    std::vector<std::string> remembered;
    std::vector<Voice> voices;
    for (const OfferedVoice& v : offered.voices) {
        if (v.remember && v.person) remembered.push_back(*v.person);
        Voice voice{v.label, v.name, v.person, v.suggestion, std::nullopt, v.link};
        if (v.evidence) voice.why = evidence_text(*v.evidence, words);
        voices.push_back(std::move(voice));
    }
    meeting.voices = std::move(voices);
    meeting.you = offered.you;
    // An event already set is kept, whereas `voices` and `you` are replaced on each run.
    if (!meeting.event) meeting.event = offered.event;
    return remembered;
}

}  // namespace vobi
