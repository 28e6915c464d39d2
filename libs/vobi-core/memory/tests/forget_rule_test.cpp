/*
 * Checks what forgetting a person removes from the JSON of a meeting and of its call context. A
 * small set of rules says what counts as forgotten, and both passes edit the JSON in place. The
 * meeting pass also collects the links it took from voices; handing that list to the context pass
 * afterwards removes the same links there.
 */
#include "vobi-core/memory/forget_rule.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using vobi::Forgetting;

// "Ana" and the person "P-ANA" are forgotten, and the link "x:ana".
Forgetting ana() {
    // The suggestion rule captures a copy of this lambda, so names and suggestions are judged
    // alike and its bool plays no part here.
    const auto name = [](std::string_view n) { return n == "Ana"; };
    return Forgetting{
        .person = [](std::string_view id) { return id == "P-ANA"; },
        .name = name,
        .suggestion = [name](std::string_view s, bool) { return name(s); },
        .reason = [](std::string_view why) { return why.find("Ana") != std::string_view::npos; },
        .link = [](std::string_view link) { return link == "x:ana"; },
    };
}

TEST(ForgetRule, WhatLeavesAVoice) {
    struct Case {
        json voice;
        json after;
    };
    // A forgotten person takes the name, reason and link along, even when the name is "Bo", but
    // leaves a suggestion for somebody else. A forgotten suggestion takes the reason; it takes the
    // link too on an unnamed voice, while a voice named Bo keeps x:c. A reason that mentions Ana,
    // or a link that is itself forgotten, goes alone and the name stays.
    const Case cases[] = {
        {{{"label", "A"}, {"person", "P-ANA"}, {"name", "Bo"}, {"why", "w"}, {"link", "x:a"}, {"suggestion", "Cy"}},
         {{"label", "A"}, {"suggestion", "Cy"}}},
        // The name speaks only where no person is named.
        {{{"label", "A"}, {"person", "P-BO"}, {"name", "Ana"}}, {{"label", "A"}, {"person", "P-BO"}, {"name", "Ana"}}},
        {{{"label", "A"}, {"name", "Ana"}, {"link", "x:b"}}, {{"label", "A"}}},
        {{{"label", "A"}, {"name", "Bo"}, {"suggestion", "Ana"}, {"why", "w"}, {"link", "x:c"}},
         {{"label", "A"}, {"name", "Bo"}, {"link", "x:c"}}},
        {{{"label", "A"}, {"suggestion", "Ana"}, {"why", "w"}, {"link", "x:d"}}, {{"label", "A"}}},
        {{{"label", "A"}, {"name", "Bo"}, {"why", "sounds like Ana"}}, {{"label", "A"}, {"name", "Bo"}}},
        {{{"label", "A"}, {"name", "Bo"}, {"link", "x:ana"}}, {{"label", "A"}, {"name", "Bo"}}},
    };
    for (const Case& c : cases) {
        json meeting = {{"voices", json::array({c.voice})}};
        // A fresh list for each case keeps a link dropped in one from affecting the next.
        std::vector<std::string> dropped;
        vobi::forget_in_meeting_value(meeting, ana(), dropped);
        EXPECT_EQ(meeting["voices"][0], c.after) << c.voice.dump();
    }
}

// A link a voice lost, with its person or with its suggestion, leaves every
// voice of the call and the context's links.
TEST(ForgetRule, DroppedLinksLeaveTheWholeCall) {
    // Voice A drops x:1 and voice B drops x:2. C and D then lose their links as well, although Bo
    // and Cy are not forgotten.
    json meeting = {{"voices", json::array({{{"label", "A"}, {"person", "P-ANA"}, {"link", "x:1"}},
                                            {{"label", "B"}, {"suggestion", "Ana"}, {"link", "x:2"}},
                                            {{"label", "C"}, {"name", "Bo"}, {"link", "x:1"}},
                                            {{"label", "D"}, {"name", "Cy"}, {"link", "x:2"}}})},
                    {"invitees", {"Ana", 3, "Bo"}},
                    {"emails", {{"Ana", "a@x"}, {"Bo", "b@x"}}},
                    {"notes", {{"names", json::array({{{"name", "Ana"}}, {{"name", "Bo"}}})}}},
                    {"event", "Ana"}};
    std::vector<std::string> dropped;
    vobi::forget_in_meeting_value(meeting, ana(), dropped);
    EXPECT_EQ(dropped, (std::vector<std::string>{"x:1", "x:2"}));
    // The invitee 3 is not text and stays where it is, emails are matched by key, and the event
    // goes because its whole text is the forgotten name.
    EXPECT_EQ(meeting, (json{{"voices", json::array({{{"label", "A"}},
                                                     {{"label", "B"}},
                                                     {{"label", "C"}, {"name", "Bo"}},
                                                     {{"label", "D"}, {"name", "Cy"}}})},
                             {"invitees", {3, "Bo"}},
                             {"emails", {{"Bo", "b@x"}}},
                             {"notes", {{"names", json::array({{{"name", "Bo"}}})}}}}));

    json context = {{"participants", json::array({{{"name", "Ana"}}, {{"name", "Bo"}}})},
                    {"title", "Ana"},
                    {"openChat", "Bo"},
                    {"links", {{"Ana", "x:9"}, {"Bo", "x:2"}, {"Cy", "x:ana"}}}};
    // Each of the three links goes for its own reason: Ana by her name, Bo because x:2 was dropped
    // in the meeting, Cy because x:ana is forgotten. The emptied links object is then removed too.
    vobi::forget_in_context_value(context, ana(), dropped);
    EXPECT_EQ(context, (json{{"participants", json::array({{{"name", "Bo"}}})}, {"openChat", "Bo"}}));
}

}  // namespace
