// The rows of the meeting index that one meeting gives: its participants
// with their speaking time, its texts with names for speaker labels, its
// full-text passages, and the call-on title of a meeting known only by its app.

#include <algorithm>
#include <cmath>
#include <map>

#include <unicode/uchar.h>

#include "memory_index_detail.hpp"
#include "memory_text.hpp"
#include "vobi-core/records/bracket_labels.hpp"
#include "vobi-core/records/speaker_labels.hpp"
#include "vobi-core/records/text_helpers.hpp"

namespace vobi {

namespace {

// Turns one meeting record into the plain rows that the index stores. index_participants sums
// speaking time per label, then lists the user, the voices and the invitees; index_passages
// gathers the titles and notes and takes the transcript in pieces from transcript_chunks;
// resolve_speaker_labels rewrites labels as names. The functions share no state, so the writer can
// call them in any order. Text is walked one character at a time through memory_detail::char_at,
// whose second value is the number of bytes to step over.
bool space_at(std::string_view text, std::size_t k) {
    return u_isUWhiteSpace(static_cast<UChar32>(memory_detail::char_at(text, k).first)) != 0;
}

// Unicode-aware blankness for names: trimmed of every white-space character.
bool blank_name(std::string_view s) {
    // An empty string never enters the loop and so counts as blank, just like a name made of
    // spaces.
    for (std::size_t k = 0; k < s.size();) {
        if (!space_at(s, k)) return false;
        k += memory_detail::char_at(s, k).second;
    }
    return true;
}

}  // namespace

// One pass over the pattern: the app name is appended to the output and not scanned again, so a
// percent sign inside it stays as it is. "Call on %@" with "App" gives "Call on App".
std::string fill_call_on(std::string_view pattern, std::string_view app) {
    std::string out;
    std::size_t k = 0;
    while (k < pattern.size()) {
        const std::size_t pct = pattern.find('%', k);
        if (pct == std::string_view::npos) {
            out.append(pattern.substr(k));
            break;
        }
        out.append(pattern.substr(k, pct - k));
        const std::string_view rest = pattern.substr(pct);
        if (rest.starts_with("%@")) {
            out.append(app);
            k = pct + 2;
        } else if (rest.starts_with("%1$@")) {
            out.append(app);
            k = pct + 4;
        } else if (rest.starts_with("%%")) {
            out += '%';
            k = pct + 2;
        } else {
            // A percent sign that starts no known placeholder is kept as text and only that one
            // byte is skipped, so "50% off" comes out unchanged.
            out += '%';
            k = pct + 1;
        }
    }
    return out;
}

// Rows come in a fixed order: the user, the voices as recorded, then invitees not yet named. A
// label that has speaking time but is neither the user nor a listed voice gets no row.
std::vector<IndexParticipant> index_participants(const Meeting& m, const std::vector<Person>& people,
                                                 const ForgottenNameFilter& forgotten, std::string_view known_voice) {
    std::map<std::string, double> seconds;
    if (m.turns) {
        for (const Turn& t : *m.turns) {
            double asides = 0.0;
            for (const Aside& a : t.asides) {
                const double len = std::max(0.0, a.end - a.start);
                asides += len;
                seconds[a.speaker] += len;
            }
            // Time in asides belongs to whoever spoke them. A turn from 10 to 40 with an aside
            // from 20 to 25 gives its speaker 25 seconds and the aside's speaker 5. The outer
            // clamp keeps asides longer than the turn from subtracting time.
            if (!t.speaker.empty()) seconds[t.speaker] += std::max(0.0, std::max(0.0, t.end - t.start) - asides);
        }
    }
    std::vector<IndexParticipant> rows;
    if (auto me = seconds.find(std::string(me_label)); me != seconds.end())
        rows.push_back({std::string(me_label), std::string("me"), std::nullopt, "you", me->second});
    std::vector<std::string> named;
    if (m.voices) {
        for (const Voice& v : *m.voices) {
            std::string_view source = "voice";
            if (v.name) {
                // A name without a reason counts as given by the user. A reason is compared with
                // the caller's wording and with the fixed English text, so either one marks a
                // recognised voice; other reasons become "app".
                if (!v.why)
                    source = "you";
                else if (*v.why == known_voice || *v.why == "Known voice")
                    source = "voice";
                else
                    source = "app";
                named.push_back(fold_name(*v.name));
            }
            const auto it = seconds.find(v.label);
            rows.push_back({v.label, v.person, v.name, source, it == seconds.end() ? 0.0 : it->second});
        }
    }
    if (m.invitees) {
        for (const std::string& invitee : *m.invitees) {
            const std::string folded = fold_name(invitee);
            // An invitee already listed as a named voice would otherwise appear twice, the second
            // time with zero seconds.
            if (std::find(named.begin(), named.end(), folded) != named.end()) continue;
            if (forgotten && forgotten(invitee)) continue;
            std::optional<std::string> person;
            if (auto p = find_person_by_unique_name(invitee, people)) person = p->id;
            rows.push_back({std::nullopt, std::move(person), invitee, "calendar", 0.0});
        }
    }
    return rows;
}

// The second match ends the search with no result, so two people sharing a folded name are never
// told apart by guesswork.
std::optional<Person> find_person_by_unique_name(std::string_view name, const std::vector<Person>& people) {
    const std::string folded = fold_name(name);
    const Person* found = nullptr;
    for (const Person& p : people) {
        if (fold_name(p.name) != folded) continue;
        if (found != nullptr) return std::nullopt;
        found = &p;
    }
    if (found == nullptr) return std::nullopt;
    return *found;
}

// A single left-to-right pass in which inserted names are not searched for labels again. At each
// position the bracket form is tried first, then the numbered form, then the user's label.
std::string resolve_speaker_labels(const Meeting& m, std::string_view text, std::string_view me_name) {
    std::map<std::string, std::string, std::less<>> names;
    names[std::string(me_label)] = std::string(me_name);
    if (m.voices)
        for (const Voice& v : *m.voices)
            if (v.name) names[v.label] = *v.name;
    // A blank name counts as no name, so the label stays readable instead of vanishing from the
    // text.
    auto usable = [&](std::string_view label) -> const std::string* {
        const auto it = names.find(label);
        if (it == names.end() || blank_name(it->second)) return nullptr;
        return &it->second;
    };
    const bool capitals = text_mostly_capitals(text);
    std::string out;
    out.reserve(text.size());
    std::size_t k = 0;
    while (k < text.size()) {
        const std::string_view rest = text.substr(k);
        if (auto found = parse_bracket_label(rest)) {
            const std::string* name = usable(found->label);
            out += name ? *name : found->label;
            k += found->length;
            continue;
        }
        // The unbracketed forms match only where no letter or digit stands right before them,
        // which keeps the tail of a longer word from being replaced.
        const bool word_start = k == 0 || !memory_detail::is_alphanumeric(memory_detail::char_before(text, k).first);
        if (word_start) {
            if (auto found = parse_speaker_number_label(rest)) {
                const std::string* name = usable(found->label);
                out += name ? *name : found->label;
                k += found->length;
                continue;
            }
            if (!capitals && match_me_label(text, k)) {
                if (const std::string* name = usable(me_label)) {
                    out += *name;
                    k += 2;
                    continue;
                }
            }
        }
        // Copies the whole character, so multi-byte text is not split and the next match starts on
        // a boundary.
        const std::size_t n = memory_detail::char_at(text, k).second;
        out.append(text.substr(k, n));
        k += n;
    }
    return out;
}

// The chunks hold pointers into meeting.turns, so the meeting must outlive them unchanged. With a
// 60 second window, turns starting at 0, 30, 60 and 70 form two chunks: 0 and 30, then 60 and 70.
std::vector<std::vector<const Turn*>> transcript_chunks(const Meeting& meeting, double window_seconds) {
    std::vector<std::vector<const Turn*>> chunks;
    if (!meeting.turns) return chunks;
    for (const Turn& t : *meeting.turns) {
        // Measured from the chunk's first turn; a NaN difference opens a chunk.
        const double diff = chunks.empty() ? std::nan("") : t.start - chunks.back().front()->start;
        if (std::isnan(diff) || !(diff < window_seconds)) chunks.emplace_back();
        chunks.back().push_back(&t);
    }
    return chunks;
}

std::string turn_index_text(const Turn& turn) { return memory_detail::transcript_line_text(turn); }

// No voice names go into these texts, so naming a voice leaves the passages as they were. The
// event serves as title only when there are no notes.
std::vector<IndexPassage> index_passages(const Meeting& m, double window_seconds) {
    std::vector<IndexPassage> out;
    if (m.notes) {
        const Notes& n = *m.notes;
        out.push_back({std::nullopt, strip_bracket_marks(n.title), "title"});
        for (const std::string& s : n.summary) out.push_back({std::nullopt, strip_bracket_marks(s), "summary"});
        for (const std::string& d : n.decisions) out.push_back({std::nullopt, strip_bracket_marks(d), "decision"});
        for (const Action& a : n.actions) out.push_back({std::nullopt, strip_bracket_marks(a.task), "action"});
    } else if (m.event) {
        out.push_back({std::nullopt, *m.event, "title"});
    }
    for (const std::vector<const Turn*>& chunk : transcript_chunks(m, window_seconds)) {
        std::string text;
        for (const Turn* t : chunk) {
            if (t != chunk.front()) text += ' ';
            text += turn_index_text(*t);
        }
        out.push_back({chunk.front()->start, std::move(text), "transcript"});
    }
    return out;
}

}  // namespace vobi
