/*
 * Covers the step that turns naming evidence into what a meeting offers: a name or a suggestion
 * for each other voice, its evidence text and link, whether to remember the voice, the user's own
 * name and the event title. Names come from the naming core, from known voice prints or from a
 * call with one other person, and an open chat yields just a suggestion. The tests start from a
 * small call and change one condition at a time.
 */
#include "vobi-core/transcript/transcript_turns.hpp"
#include <gtest/gtest.h>

#include <testkit/testkit.hpp>

#include "vobi-core/naming/naming_meeting.hpp"

namespace vobi {
namespace {

// The smallest call that allows a name by elimination: one other person and the user. The title
// has blanks on both sides, including the wide space U+3000, to show that it is trimmed.
CallContext two_person_call() {
    CallContext c;
    c.adapter = "zoom-web";
    c.title = "  Budget review \u3000";
    c.participants = {{"Anna", false}, {"Bob", true}};
    c.links = std::map<std::string, std::string>{{"Anna", "mailto:anna@example.org"}};
    return c;
}

TEST(NamingOffered, AppNames) {
    EXPECT_EQ(call_app_display_name("zoom-web"), "Zoom");
    EXPECT_EQ(call_app_display_name("meet"), "Google Meet");
    EXPECT_EQ(call_app_display_name("whatsapp"), "WhatsApp");
    // An adapter without a display name is shown by its own id.
    EXPECT_EQ(call_app_display_name("jitsi"), "jitsi");
    EXPECT_EQ(known_call_app_name("teams-web"), "Teams");
    // The stricter lookup leaves out some apps that do have a display name. It also expects the
    // adapter id, so "Zoom" finds nothing.
    EXPECT_FALSE(known_call_app_name("whatsapp"));
    EXPECT_FALSE(known_call_app_name("Zoom"));
}

TEST(NamingOffered, TwoPersonCall) {
    const std::vector<std::string> labels{"Me", "Speaker 1"};
    const LabelPrints prints{{"Speaker 1", {1, 0}}};
    const auto offered = offered_names(labels, prints, {}, {}, {}, two_person_call());
    // Two labels give one voice, because "Me" is not offered for naming.
    ASSERT_EQ(offered.voices.size(), 1U);
    const OfferedVoice& v = offered.voices[0];
    EXPECT_EQ(v.name, "Anna");
    // The text and its argument stay separate, with the app name in the list and %@ still in the
    // sentence.
    EXPECT_EQ(v.evidence, (NameEvidence{"The other person in this %@ call", {"Zoom"}}));
    EXPECT_EQ(v.link, "mailto:anna@example.org");
    // Speaker 1 has both a name and a voice print, and remembering needs the two together.
    EXPECT_TRUE(v.remember);
    EXPECT_EQ(offered.you, "Bob");
    EXPECT_EQ(offered.event, "Budget review");

    // A core name anywhere, or a second other voice or participant: no two-person name.
    EXPECT_TRUE(two_person_call_names(labels, two_person_call(), {{"Speaker 9", "Zed"}}).empty());
    EXPECT_TRUE(two_person_call_names({"Me", "Speaker 1", "Speaker 2"}, two_person_call(), {}).empty());
    auto three = two_person_call();
    three.participants.push_back({"Carl", false});
    EXPECT_TRUE(two_person_call_names(labels, three, {}).empty());
    EXPECT_TRUE(two_person_call_names(labels, std::nullopt, {}).empty());
}

TEST(NamingOffered, OwnName) {
    auto with_me = [](std::string name) {
        CallContext c;
        // The tested name is the first entry flagged as the user. A second one follows, so an
        // empty result also proves that the search does not move on to it.
        c.participants = {{"Other", false}, {std::move(name), true}, {"Second me", true}};
        return own_name_in_call(c);
    };
    EXPECT_EQ(with_me(" Bob "), "Bob");
    // "You" and "moi" are the app's words for the user, not names.
    EXPECT_FALSE(with_me("You"));
    EXPECT_FALSE(with_me("moi"));
    // A no-break space counts as blank, so nothing is left after trimming.
    EXPECT_FALSE(with_me("\u00A0"));
    // 64 characters are accepted and 65 are not; such a name is refused, not cut short.
    EXPECT_FALSE(with_me(std::string(65, 'x')));
    EXPECT_EQ(with_me(std::string(64, 'x')), std::string(64, 'x'));
    EXPECT_FALSE(own_name_in_call(std::nullopt));
}

TEST(NamingOffered, OpenChatLinksAndRemembering) {
    CallContext c;
    c.adapter = "signal";
    // Two other participants rule out a name by elimination, so the open chat is the remaining
    // hint.
    c.participants = {{"Anna Schmidt", false}, {"Carl", false}};
    c.open_chat = "Anna Schmidt";
    c.links = std::map<std::string, std::string>{{"Anna Schmidt", "sgnl://signal.me/#p/+1"},
                                                 {"Zo\u0065\u0308", "javascript:alert(1)"},
                                                 {"Jos\u0065\u0301", "https://example.org/jose"}};
    // One other voice without a name: the open chat is its suggestion.
    const auto single = offer_names_from_call({"Me", "Speaker 1"}, {}, {}, {}, {}, c);
    ASSERT_EQ(single.size(), 1U);
    EXPECT_EQ(single[0].suggestion, "Anna Schmidt");
    EXPECT_EQ(single[0].evidence, (NameEvidence{"The chat open in %@ during the call", {"Signal"}}));
    EXPECT_EQ(single[0].link, "sgnl://signal.me/#p/+1");
    // A suggestion is not yet a name, and there is no print here either.
    EXPECT_FALSE(single[0].remember);
    // Two voices: no open chat; links found under NFC, unsafe schemes dropped.
    const NamesByLabel names{{"Speaker 1", "Jos\u00E9"}, {"Speaker 2", "Zo\u00EB"}};
    const auto two = offer_names_from_call({"Speaker 1", "Speaker 2"}, {{"Speaker 1", {1}}}, {}, names, {}, c);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_FALSE(two[0].suggestion || two[1].suggestion);
    EXPECT_EQ(two[0].link, "https://example.org/jose");
    EXPECT_FALSE(two[1].link);
    EXPECT_TRUE(two[0].remember);
    EXPECT_FALSE(two[1].remember);  // no voice print
    // A name that came only from a known voice is not remembered again.
    const auto known =
        offer_names_from_call({"Speaker 1"}, {{"Speaker 1", {1, 0}}}, {{"p1", "Dora", {{1, 0}}}}, {}, {}, std::nullopt);
    // The voice's print equals the stored one, and that alone supplies the name, without any call.
    EXPECT_EQ(known[0].name, "Dora");
    EXPECT_EQ(known[0].evidence, (NameEvidence{"Known voice", {}}));
    EXPECT_FALSE(known[0].remember);
}

}  // namespace
}  // namespace vobi
