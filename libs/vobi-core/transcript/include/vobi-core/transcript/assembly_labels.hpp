#pragma once
// Speaker labels for the chosen diarizer's segments and the others track's
// words: the diarizer's labels become "Speaker 1", "Speaker 2", ... by first
// appearance, each word takes the label that overlaps it most, and the voice
// prints are re-keyed by the new labels.
//
//   name_segment_labels  sorts the segments, renames labels by first appearance
//   attribute_words      one labelled speaker word per others word
//   speaker_for_span     the label of the segments that best cover a span
//   number_spoken_labels renumbers so that only labels with words count
//   kept_voice_prints    voice prints by final speaker label

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kit-asr/records.hpp"
#include "kit-diar/records.hpp"
#include "vobi-core/records/turns.hpp"
#include "vobi-core/records/voices.hpp"

namespace vobi {

// The label every others word gets when there is nothing better.
inline constexpr std::string_view first_speaker_label = "Speaker 1";

// Sorts the segments stably by start (when there are two or more) and gives
// each label "Speaker N" in order of first appearance.
std::map<std::string, std::string> name_segment_labels(std::vector<kit::diar::SpeakerSegment>& segments);

// Every word, in order, with the renamed label of the segments that cover it
// best; "Speaker 1" when no label is found or it has no new name. The
// segments must be sorted by start (as `name_segment_labels` leaves them).
std::vector<SpeakerWord> attribute_words(const std::vector<kit::asr::Word>& words,
                                         std::span<const kit::diar::SpeakerSegment> sorted,
                                         const std::map<std::string, std::string>& label_renaming);

// Greatest total overlap wins, then the longest single segment, then the
// label that sorts first. Without any overlap, the segment nearest to the
// span's middle among `all`; empty when `all` is empty.
std::string speaker_for_span(std::span<const kit::diar::SpeakerSegment> candidates,
                             std::span<const kit::diar::SpeakerSegment> all, double start, double end);

// Numbers again, once the minor speakers are folded, the labels that still
// carry words: "Speaker 1", "Speaker 2", ... in the order their first
// segment starts (words with a label no segment has come after, in word
// order). A diarizer label that got no words, or whose words were all folded
// away, would otherwise leave a gap: the only other voice of a call could be
// "Speaker 2". The words are relabelled in place; the result maps each
// diarizer label that still speaks to its new speaker label, and drops the
// others. `sorted` and `label_renaming` are those the words were labelled by.
std::map<std::string, std::string> number_spoken_labels(std::span<const kit::diar::SpeakerSegment> sorted,
                                                        const std::map<std::string, std::string>& label_renaming,
                                                        std::vector<SpeakerWord>& words);

// Prints of renamed labels that were not folded away, keyed by speaker label.
LabelPrints kept_voice_prints(const LabelPrints& prints, const std::map<std::string, std::string>& label_renaming,
                              const std::set<std::string>& folded);

}  // namespace vobi
