#include <gtest/gtest.h>
#include "../src/naming_detail.hpp"

#include "vobi-core/naming/naming_meeting.hpp"

namespace vobi {
namespace {

using Texts = std::vector<std::string>;

std::vector<SpokenTurn> say(std::initializer_list<std::pair<std::string, std::string>> lines) {
    std::vector<SpokenTurn> out;
    double t = 0.0;
    for (const auto& [speaker, text] : lines) {
        out.push_back({speaker, text, t, t + 2.0});
        t += 3.0;  // replies 1 s after the end
    }
    return out;
}

TEST(NamingSaid, SaidAndPlainWords) {
    EXPECT_EQ(said_words("Hi, I\u2019m ANNA! (hi) Zoë-Lou"), (Texts{"hi", "i'm", "anna", "hi", "zoe-lou"}));
    EXPECT_EQ(said_words(" ... "), Texts{});
    EXPECT_EQ(plain_words("don't O\u2019Brien Anna-Lena"), (Texts{"dont", "OBrien", "Anna", "Lena"}));
}

TEST(NamingSaid, IntroductionsAndMentions) {
    struct Case {
        std::string text;
        std::string name;
        bool someone_else;
    };
    const Case cases[] = {
        {"Thanks, Anna", "Anna Schmidt", true},
        {"Hi, I'm Anna", "Anna", false},
        {"Anna's slides are great", "Anna", true},
        {"ANNA!", "Anna", true},
        {"c'est pour l\u2019Anna", "Anna", true},
        {"Annabel said so", "Anna", false},
        {"My name's Anna", "Anna", false},
        {"name's Anna", "Anna", false},
        {"C'est Anna", "Anna", false},
        {"Moi, c'est Anna", "Anna", false},
        {"Bonjour, je m'appelle Anna", "Anna", false},
        {"Hola, me llamo Ana", "Ana", false},
        {"Hallo, ich bin Jörg", "Jorg", false},
        {"Anna here", "Anna", true},
        {"Anna", "", false},
        {"Anna", "?!", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(says_name_of_someone_else(say({{"Speaker 1", c.text}}), "Speaker 1", c.name), c.someone_else)
            << c.text << " / " << c.name;
    }
    // One introduction clears every other mention by that voice.
    EXPECT_FALSE(says_name_of_someone_else(say({{"Speaker 1", "Hi, I'm Anna"}, {"Speaker 1", "Anna, you said"}}),
                                           "Speaker 1", "Anna"));
    // Only the voice's own turns count.
    EXPECT_FALSE(says_name_of_someone_else(say({{"Speaker 2", "Thanks, Anna"}}), "Speaker 1", "Anna"));
}

TEST(NamingAddressed, Mentions) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"Hi Anna, can you hear me?", "Anna"},
        {"Anna, the figures.", std::nullopt},
        {"Anna?", "Anna"},
        {"Anna , where are we?", "Anna"},
        {"Great. Hi Anna", "Anna"},
        {"so hi Anna", std::nullopt},
        {"one two three four. Hi Anna", std::nullopt},  // greeting at position 4
        {"one two three. Hi Anna", "Anna"},
        {"Hi! Anna", std::nullopt},
        {"Hi OK", std::nullopt},
        {"Hi Team", std::nullopt},
        {"Can you share the deck, Anna?", "Anna"},
        {"Can you share the deck, Anna ?", "Anna"},
        {"Bonjour Élodie, tu m'entends ?", "Élodie"},
        {"Salut Unknown", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto m = find_addressed_names(say({{"Speaker 1", c.text}, {"Speaker 2", "yes"}}));
        if (!c.name) {
            EXPECT_TRUE(m.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(m.size(), 1U) << c.text;
        EXPECT_EQ(m[0].name, *c.name) << c.text;
        EXPECT_EQ(m[0].addressee, "Speaker 2") << c.text;
        EXPECT_EQ(m[0].excerpt, c.text);
    }
    // A word the transcript writes in lower case is no name.
    EXPECT_TRUE(find_addressed_names(say({{"Speaker 1", "Hello Will"}, {"Speaker 2", "I will"}})).empty());
}

TEST(NamingAddressed, AddresseeAndExcerpt) {
    // The reply of the same voice, of "Me" or too late gives no addressee.
    EXPECT_FALSE(find_addressed_names(say({{"Speaker 1", "Anna?"}, {"Speaker 1", "x"}}))[0].addressee);
    EXPECT_FALSE(find_addressed_names(say({{"Speaker 1", "Anna?"}, {"Me", "x"}}))[0].addressee);
    std::vector<SpokenTurn> late{{"Speaker 1", "Anna?", 0, 1}, {"Speaker 2", "x", 6.01, 7}};
    EXPECT_FALSE(find_addressed_names(late)[0].addressee);
    late[1].start = 6.0;
    EXPECT_EQ(find_addressed_names(late)[0].addressee, "Speaker 2");
    // The user's own turns are scanned too.
    const auto me = find_addressed_names(say({{"Me", "Hi Anna, welcome!"}, {"Speaker 1", "thanks"}}));
    ASSERT_EQ(me.size(), 1U);
    EXPECT_EQ(me[0].addressee, "Speaker 1");
    // 30 words with the name at word 20: words 14 to 25 with marks on both sides.
    std::string text;
    for (int k = 0; k < 30; ++k) {
        if (k) text += ' ';
        text += k == 19 ? "deck," : k == 20 ? "Anna" : k > 20 ? "?" : "w" + std::to_string(k);
    }
    const auto long_turn = find_addressed_names(say({{"Speaker 1", text}, {"Speaker 2", "ok"}}));
    ASSERT_EQ(long_turn.size(), 1U);
    EXPECT_EQ(long_turn[0].excerpt, "\u2026 w14 w15 w16 w17 w18 deck, Anna ? ? ? ? ? \u2026");
}

TEST(NamingAddressed, GuessesNeedAClearWinner) {
    auto guesses = [](std::initializer_list<std::pair<std::string, std::string>> lines) {
        return addressed_name_guesses(say(lines));
    };
    const auto one = guesses({{"Me", "Hi Anna, can you hear me?"}, {"Speaker 1", "Yes"}});
    ASSERT_EQ(one.size(), 1U);
    EXPECT_EQ(one[0], (NameGuess{"Hi Anna, can you hear me?", "Anna", "Speaker 1"}));
    // Anna twice and Bob twice: no guess; Anna three times and Bob once: Anna.
    EXPECT_TRUE(guesses({{"Me", "Anna?"},
                         {"Speaker 1", "x"},
                         {"Me", "Anna?"},
                         {"Speaker 1", "x"},
                         {"Me", "Bob?"},
                         {"Speaker 1", "x"},
                         {"Me", "Bob?"},
                         {"Speaker 1", "x"}})
                    .empty());
    const auto three = guesses({{"Me", "Anna?"},
                                {"Speaker 1", "x"},
                                {"Me", "Anna?"},
                                {"Speaker 1", "x"},
                                {"Me", "Bob?"},
                                {"Speaker 1", "x"},
                                {"Me", "Anna?"},
                                {"Speaker 1", "x"}});
    ASSERT_EQ(three.size(), 1U);
    EXPECT_EQ(three[0].name, "Anna");
    // Two voices both addressed as Anna twice: neither gets her.
    EXPECT_TRUE(guesses({{"Me", "Anna?"},
                         {"Speaker 1", "x"},
                         {"Me", "Anna?"},
                         {"Speaker 1", "x"},
                         {"Me", "Anna?"},
                         {"Speaker 2", "x"},
                         {"Me", "Anna?"},
                         {"Speaker 2", "x"}})
                    .empty());
    // A voice that itself says "Hi Anna" to someone is not Anna.
    EXPECT_TRUE(guesses({{"Me", "Anna?"}, {"Speaker 1", "Hi Anna"}, {"Speaker 3", "x"}}).size() == 1U);
    EXPECT_EQ(guesses({{"Me", "Anna?"}, {"Speaker 1", "Hi Anna"}, {"Speaker 3", "x"}})[0].speaker, "Speaker 3");
}

Voice voice(std::string label, std::optional<std::string> name = {}, std::optional<std::string> suggestion = {}) {
    return Voice{std::move(label), std::move(name), std::nullopt, std::move(suggestion), std::nullopt, std::nullopt};
}

TEST(NamingInvitees, SuggestionsAfterTheNotes) {
    kit::words::Words fr;
    fr.base["Invited to this meeting"] = "Invité à cette réunion";
    Meeting m;
    m.voices = {voice("Speaker 1", "Anna"), voice("Speaker 2")};
    m.invitees = {"Anna", "Bob"};
    name_from_invitees(m, {}, fr);
    EXPECT_EQ((*m.voices)[1].suggestion, "Bob");
    EXPECT_EQ((*m.voices)[1].why, "Invité à cette réunion");
    EXPECT_FALSE((*m.voices)[0].suggestion);

    // Two free invitees or two unnamed voices: nobody from the invitees.
    Meeting two;
    two.voices = {voice("Speaker 1"), voice("Speaker 2")};
    two.invitees = {"Anna"};
    name_from_invitees(two, {}, {});
    EXPECT_FALSE((*two.voices)[0].suggestion || (*two.voices)[1].suggestion);
}

TEST(NamingInvitees, GuessesVetoesAndOrder) {
    Meeting m;
    Turn t1;
    t1.speaker = "Speaker 1";
    t1.text = "Thanks, Anna";
    t1.start = 0;
    t1.end = 2;
    Turn t2;
    t2.speaker = "Me";
    t2.text = "Anna, are you there?";
    t2.start = 3;
    t2.end = 5;
    Turn t3;
    t3.speaker = "Speaker 2";
    t3.text = "Yes I am";
    t3.start = 5.5;
    t3.end = 7;
    m.turns = {t1, t2, t3};
    m.voices = {voice("Speaker 1"), voice("Speaker 2"), voice("Speaker 3", std::nullopt, "Carl"),
                voice("Speaker 4", "Dora")};
    const std::vector<NameGuess> notes{
        {"said thanks", "Anna", "Speaker 1"},       // vetoed: Speaker 1 thanks Anna
        {"placeholder", "Speaker 2", "Speaker 2"},  // not a name
        {"known", "Zed", "Speaker 3"},              // keeps its earlier suggestion
        {"named", "Yves", "Speaker 4"},             // has a name already
        {"nobody", "Xavier", "Speaker 9"},          // no such voice
    };
    name_from_invitees(m, notes, {});
    EXPECT_FALSE((*m.voices)[0].suggestion);
    EXPECT_EQ((*m.voices)[1].suggestion, "Anna");  // the addressed guess survives
    EXPECT_EQ((*m.voices)[1].why, "Anna, are you there?");
    EXPECT_EQ((*m.voices)[2].suggestion, "Carl");
    EXPECT_FALSE((*m.voices)[3].suggestion);

    // An addressed guess for a name the notes already guessed (for any voice) is dropped.
    const auto kept = gather_name_guesses({{"e", "Anna", "Speaker 7"}}, spoken_turns(*m.turns), {});
    EXPECT_EQ(kept.size(), 1U);
    // A name a voice holds already drops it too.
    EXPECT_TRUE(gather_name_guesses({}, spoken_turns(*m.turns), {voice("Speaker 5", "ANNA")}).empty());
    // The notes guess comes before the addressed one for the same voice.
    const auto made = suggest_names_from_evidence({voice("Speaker 2")},
                                                  {{"notes", "Bea", "Speaker 2"}, {"addr", "Anna", "Speaker 2"}}, {});
    ASSERT_EQ(made.size(), 1U);
    EXPECT_EQ(made[0].name, "Bea");
    // No voices list: nothing happens.
    Meeting none;
    name_from_invitees(none, notes, {});
    EXPECT_FALSE(none.voices);
}

}  // namespace
}  // namespace vobi
