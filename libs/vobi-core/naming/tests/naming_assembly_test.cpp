/*
 * Compares the callbacks made by assembly_call_context and assembly_services with direct calls to
 * the naming functions on equal input. One call fixture feeds both paths, and their results are
 * compared field by field. Fixed expectations stand beside the comparisons, because two paths that
 * both return nothing would also agree.
 */
#include "vobi-core/naming/naming_assembly.hpp"

#include "vobi-core/naming/naming.hpp"
#include "vobi-core/transcript/transcript_turns.hpp"

#include <gtest/gtest.h>

namespace vobi {
namespace {

// Anna speaks 0-20 s, Bob 25-45 s, both diarized as one speaker; Dana is
// named only by a caption. The bound callbacks must give what naming gives.
CallContext meet_call() {
    CallContext c;
    c.adapter = "meet";
    // Two entries carry the user flag, so my_names has to collect both, in this order.
    c.participants = {{"Me Myself", true}, {"Anna", false}, {"Bob", false}, {"Me Too", true}};
    c.speaking = {{"Anna", 0, 20}, {"Bob", 25, 45}, {"Me Myself", 60, 62}};
    c.captions = {{"Dana", "numbers for the next quarter", 71}};
    return c;
}

TEST(NamingAssembly, BindsTheNamingCoreToTheCall) {
    const CallContext context = meet_call();
    AssemblyCallContext call = assembly_call_context(context);
    EXPECT_EQ(call.my_names, (std::vector<std::string>{"Me Myself", "Me Too"}));
    EXPECT_TRUE(call.has_captions);
    ASSERT_TRUE(call.name_speakers);
    ASSERT_TRUE(call.weigh_name_evidence);

    std::vector<SpeakerWord> words;
    for (int k = 0; k < 45; ++k) {
        // Leaves 20-25 s without words, which gives 40 words in two blocks of 20 that match the
        // speaking spans.
        if (k < 20 || k >= 25) words.push_back({"w", double(k), k + 0.9, "Speaker 1"});
    }
    for (const char* w : {"numbers", "for", "the", "next", "quarter"}) {
        // The list holds 40 words here and 40 % 5 is 0, so the caption words start at 70.0, 70.5
        // and so on to 72.0. The last one ends at 72.4, inside the 70-72.5 segment.
        const double at = 70.0 + 0.5 * static_cast<double>(words.size() % 5);
        words.push_back({w, at, at + 0.4, "Speaker 5"});
    }
    const std::vector<kit::diar::SpeakerSegment> segments{
        {"Speaker 1", 0, 20}, {"Speaker 1", 25, 45}, {"Speaker 5", 70, 72.5}};
    const std::vector<Turn> turns = words_to_turns(words);

    const auto bound = call.name_speakers(segments, words, 80.0, turns, true);
    const NamingOutcome direct = name_speakers(
        context, {{"Speaker 1", 0, 20}, {"Speaker 1", 25, 45}, {"Speaker 5", 70, 72.5}}, words, 80.0, turns, true);
    EXPECT_EQ(bound.split, direct.split);
    EXPECT_EQ(bound.turns, direct.turns);
    EXPECT_EQ(bound.labels, direct.labels);
    EXPECT_EQ(bound.lag, direct.lag);
    EXPECT_EQ(bound.score, direct.score);
    EXPECT_EQ(bound.names, direct.names);
    EXPECT_EQ(bound.captioned, direct.captioned);
    // Guards the comparisons above: two empty outcomes would pass them all.
    EXPECT_FALSE(bound.names.empty());

    const std::set<std::string> mine{"Me Myself"};
    EXPECT_EQ(call.weigh_name_evidence(turns, {}, mine), names_from_captions(turns, context.captions, {}, mine));
}

TEST(NamingAssembly, CallWithoutCaptionsOrUser) {
    CallContext context;
    context.adapter = "zoom";
    // The one participant is not flagged as the user, so there is no own name to collect.
    context.participants = {{"Anna", false}};
    const AssemblyCallContext call = assembly_call_context(context);
    EXPECT_TRUE(call.my_names.empty());
    EXPECT_FALSE(call.has_captions);
}

TEST(NamingAssembly, ServicesFoldSurplusVoicesAsNamingDoes) {
    const std::map<std::string, double> talk{{"n0", 30.0}, {"n1", 20.0}, {"n2", 1.0}};
    // n2 points almost the same way as n0 (cosine about 0.99) and away from n1 (about 0.11), so n0
    // is the voice it should fold into.
    const LabelPrints prints{{"n0", {1.0F, 0.0F}}, {"n1", {0.0F, 1.0F}}, {"n2", {0.9F, 0.1F}}};
    const AssemblyServices services = assembly_services();
    ASSERT_TRUE(services.merge_surplus_voices);
    // With three voices, 1 and 2 force a fold, while 3 leaves no surplus.
    for (std::uint64_t bound : {1U, 2U, 3U}) {
        EXPECT_EQ(services.merge_surplus_voices(talk, prints, bound), merge_surplus_voices(talk, prints, bound));
    }
    EXPECT_EQ(services.merge_surplus_voices(talk, prints, 2).at("n2"), "n0");
}

}  // namespace
}  // namespace vobi
