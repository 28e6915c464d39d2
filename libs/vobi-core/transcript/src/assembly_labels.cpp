/*
 * Carries speaker identity from diarizer segments to words and voice prints. Segments are first
 * sorted by start and their labels numbered; each word then takes the label it overlaps most, or
 * the nearest one. After minor speakers are folded away, the labels that still speak are numbered
 * again without gaps, and the resulting map moves the prints to the same names. Attribution relies
 * on the sorted order, and the renumbering relies on the first renaming.
 */
#include "vobi-core/transcript/assembly_labels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vobi {

using kit::diar::SpeakerSegment;

// Numbers follow the first start of each label: "b" from 5 s and "a" from 2 s give "a" Speaker 1
// and "b" Speaker 2. Segments with equal starts keep their input order, so the numbering is
// repeatable.
std::map<std::string, std::string> name_segment_labels(std::vector<SpeakerSegment>& segments) {
    if (segments.size() >= 2) {
        std::stable_sort(segments.begin(), segments.end(),
                         [](const SpeakerSegment& a, const SpeakerSegment& b) { return a.start < b.start; });
    }
    std::map<std::string, std::string> renaming;
    for (const SpeakerSegment& s : segments) {
        if (!renaming.contains(s.label)) renaming.emplace(s.label, fmt::format("Speaker {}", renaming.size() + 1));
    }
    return renaming;
}

// The label with the largest summed overlap wins, then the one with the longest single segment,
// then the smaller in byte order. For a word from 4.0 to 5.0 s, A from 3.0 to 4.6 s shares 0.6 s
// and beats B from 4.6 to 9.0 s with 0.4 s. The candidates may be a narrowed list, but the
// fallback searches all segments.
std::string speaker_for_span(std::span<const SpeakerSegment> candidates, std::span<const SpeakerSegment> all,
                             double start, double end) {
    struct Entry {
        const std::string* label;
        double total;
        double longest;
    };
    std::vector<Entry> entries;
    for (const SpeakerSegment& s : candidates) {
        const double overlap = std::min(s.end, end) - std::max(s.start, start);
        // A word of zero length never passes this test and is placed by the nearest segment edge
        // instead.
        if (!(overlap > 0.0)) continue;
        const double length = s.end - s.start;
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return *e.label == s.label; });
        if (it != entries.end()) {
            it->total += overlap;
            if (length > it->longest) it->longest = length;
        } else {
            entries.push_back({&s.label, overlap, std::max(length, 0.0)});
        }
    }
    if (!entries.empty()) {
        const Entry* best = &entries.front();
        for (const Entry& e : entries) {
            if (e.total > best->total ||
                (e.total == best->total &&
                 (e.longest > best->longest || (e.longest == best->longest && *e.label < *best->label)))) {
                best = &e;
            }
        }
        return *best->label;
    }
    // The empty label tells the caller that there are no segments at all.
    if (all.empty()) return {};
    // Distance runs from the word's middle to the closer edge of a segment. For a middle of 4.5 s,
    // a segment ending at 3.9 s (0.6 away) beats one starting at 5.3 s (0.8 away); on a tie the
    // earlier in the list stays.
    const double mid = (start + end) * 0.5;
    const SpeakerSegment* nearest = nullptr;
    double nearest_distance = 0.0;
    for (const SpeakerSegment& s : all) {
        const double distance = std::min(std::abs(s.start - mid), std::abs(s.end - mid));
        if (nearest == nullptr || distance < nearest_distance) {
            nearest = &s;
            nearest_distance = distance;
        }
    }
    return nearest->label;
}

std::vector<SpeakerWord> attribute_words(const std::vector<kit::asr::Word>& words,
                                         std::span<const SpeakerSegment> sorted,
                                         const std::map<std::string, std::string>& label_renaming) {
    // prefix_ends[i]: the largest end among segments 0..i (a NaN end is passed over).
    std::vector<double> prefix_ends;
    prefix_ends.reserve(sorted.size());
    double running = -std::numeric_limits<double>::infinity();
    for (const SpeakerSegment& s : sorted) {
        if (s.end > running) running = s.end;
        prefix_ends.push_back(running);
    }
    std::vector<SpeakerWord> out;
    out.reserve(words.size());
    for (const kit::asr::Word& w : words) {
        // Segments before lo end at or before the word's start; from hi on they
        // start at or after its end: neither can overlap it.
        const auto lo = static_cast<std::size_t>(
            std::partition_point(prefix_ends.begin(), prefix_ends.end(), [&](double e) { return e <= w.start; }) -
            prefix_ends.begin());
        const auto hi =
            static_cast<std::size_t>(std::partition_point(sorted.begin(), sorted.end(),
                                                          [&](const SpeakerSegment& s) { return s.start < w.end; }) -
                                     sorted.begin());
        // In a gap the range is empty: with segments 0 to 1 s and 5 to 6 s, a word from 2 to 3 s
        // gives lo = hi = 1, and the nearest segment decides.
        const std::span<const SpeakerSegment> candidates =
            lo < hi ? sorted.subspan(lo, hi - lo) : std::span<const SpeakerSegment>{};
        const std::string label = speaker_for_span(candidates, sorted, w.start, w.end);
        const auto it = label_renaming.find(label);
        out.push_back(
            {w.text, w.start, w.end, it != label_renaming.end() ? it->second : std::string(first_speaker_label)});
    }
    return out;
}

// Closes the gaps left by folding and returns the map from diarizer label to new name. If x, y and
// z were Speakers 1, 2 and 3 and Speaker 1 has no words left, y becomes Speaker 1, z becomes
// Speaker 2 and x is left out.
std::map<std::string, std::string> number_spoken_labels(std::span<const SpeakerSegment> sorted,
                                                        const std::map<std::string, std::string>& label_renaming,
                                                        std::vector<SpeakerWord>& words) {
    // These views point into the words' own labels, so the set must not be read once the loop
    // below rewrites them.
    std::set<std::string_view> spoken;
    for (const SpeakerWord& w : words) spoken.insert(w.speaker);
    std::map<std::string, std::string> renumbered;  // old speaker label -> new
    const auto number = [&](const std::string& label) {
        if (spoken.contains(label) && !renumbered.contains(label)) {
            renumbered.emplace(label, fmt::format("Speaker {}", renumbered.size() + 1));
        }
    };
    for (const SpeakerSegment& s : sorted) {
        if (const auto it = label_renaming.find(s.label); it != label_renaming.end()) number(it->second);
    }
    // Catches labels that no segment leads to, such as the default one given when there are no
    // segments. It also ensures that the lookup in the next loop finds every label.
    for (const SpeakerWord& w : words) number(w.speaker);
    for (SpeakerWord& w : words) w.speaker = renumbered.at(w.speaker);
    std::map<std::string, std::string> out;
    for (const auto& [diarizer, speaker] : label_renaming) {
        if (const auto it = renumbered.find(speaker); it != renumbered.end()) out.emplace(diarizer, it->second);
    }
    return out;
}

// A print survives only if its diarizer label has a new name outside the folded set. Should two
// labels share a name, the print of the first in byte order is kept.
LabelPrints kept_voice_prints(const LabelPrints& prints, const std::map<std::string, std::string>& label_renaming,
                              const std::set<std::string>& folded) {
    LabelPrints out;
    for (const auto& [label, print] : prints) {
        const auto it = label_renaming.find(label);
        if (it == label_renaming.end() || folded.contains(it->second)) continue;
        out.emplace(it->second, print);
    }
    return out;
}

}  // namespace vobi
