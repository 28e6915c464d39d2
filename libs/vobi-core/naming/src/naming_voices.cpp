// Voices: surplus diarized voices folded into the others, and voices matched
// to the people memory by their voice prints.

#include <algorithm>
#include "naming_detail.hpp"
#include <cmath>

#include "vobi-core/naming/naming.hpp"

namespace vobi {

// People memory's measure is the same one: a single definition keeps the
// two sides from drifting apart.
float voice_similarity(const VoicePrint& a, const VoicePrint& b) { return print_similarity(a, b); }

// Returns an entry for every label in talk, pointing to the label it ends up under; a surviving
// voice points to itself. Each round folds one voice into another until the limit is met. A limit
// of 0 is treated as 1, since the last voice has nothing to merge into.
std::map<std::string, std::string> merge_surplus_voices(const std::map<std::string, double>& talk,
                                                        const LabelPrints& prints, std::size_t limit) {
    std::map<std::string, std::string> merged;
    for (const auto& [label, seconds] : talk) merged.emplace(label, label);
    std::map<std::string, double> alive = talk;
    const std::size_t keep = std::max<std::size_t>(limit, 1);
    while (alive.size() > keep) {
        // A fresh copy each round, because quiet and loud point into this list and must stay valid
        // while alive changes.
        std::vector<std::string> labels;
        for (const auto& [label, seconds] : alive) labels.push_back(label);
        std::string victim;
        std::string target;
        const std::string* quiet = nullptr;
        for (const std::string& l : labels) {
            // Voices without a print go first, as they cannot be compared. The quietest of them is
            // folded into the voice with the most talk; on equal times the earlier label is
            // picked.
            if (prints.contains(l)) continue;
            if (!quiet || alive[l] < alive[*quiet]) quiet = &l;
        }
        if (quiet) {
            victim = *quiet;
            const std::string* loud = nullptr;
            for (const std::string& l : labels) {
                if (l == victim) continue;
                if (!loud || alive[l] > alive[*loud]) loud = &l;
            }
            // The loop runs with at least two voices alive, so another label is always there and
            // loud is set.
            target = *loud;
        } else {
            float best = -2.0F;
            std::size_t bi = 0;
            std::size_t bj = 1;
            for (std::size_t i = 0; i < labels.size(); ++i) {
                for (std::size_t j = i + 1; j < labels.size(); ++j) {
                    // This branch is reached only when every remaining voice has a print, so at()
                    // finds both. Prints are not combined after a merge: the surviving voice goes
                    // on with its own.
                    const float s = voice_similarity(prints.at(labels[i]), prints.at(labels[j]));
                    if (s > best) {
                        best = s;
                        bi = i;
                        bj = j;
                    }
                }
            }
            const std::string& a = labels[bi];
            const std::string& b = labels[bj];
            // The voice with less talk gives way, and on a tie the later label does.
            if (alive[b] <= alive[a]) {
                victim = b;
                target = a;
            } else {
                victim = a;
                target = b;
            }
        }
        // The target takes over the time before the victim is erased, so later rounds weigh the
        // merged voice by its full talk.
        alive[target] += alive[victim];
        alive.erase(victim);
        // Earlier merges may already point to the victim and have to follow it. If C went into B
        // and B now goes into A, C's entry changes from B to A; otherwise it would name a voice
        // that is gone.
        for (auto& [label, final_label] : merged) {
            if (final_label == victim) final_label = target;
        }
    }
    return merged;
}

// Fills in what the call itself told about a label. A label missing from names returns with
// nothing but the label set, which match_known_voices takes as free for matching by print.
VoiceSuggestion suggestion_for_label(std::string_view label, const std::vector<KnownPerson>& people,
                                     const NamesByLabel& names, const std::set<std::string>& caption_labels,
                                     std::string_view app) {
    VoiceSuggestion s;
    s.label = std::string(label);
    const auto it = names.find(s.label);
    if (it == names.end()) return s;
    s.name = it->second;
    const std::string lower = lowercase_chars(it->second);
    for (const KnownPerson& p : people) {
        // The first person whose name is equal apart from case is linked. If nobody fits, the name
        // still stands and person stays empty.
        if (lowercase_chars(p.name) == lower) {
            s.person = p.id;
            break;
        }
    }
    const bool captioned = caption_labels.contains(s.label);
    s.evidence = NameEvidence{captioned ? "Captions in %@ said %@" : "Spoke while %@ showed %@ speaking",
                              {std::string(app), it->second}};
    return s;
}

// Voices named by the call keep those names; the rest compete for the known people by print. The
// result has one entry for each label except the user's own, in the order of labels, whether or
// not a name was found.
std::vector<VoiceSuggestion> match_known_voices(const std::vector<std::string>& labels, const LabelPrints& prints,
                                                const std::vector<KnownPerson>& people, const NamesByLabel& names,
                                                const std::set<std::string>& caption_labels, std::string_view app) {
    std::set<std::string> taken;
    for (const auto& [label, name] : names) taken.insert(lowercase_chars(name));
    std::vector<const KnownPerson*> candidates;
    for (const KnownPerson& p : people) {
        // Someone the call already named cannot be matched to a second voice.
        if (!taken.contains(lowercase_chars(p.name))) candidates.push_back(&p);
    }
    std::vector<VoiceSuggestion> suggestions;
    for (const std::string& label : labels) {
        if (label != me_label) suggestions.push_back(suggestion_for_label(label, people, names, caption_labels, app));
    }
    // One possible match between an unnamed voice and a person, held as indexes into suggestions
    // and candidates.
    struct Pair {
        std::size_t suggestion;
        float similarity;
        std::size_t candidate;
    };
    std::vector<Pair> pairs;
    for (std::size_t k = 0; k < suggestions.size(); ++k) {
        if (suggestions[k].name) continue;
        const auto p = prints.find(suggestions[k].label);
        if (p == prints.end()) continue;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            if (candidates[c]->prints.empty()) continue;
            // A person may have several prints, and the closest one counts. One good recording is
            // enough even if the others differ.
            float best = voice_similarity(p->second, candidates[c]->prints.front());
            for (std::size_t q = 1; q < candidates[c]->prints.size(); ++q) {
                const float s = voice_similarity(p->second, candidates[c]->prints[q]);
                if (s > best) best = s;
            }
            if (best >= known_voice_threshold) pairs.push_back({k, best, c});
        }
    }
    // The closest pairs are settled first, and each voice and person is used once. With V1 to Anna
    // at 0.9, V2 to Anna at 0.85 and V2 to Ben at 0.8, all past the threshold, V1 gets Anna, the
    // second pair is skipped and V2 gets Ben. Equal scores keep the order of labels, then of
    // people.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.similarity > b.similarity; });
    std::vector<bool> used(candidates.size(), false);
    for (const Pair& pair : pairs) {
        VoiceSuggestion& s = suggestions[pair.suggestion];
        if (s.name || used[pair.candidate]) continue;
        s.name = candidates[pair.candidate]->name;
        s.person = candidates[pair.candidate]->id;
        s.evidence = NameEvidence{"Known voice", {}};
        used[pair.candidate] = true;
    }
    return suggestions;
}

// Adapts match_known_voices to the KnownVoiceMatcher signature. The returned function captures
// nothing, so it can be kept and called at any later time.
KnownVoiceMatcher known_voice_matcher() {
    return [](const std::vector<std::string>& labels, const std::map<std::string, VoicePrint>& prints,
              const std::vector<KnownVoice>& offered, const std::map<std::string, std::string>& named) {
        std::vector<KnownPerson> people;
        people.reserve(offered.size());
        for (const KnownVoice& k : offered) people.push_back({k.id, k.name, k.prints});
        std::vector<KnownVoiceSuggestion> out;
        // Captions and app are left empty because they affect only the evidence of voices named by
        // the call, and those are filtered out below.
        for (VoiceSuggestion& s : match_known_voices(labels, prints, people, named, {}, "")) {
            // Keeps just the voices recognized by print. The text is compared literally, so it has
            // to stay the same as the one set in match_known_voices.
            if (!s.name || !s.person || !s.evidence || s.evidence->text != "Known voice") continue;
            out.push_back({std::move(s.label), std::move(*s.person), std::move(*s.name), "Known voice"});
        }
        return out;
    };
}

}  // namespace vobi
