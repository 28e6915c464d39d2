// A call's notes as chat messages and send links, from documents made by
// hand: the marks and escapes of each app, the shortening that makes a
// message fit, the link rules and the transcript text.
#include <gtest/gtest.h>

#include <kit-words/words.hpp>

#include "views_fixture.hpp"
#include "vobi-window/share_chat.hpp"

using namespace vobi;
using namespace vobi::window;

namespace {

using namespace views_fixture;

// Both steps in weekly() carry the same owner_label, yet the expected messages read "(Ana)" and
// "(Bo)": the text takes the owner's name, not the label.
NamedAction step(std::string task, std::string owner, bool done) {
    NamedAction a;
    a.task = std::move(task);
    a.owner = std::move(owner);
    a.owner_label = "Speaker 1";
    a.done = done;
    return a;
}

NamedLine line(std::string time, std::string name, std::string text) {
    NamedLine l;
    l.time = std::move(time);
    l.name = std::move(name);
    l.text = std::move(text);
    return l;
}

// One call with something to trim, mark or escape in each part: spaces round the title, stars in
// the title and summary, an underscore in the decision, one step done and one open. The empty
// sections list must leave no heading behind.
NotesDocument weekly() {
    NotesDocument d;
    d.title = " Q3 *plan* ";
    d.date = "Mon 3 June";
    // In seconds: 125 / 60 gives the "2 min" of the date line.
    d.duration = 125;
    d.notes = DocumentNotes{.summary = {"Budget is *tight*"},
                            .sections = {},
                            .decisions = {"Ship_it"},
                            .steps = {step("Send deck", "Ana", true), step("Call", "Bo", false)}};
    return d;
}

TEST(ChatText, EachAppMarksAndEscapesInItsOwnWay) {
    struct Case {
        ChatTarget target;
        std::string want;
    };
    // WhatsApp gets single stars and underscores as marks, and the call's own stars stay as they
    // are, hence "*Q3 *plan**". Discord gets double stars for bold and single ones for italics, so
    // the call's own stars and underscores need a backslash. Slack gets neither marks nor escapes.
    const Case cases[] = {
        {ChatTarget::whatsapp,
         "*Q3 *plan**\n_Mon 3 June \u00b7 2 min_\n\n\U0001F4DD *Summary*\n\u2022 Budget is *tight*\n\n\u2705 "
         "*Decisions*\n\u2022 Ship_it\n\n\U0001F449 *Next steps*\n\u2022 \u2713 Send deck (Ana)\n\u2022 Call (Bo)"},
        {ChatTarget::discord,
         "**Q3 \\*plan\\***\n*Mon 3 June \u00b7 2 min*\n\n\U0001F4DD **Summary**\n\u2022 Budget is \\*tight\\*\n\n\u2705 "
         "**Decisions**\n\u2022 Ship\\_it\n\n\U0001F449 **Next steps**\n\u2022 \u2713 Send deck (Ana)\n\u2022 Call (Bo)"},
        {ChatTarget::slack,
         "Q3 *plan*\nMon 3 June \u00b7 2 min\n\n\U0001F4DD Summary\n\u2022 Budget is *tight*\n\n\u2705 Decisions\n\u2022 "
         "Ship_it\n\n\U0001F449 Next steps\n\u2022 \u2713 Send deck (Ana)\n\u2022 Call (Bo)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chat_message_for_call(weekly(), english(), c.target), c.want) << int(c.target);
    }
    // Telegram and plain text mark nothing either.
    EXPECT_EQ(chat_message_for_call(weekly(), english(), ChatTarget::telegram),
              chat_message_for_call(weekly(), english(), ChatTarget::slack));

    // A blank title is an empty first line, without marks; no notes, no sections.
    NotesDocument bare;
    bare.title = "  ";
    bare.date = "d";
    EXPECT_EQ(chat_message_for_call(bare, english(), ChatTarget::discord), "\n*d \u00b7 0 min*");
    // A French window writes its own words.
    const auto french = kit::words::load_words(kit::words::kProductSet, "fr");
    // The heading is looked up in the French words instead of written out here, so a new
    // translation does not break the test.
    EXPECT_NE(chat_message_for_call(weekly(), french, ChatTarget::slack).find(kit::words::translate_base(french, "Summary")),
              std::string::npos);
}

TEST(ChatText, AMessageIsShortenedUntilItFitsTheAppsLimit) {
    // Discord's limit is 1900 UTF-16 units: the bold marks, "*d · 0 min*" and
    // a line feed take 16.
    NotesDocument d;
    d.date = "d";
    d.title = std::string(1884, 'a');
    EXPECT_EQ(chat_message_for_call(d, english(), ChatTarget::discord), "**" + d.title + "**\n*d \u00b7 0 min*");
    EXPECT_EQ(utf16_length(chat_message_for_call(d, english(), ChatTarget::discord)), 1900u);
    // An emoji counts two units: one in place of two letters still fits.
    d.title = std::string(1882, 'a') + "\U0001F600";
    EXPECT_EQ(utf16_length(chat_message_for_call(d, english(), ChatTarget::discord)), 1900u);
    // The page emoji opens the line about the PDF, which is added only to a shortened message; not
    // finding it shows that the title was left whole.
    EXPECT_EQ(chat_message_for_call(d, english(), ChatTarget::discord).find("\U0001F4C4"), std::string::npos);
    // One unit more: the title is cut to 500 clusters and the PDF line added.
    d.title = std::string(1885, 'a');
    EXPECT_EQ(chat_message_for_call(d, english(), ChatTarget::discord),
              "**" + std::string(499, 'a') + "\u2026**\n*d \u00b7 0 min*\n\n\U0001F4C4 *The full notes are in the PDF*");

    // Many entries: as many as fit are kept, cut to 140 clusters each.
    NotesDocument many;
    many.title = "Plan";
    many.date = "d";
    many.notes = DocumentNotes{};
    // Each entry has more than 140 clusters. Even cut to 140, with a bullet, a space and a line
    // feed it takes 143 units, and 120 of them make 17160, far past 4000. Cutting entries is
    // therefore not enough and some have to be dropped.
    for (int i = 0; i < 120; ++i) {
        many.notes->summary.push_back("point " + std::to_string(i) + " " + std::string(150, 'x'));
    }
    const std::string text = chat_message_for_call(many, english(), ChatTarget::telegram);
    // Renders the same document with a fixed number of entries and no search for a fit, to compare
    // with what the search chose.
    const auto rendering = [&](std::size_t count) {
        return chat_text_with_limits(many, english(), chat_profile(0), {.item_limit = 140, .item_count = count});
    };
    std::size_t kept = 0;
    // The entries hold no bullet of their own, so each bullet found is one kept entry. Going on
    // from at + 1 lands inside the bullet's UTF-8 bytes, where the pattern cannot match again.
    for (std::size_t at = text.find("\u2022 "); at != std::string::npos; at = text.find("\u2022 ", at + 1)) ++kept;
    ASSERT_GT(kept, 1u);
    // The kept count must be the largest that fits: the message equals the rendering with that
    // count and stays within 4000, while one more entry goes over.
    EXPECT_EQ(text, rendering(kept));
    EXPECT_LE(utf16_length(text), 4000u);
    EXPECT_GT(utf16_length(rendering(kept + 1)), 4000u);
    // "point 0 " is 8 clusters, 131 letters follow and the ellipsis is the last: 8 + 131 + 1 =
    // 140. The only spaces stand near the start, so the cut falls inside the word.
    EXPECT_NE(text.find("point 0 " + std::string(131, 'x') + "\u2026"), std::string::npos);
}

TEST(ChatText, EntriesAreCutAtAWordEndInTheirLastThird) {
    struct Case {
        std::string text;
        std::optional<std::size_t> limit;
        std::string want;
    };
    std::string long_entry;
    for (int i = 0; i < 60; ++i) long_entry += "abcdefghi ";  // 600 clusters, a space every tenth
    // The ellipsis counts towards the limit. With 8, "hello w" would be left and the cut goes back
    // to the space; with 5, "abcdefghij" has no space and keeps four letters. A limit of 0 still
    // gives the ellipsis, and no limit leaves the text alone. In the long entry 499 clusters have
    // room, the last space among them is at index 489, and the text before it is kept.
    const Case cases[] = {
        {"hello world", std::nullopt, "hello world"},
        {"hello", 5, "hello"},
        {"hello world", 8, "hello\u2026"},
        {"abcdefghij", 5, "abcd\u2026"},
        {"abc", 0, "\u2026"},
        {" \u00e9\u0301\u00e9\u0301\u00e9\u0301", 3, " \u00e9\u0301\u2026"},  // clusters, not bytes; leading space kept
        {long_entry, 500, long_entry.substr(0, 489) + "\u2026"},
    };
    for (const Case& c : cases) EXPECT_EQ(truncate_graphemes(c.text, c.limit), c.want) << c.text;
}

TEST(ChatLinks, OnlyExactTelegramAndWhatsAppLinksNameAChat) {
    struct Case {
        std::string link;
        std::optional<ChatTarget> target;
        std::string handle;
    };
    const Case cases[] = {
        {"https://t.me/anna_b", ChatTarget::telegram, "anna_b"},
        {"https://wa.me/4912345678", ChatTarget::whatsapp, "4912345678"},
        {"https://t.me/abcd", std::nullopt, ""},         // four characters
        {"https://t.me/1abcd", std::nullopt, ""},        // starts with a digit
        {"https://t.me/ab-cd", std::nullopt, ""},        // a hyphen
        {"https://wa.me/1234567890123456", std::nullopt, ""},  // sixteen digits
        {"https://T.me/annab", std::nullopt, ""},        // the host as written
        {"https://t.me/annab/", std::nullopt, ""},       // no trailing slash
        {"http://t.me/annab", std::nullopt, ""},
        {"https://t.me/", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto found = chat_handle_from_link(c.link);
        // Stops the test on a mismatch, as the lines below read both optionals without asking
        // again.
        ASSERT_EQ(found.has_value(), c.target.has_value()) << c.link;
        if (!found) continue;
        EXPECT_EQ(found->first->target, *c.target) << c.link;
        EXPECT_EQ(found->second, c.handle) << c.link;
    }
    EXPECT_EQ(url_encode_component("a b&\u00fc~-._/"), "a%20b%26%C3%BC~-._%2F");
    // Case does not matter but the whole name must match: "DISCORD" is found, while "Telegram
    // Desktop" falls back to plain like an empty or unknown name.
    for (const auto& [name, target] : std::initializer_list<std::pair<std::string, ChatTarget>>{
             {"Telegram Desktop", ChatTarget::plain}, {"DISCORD", ChatTarget::discord}, {"", ChatTarget::plain},
             {"whatsapp", ChatTarget::whatsapp}, {"Slack", ChatTarget::slack}, {"Zoom", ChatTarget::plain}}) {
        EXPECT_EQ(chat_target_from_name(name), target) << name;
    }
}

TEST(ChatLinks, EachPersonsFirstLinkGivesASendEntryWithTheMessageFilledIn) {
    NotesDocument d = weekly();
    // Five people give two entries: the first has no link, "Ana again" repeats a link already
    // used, and Cy's link names no chat. Repeats are told by the link, not by the name.
    d.people = {{"Me", std::nullopt},
                {"Ana", "https://t.me/anna_b"},
                {"Bo", "https://wa.me/4912345678"},
                {"Ana again", "https://t.me/anna_b"},
                {"Cy", "https://example.com/cy"}};
    const auto targets = chat_send_targets(d, english());
    ASSERT_EQ(targets.size(), 2u);
    const std::string telegram = url_encode_component(chat_message_for_call(d, english(), ChatTarget::telegram));
    const std::string whatsapp = url_encode_component(chat_message_for_call(d, english(), ChatTarget::whatsapp));
    // Telegram has two links, the app's own scheme first and the web link last; WhatsApp has only
    // the web link. The order matters, because send_share is expected to open the last one.
    EXPECT_EQ(targets[0], (ChatSendTarget{.name = "Ana",
                                          .links = {"tg://resolve?domain=anna_b&text=" + telegram,
                                                    "https://t.me/anna_b?text=" + telegram},
                                          .target = ChatTarget::telegram}));
    EXPECT_EQ(targets[1], (ChatSendTarget{.name = "Bo",
                                          .links = {"https://wa.me/4912345678?text=" + whatsapp},
                                          .target = ChatTarget::whatsapp}));
    EXPECT_EQ(fill_chat_link(d, english(), "Cy", "https://example.com/cy"), std::nullopt);
}

TEST(ChatLines, TheTranscriptAsPlainText) {
    NotesDocument d;
    // Even without lines the text ends in a line feed.
    EXPECT_EQ(chat_lines_for_items(d), "\n");
    // The words are plain text here: stars get no backslash, and a name with a colon inside the
    // text is not taken for a new speaker.
    d.lines = {line("0:01", "Ana", "Hello *there*"), line("1:02:09", "Bo", "Fine (Ana: yes)")};
    EXPECT_EQ(chat_lines_for_items(d), "[0:01] Ana: Hello *there*\n\n[1:02:09] Bo: Fine (Ana: yes)\n");
}

}  // namespace
