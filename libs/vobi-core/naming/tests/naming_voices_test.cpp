#include "vobi-core/naming/naming.hpp"
#include "../src/naming_detail.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vobi {
namespace {

using Merge = std::map<std::string, std::string>;

TEST(NamingVoices, SimilarityInFloat32) {
    EXPECT_EQ(voice_similarity({}, {}), 0.0F);
    EXPECT_EQ(voice_similarity({1, 0}, {1, 0, 0}), 0.0F);
    EXPECT_EQ(voice_similarity({0, 0}, {1, 0}), 0.0F);
    EXPECT_FLOAT_EQ(voice_similarity({1, 2, 3}, {1, 2, 3}), 1.0F);
    EXPECT_FLOAT_EQ(voice_similarity({1, 0}, {0, 1}), 0.0F);
    EXPECT_FLOAT_EQ(voice_similarity({1, 0}, {-1, 0}), -1.0F);
    // The sums are 32-bit: 1e8 + 1 - 1e8 is 0 there, not 1.
    const VoicePrint a{1e4F, 1.0F, -1e4F};
    const VoicePrint b{1e4F, 1.0F, 1e4F};
    EXPECT_EQ(voice_similarity(a, b), 0.0F);
}

TEST(NamingVoices, MergingSurplusVoices) {
    // Two voices with prints, limit 1: the quieter one goes; equal times fold the later one.
    EXPECT_EQ(
        merge_surplus_voices({{"Speaker 1", 5}, {"Speaker 2", 9}}, {{"Speaker 1", {1, 0}}, {"Speaker 2", {0, 1}}}, 1),
        (Merge{{"Speaker 1", "Speaker 2"}, {"Speaker 2", "Speaker 2"}}));
    EXPECT_EQ(
        merge_surplus_voices({{"Speaker 1", 5}, {"Speaker 2", 5}}, {{"Speaker 1", {1, 0}}, {"Speaker 2", {0, 1}}}, 0),
        (Merge{{"Speaker 1", "Speaker 1"}, {"Speaker 2", "Speaker 1"}}));
    // A voice without a print goes first, into the one that speaks most.
    EXPECT_EQ(merge_surplus_voices({{"A", 100}, {"B", 3}, {"C", 20}}, {{"B", {1, 0}}, {"C", {1, 0}}}, 2),
              (Merge{{"A", "C"}, {"B", "B"}, {"C", "C"}}));
    // No prints at all: least time first into the one that speaks most; chains follow.
    EXPECT_EQ(merge_surplus_voices({{"A", 1}, {"B", 2}, {"C", 10}}, {}, 1),
              (Merge{{"A", "C"}, {"B", "C"}, {"C", "C"}}));
    // Chains with prints: A folds into B (most alike), then B into C.
    const LabelPrints prints{{"A", {1, 0.1F}}, {"B", {1, 0}}, {"C", {0.6F, 0.8F}}};
    EXPECT_EQ(merge_surplus_voices({{"A", 1}, {"B", 2}, {"C", 10}}, prints, 1),
              (Merge{{"A", "C"}, {"B", "C"}, {"C", "C"}}));
    EXPECT_EQ(merge_surplus_voices({{"A", 1}, {"B", 2}, {"C", 10}}, prints, 2),
              (Merge{{"A", "B"}, {"B", "B"}, {"C", "C"}}));
    EXPECT_EQ(merge_surplus_voices({{"A", 1}}, {}, 3), (Merge{{"A", "A"}}));
}

// A print at exactly the given similarity with {1, 0}.
VoicePrint at_similarity(float s) { return {s, std::sqrt(1.0F - s * s)}; }

TEST(NamingVoices, KnownVoices) {
    const std::vector<KnownPerson> people{{"p-anna", "Anna", {at_similarity(0.59F), {1, 0}}},
                                          {"p-bob", "Bob", {{0.8F, 0.6F}}},
                                          {"p-carl", "carl", {{1, 0}}},
                                          {"p-dora", "Dora", {}}};
    const std::vector<std::string> labels{"Me", "Speaker 1", "Speaker 2", "Speaker 3", "Speaker 4"};
    const LabelPrints prints{{"Me", {1, 0}},
                             {"Speaker 1", {1, 0}},
                             {"Speaker 2", {1, 0.05F}},
                             {"Speaker 3", {1, 0, 0}},
                             {"Speaker 4", {0, 1}}};
    const NamesByLabel names{{"Speaker 3", "Carl"}};
    const auto s = match_known_voices(labels, prints, people, names, {"Speaker 3"}, "Zoom");
    ASSERT_EQ(s.size(), 4U);  // no entry for "Me"
    // Speaker 1 matches Anna best; Speaker 2, close to her too, goes on to Bob.
    EXPECT_EQ(s[0], (VoiceSuggestion{"Speaker 1", "Anna", "p-anna", NameEvidence{"Known voice", {}}}));
    // (Carl is no candidate: a given name differs from his only in case.)
    EXPECT_EQ(s[1].person, "p-bob");
    EXPECT_EQ(s[2], (VoiceSuggestion{"Speaker 3", "Carl", "p-carl",
                                     NameEvidence{"Captions in %@ said %@", {"Zoom", "Carl"}}}));
    EXPECT_FALSE(s[3].name);  // Bob (0.6) is used already, Anna is below 0.6
}

TEST(NamingVoices, ThresholdAndGivenNames) {
    const std::vector<KnownPerson> people{{"p-anna", "Anna", {at_similarity(0.59F)}}};
    auto one = [&](const VoicePrint& p) {
        return match_known_voices({"Speaker 1"}, {{"Speaker 1", p}}, people, {}, {}, "")[0];
    };
    EXPECT_FALSE(one({1, 0}).name);
    const std::vector<KnownPerson> bob{{"p-bob", "Bob", {{0.6F, 0.8F}}}};
    EXPECT_EQ(match_known_voices({"Speaker 1"}, {{"Speaker 1", {1, 0}}}, bob, {}, {}, "")[0].name, "Bob");
    EXPECT_FALSE(match_known_voices({"Speaker 1"}, {{"Speaker 1", {1, 0, 0}}}, bob, {}, {}, "")[0].name);
    const auto given = match_known_voices({"Speaker 1"}, {}, people, {{"Speaker 1", "Zed"}}, {}, "");
    EXPECT_EQ(given[0], (VoiceSuggestion{"Speaker 1", "Zed", std::nullopt,
                                         NameEvidence{"Spoke while %@ showed %@ speaking", {"", "Zed"}}}));
}

TEST(NamingVoices, MatcherForPeopleMemory) {
    const auto match = known_voice_matcher();
    const auto found = match({"Speaker 1", "Speaker 2"}, {{"Speaker 1", {1, 0}}, {"Speaker 2", {0, 1}}},
                             {{"p-anna", "Anna", {{1, 0}}}, {"p-bob", "Bob", {{0, 1}}}}, {{"Speaker 2", "Bob"}});
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].label, "Speaker 1");
    EXPECT_EQ(found[0].person, "p-anna");
    EXPECT_EQ(found[0].name, "Anna");
    EXPECT_EQ(found[0].evidence, "Known voice");
}

}  // namespace
}  // namespace vobi
