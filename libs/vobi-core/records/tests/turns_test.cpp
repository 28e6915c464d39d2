/*
 * Checks how transcript turns are stored and regrouped: the compact text for word times, reading
 * and writing turns as JSON, and the steps that attach punctuation and fold short interjections
 * into the turn around them. The writers are held against each other and against the readers, so a
 * change to the layout or number format on one side shows up here. Optional details such as word
 * times and asides may be lost on bad input without losing the turn, while its main fields may
 * not.
 */
#include "vobi-core/records/turns.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vobi-core/records/json_write.hpp"

namespace {

using namespace vobi;

// Takes start before end, the reverse of the alphabetical order in the JSON. Asides are left for
// the caller to add.
Turn turn(std::string speaker, double start, double end, std::string text, std::vector<WordSpan> words = {}) {
    Turn t;
    t.speaker = std::move(speaker);
    t.start = start;
    t.end = end;
    t.text = std::move(text);
    t.words = std::move(words);
    return t;
}

TEST(WordTimes, DecodeTable) {
    struct Case {
        const char* text;
        std::vector<WordSpan> spans;
    };
    // The numbers are pairs in hundredths of a second: the gap since the previous word's end, then
    // the word's length. "120 30 10 45" gives 1.2 to 1.5, then 1.5 + 0.1 = 1.6 to 2.05. A gap may
    // be negative, as words can overlap, but a length may not. One fault, such as an odd count, a
    // doubled space or a sum that overflows, empties the whole list.
    const Case cases[] = {
        {"0 50 10 30", {{0.0, 0.5}, {0.6, 0.9}}},
        {"0 50 -10 30", {{0.0, 0.5}, {0.4, 0.7}}},
        {"120 30 10 45", {{1.2, 1.5}, {1.6, 2.05}}},
        {"120 30 -10 5", {{1.2, 1.5}, {1.4, 1.45}}},
        {"+120 30", {{1.2, 1.5}}},
        {"0 50 10", {}},
        {"0  50", {}},
        {" 0 50", {}},
        {"0 50 ", {}},
        {"0 -5", {}},
        {"5x 1", {}},
        {"", {}},
        {"120", {}},
        {"- 1", {}},
        {"9223372036854775807 1", {}},
        {"9223372036854775808 0", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_word_times(c.text), c.spans) << c.text;
}

TEST(WordTimes, EncodeRoundsHalvesAwayFromZero) {
    EXPECT_EQ(encode_word_times({{1.234, 1.5}}), "123 27");
    EXPECT_EQ(decode_word_times("123 27"), (std::vector<WordSpan>{{1.23, 1.5}}));
    // Start and end are rounded first and the length is their difference: 0.4 becomes 0 and 0.6
    // becomes 1, so the length is 1. Rounding the length itself, 0.2, would give 0.
    EXPECT_EQ(encode_word_times({{0.004, 0.006}}), "0 1");
    EXPECT_EQ(encode_word_times({{1.2, 1.5}, {1.6, 2.05}}), "120 30 10 45");
    EXPECT_EQ(encode_word_times({}), "");
    // NaN is written as 0, and a time too large for 64 bits stops at the largest value.
    EXPECT_EQ(encode_word_times({{std::numeric_limits<double>::quiet_NaN(), 1e300}}), "0 9223372036854775807");
}

TEST(TurnRecord, ReadingAndLenientLists) {
    const auto read = [](const std::string& text) { return json::read_document<Turn>(text, read_turn); };
    // The unknown key x is ignored.
    auto t = read(R"({"end":2,"speaker":"Me","start":1,"text":"a b","words":"0 50 10 30","x":[]})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->words.size(), 2u);
    // Word times that are malformed or of the wrong kind read as none, and the turn itself
    // survives.
    for (const char* words : {"\"0 50 10\"", "5", "[1]", "null", "\"\""}) {
        auto r = read(std::string(R"({"end":2,"speaker":"Me","start":1,"text":"a","words":)") + words + "}");
        ASSERT_TRUE(r) << words;
        EXPECT_TRUE(r->words.empty()) << words;
    }
    // Asides are just as lenient. The refused ones include a negative or fractional at, a null
    // speaker, and an array with seven elements where six is the most.
    for (const char* asides :
         {"5", "{}", R"([{"at":-1}])", R"([[0,1,"s",0,"t",null,7]])", R"([{"at":1.5}])", R"([{"speaker":null}])"}) {
        auto r = read(std::string(R"({"end":2,"speaker":"Me","start":1,"text":"a","asides":)") + asides + "}");
        ASSERT_TRUE(r) << asides;
        EXPECT_TRUE(r->asides.empty()) << asides;
    }
    // Fields missing from an aside take their defaults, and an aside may be an array with its
    // values in key order: here at is 3 and end is 4.5.
    auto one = read(R"({"end":2,"speaker":"Me","start":1,"text":"a","asides":[{}, [3, 4.5]]})");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->asides.size(), 2u);
    EXPECT_EQ(one->asides[0], Aside{});
    EXPECT_EQ(one->asides[1].at, 3u);
    EXPECT_EQ(one->asides[1].end, 4.5);
    // Malformed JSON inside a lenient field still spoils the document.
    EXPECT_FALSE(read(R"({"end":2,"speaker":"Me","start":1,"text":"a","asides":[1,]})"));

    EXPECT_EQ(read(R"(["x"])").error().message,
              "invalid length 1, expected struct Turn with 6 elements at line 1 column 1");
    // A turn may also be an array, in the order asides, end, speaker, start, text, words, so the 2
    // is the end and the 1 the start. The word times may be left off, but a seventh element is an
    // error.
    auto arr = read(R"([[], 2, "Me", 1, "a", "0 5"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(*arr, turn("Me", 1, 2, "a", {{0, 0.05}}));
    EXPECT_TRUE(read(R"([[], 2, "Me", 1, "a"])"));
    EXPECT_FALSE(read(R"([[], 2, "Me", 1, "a", "", 7])"));
    // The lenience stops at the main fields: a null or missing end refuses the turn.
    EXPECT_FALSE(read(R"({"end":null,"speaker":"Me","start":1,"text":"a"})"));
    EXPECT_EQ(read(R"({"speaker":"Me","start":1,"text":"a"})").error().message,
              "missing field `end` at line 1 column 37");
}

TEST(TurnRecord, TurnsFieldNullEmptyAndWrongKind) {
    const auto read = [](const char* text) {
        return json::read_document<std::optional<std::vector<Turn>>>(text, read_turns);
    };
    // Null reads successfully as no list, which is kept apart from a list with no turns.
    EXPECT_FALSE(*read("null"));
    EXPECT_TRUE(read("[]")->has_value());
    EXPECT_EQ(read("\"x\"").error().message, "invalid type: string \"x\", expected a sequence at line 1 column 1");
    // When a key is repeated the last value wins, so end is 2.
    auto v = turns_from_json_value(nlohmann::json::parse(R"([{"end":1,"end":2,"speaker":"s","start":0,"text":""}])"));
    ASSERT_TRUE(v);
    EXPECT_EQ((**v)[0].end, 2.0);
}

TEST(TurnRecord, WriterKeysAndRoundTrip) {
    // Empty asides and words are left out of the output, and whole times are written without a
    // fraction.
    Turn plain = turn("Me", 1, 2, "a");
    EXPECT_EQ(json::sorted_pretty_text(turn_to_value(plain)),
              "{\n  \"end\" : 2,\n  \"speaker\" : \"Me\",\n  \"start\" : 1,\n  \"text\" : \"a\"\n}");
    // Word times are stored in hundredths, so these spans have at most two decimals; finer ones
    // would not come back equal. The turn's own start and end are plain numbers and keep 0.125.
    Turn full = turn("Me", 0.125, 9.5, "a b c", {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}});
    full.asides.push_back(Aside{.at = 1,
                                .end = 0.35,
                                .speaker = "Speaker 1",
                                .start = 0.3,
                                .text = "yes",
                                .words = {{.start = 0.3, .end = 0.35}}});
    // This aside has no text and no words, which must come back as defaults.
    full.asides.push_back(Aside{.at = 2, .end = 0.5, .speaker = "Speaker 2", .start = 0.4});
    const std::string text = json::sorted_pretty_text(turn_to_value(full));
    auto back = json::read_document<Turn>(text, read_turn);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, full);
}

// The turn writer that builds no value lays a turn out as the value's writer
// does, at every level.
TEST(TurnRecord, WriterWithoutAValueGivesTheValuesText) {
    Turn with_aside = turn("Me", 0.125, 9.5, "a b c", {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}});
    with_aside.asides.push_back(Aside{.at = 1, .end = 0.35, .speaker = "S", .start = 0.3, .text = "yes"});
    // These turns hold the values most likely to be written differently: negative zero, exponents,
    // escapes, a control character, a byte that is not valid UTF-8, NaN and infinity.
    // 9007199254740993 is 2^53 + 1, which a double rounds to 2^53.
    const Turn turns[] = {
        turn("Me", 1, 2, "a"),
        turn("Speaker 1", -0.0, 1e-5, "a/b \"q\" \\ \n\t\x01 \xC3\xA9 \xFF", {{0.004, 0.015}}),
        turn("", 1e20, 9007199254740993.0, ""),
        turn("x", std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), "w"),
        with_aside,
    };
    for (const Turn& t : turns) {
        // A nested level changes the indentation of every line after the first.
        for (const unsigned level : {0U, 2U}) {
            std::string want;
            json::write_sorted_pretty_json(turn_to_value(t), level, want);
            // The writer must append to the buffer, not replace what is already there.
            std::string got = "prefix";
            write_turn_sorted_pretty(t, level, got);
            EXPECT_EQ(got, "prefix" + want);
        }
    }
}

// What a reader of meeting.json finds in its turns, written compactly, is
// recognised without the file's text: number kinds as they read back (a whole
// time reads as an integer, "-0" as a float), "/" unescaped, a bad byte as
// the replacement it was written as.
TEST(TurnRecord, CompactTextAsReadEqualsTheFileReadBack) {
    Turn with_aside = turn("Me", 0.125, 9.5, "a b c");
    with_aside.asides.push_back(Aside{.at = 1, .end = 0.35, .speaker = "S", .start = 0.3, .text = "yes"});
    const std::vector<std::vector<Turn>> lists = {
        {},
        {turn("Me", 1, 2, "a"), turn("Speaker 1", 2.5, 4.0, "b", {{2.5, 3.0}, {3.1, 4.0}})},
        {turn("Speaker 1", -0.0, 1e-5, "a/b \"q\" \\ \n\t\x01 \xC3\xA9 \xFF", {{0.004, 0.015}}),
         turn("", 1e20, 9007199254740993.0, ""), turn("x", -3, -1e-7, "w"), turn("y", 0.1, 1e300, "z"),
         turn("z", 0.0, 0.0001, "q"), turn("z", 9007199254740992.0, -9007199254740991.0, "q"),
         turn("z", 0.00009999, 123456.789012, "q")},
    };
    for (const std::vector<Turn>& turns : lists) {
        // The expected text takes the long way round: write the turns as in the file, parse them,
        // and write the result compactly. is_turns_text_as_read must agree with it from the turns
        // alone.
        std::string file;
        json::write_sorted_pretty_array(
            turns.size(), [&](std::size_t k, unsigned level, std::string& o) { write_turn_sorted_pretty(turns[k], level, o); },
            1, file);
        const auto read = json::parse_json_value(file);
        ASSERT_TRUE(read) << file;
        const std::string compact = json::write_compact_json(nlohmann::ordered_json(*read));
        EXPECT_TRUE(is_turns_text_as_read(turns, compact)) << compact;
        // Any other text is not it: one more byte, one less, one changed.
        EXPECT_FALSE(is_turns_text_as_read(turns, compact + " "));
        EXPECT_FALSE(is_turns_text_as_read(turns, compact.substr(0, compact.size() - 1)));
        // Tries every seventh byte between the outer brackets. The swap between 1 and 2 guarantees
        // that the byte really changes.
        for (std::size_t at = 1; at + 1 < compact.size(); at += 7) {
            std::string changed = compact;
            changed[at] = changed[at] == '1' ? '2' : '1';
            EXPECT_FALSE(is_turns_text_as_read(turns, changed)) << changed;
        }
    }
    for (const Turn& odd : {with_aside, turn("x", std::numeric_limits<double>::quiet_NaN(), 1, "w")}) {
        // The first turn matches its part of the text, so the answer depends on the second, which
        // has an aside or a NaN.
        const Turn turns[] = {turn("Me", 1, 2, "a"), odd};
        EXPECT_FALSE(is_turns_text_as_read(turns, R"([{"end":2,"speaker":"Me","start":1,"text":"a"},{}])"));
    }
}

TEST(Marks, AttachToTheirNeighbours) {
    // Surrounding spaces are ignored and every remaining character must be a mark. The closing
    // angle quote counts, while a digit, an accented letter and blank text do not.
    EXPECT_TRUE(is_mark_word(" , "));
    EXPECT_TRUE(is_mark_word("..."));
    EXPECT_TRUE(is_mark_word("?!"));
    EXPECT_TRUE(is_mark_word("\xC2\xBB"));
    EXPECT_FALSE(is_mark_word("7"));
    EXPECT_FALSE(is_mark_word("\xC3\xA9"));
    EXPECT_FALSE(is_mark_word("  "));
    EXPECT_TRUE(is_opening_mark(" \xE2\x80\x9C"));
    EXPECT_FALSE(is_opening_mark(""));
    EXPECT_FALSE(is_opening_mark(")"));

    // A closing mark takes the speaker of the word before it and shrinks to a single moment, no
    // later than that word's end: 1.5 is pulled back to 1.4, while 1.3 in the next case stays.
    std::vector<SpeakerWord> w{{"Hello", 1.0, 1.4, "Speaker 1"}, {",", 1.5, 1.6, "Me"}};
    attach_marks(w);
    EXPECT_EQ(w[1], (SpeakerWord{",", 1.4, 1.4, "Speaker 1"}));
    w = {{"Hello", 1.0, 1.4, "Speaker 1"}, {",", 1.3, 1.6, "Me"}};
    attach_marks(w);
    EXPECT_EQ(w[1], (SpeakerWord{",", 1.3, 1.3, "Speaker 1"}));
    // The opening quote is listed after "Hi" but starts earlier, at 2.9 against 3.0. It takes that
    // word's speaker and keeps its own start.
    w = {{"Hi", 3.0, 3.2, "Speaker 2"}, {"\xE2\x80\x9C", 2.9, 2.95, "Me"}};
    attach_marks(w);
    EXPECT_EQ(w[1], (SpeakerWord{"\xE2\x80\x9C", 2.9, 2.9, "Speaker 2"}));
    // A comma with no word before it and a bracket with no word after it keep their speaker;
    // neither attaches in the other direction.
    w = {{",", 0.0, 0.1, "Me"}, {"a", 1.0, 1.1, "S"}, {"(", 2.0, 2.1, "Me"}};
    attach_marks(w);
    EXPECT_EQ(w[0].speaker, "Me");
    EXPECT_EQ(w[2].speaker, "Me");
}

TEST(Asides, FoldShortInterjections) {
    // One speaker is interrupted for 0.3 s by a single word. The two outer turns become one, and
    // the aside's at is 3, the number of words spoken before it.
    const std::vector<Turn> base{turn("Me", 0, 5, "one two three"), turn("Speaker 1", 5.1, 5.4, "yeah"),
                                 turn("Me", 5.5, 9, "four five")};
    auto folded = group_asides(base);
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded[0].text, "one two three four five");
    EXPECT_EQ(folded[0].end, 9.0);
    ASSERT_EQ(folded[0].asides.size(), 1u);
    EXPECT_EQ(folded[0].asides[0].at, 3u);
    EXPECT_EQ(folded[0].asides[0].speaker, "Speaker 1");
    // Grouping a second time changes nothing, so turns that are already folded can be passed in
    // again.
    EXPECT_EQ(group_asides(folded), folded);

    // Each variant breaks one condition and must come back unchanged: three words are too many, an
    // interjection of 1.3 s is too long, and the speaker resuming 3 s after stopping is too late.
    auto three = base;
    three[1].text = "yes yes yes";
    EXPECT_EQ(group_asides(three), three);
    auto lasting = base;
    lasting[1].end = 6.4;
    EXPECT_EQ(group_asides(lasting), lasting);
    auto late = base;
    late[2].start = 8.0;
    EXPECT_EQ(group_asides(late), late);

    // Two interjections in a row still fold into one turn; three do not.
    std::vector<Turn> two{turn("Me", 0, 5, "a"), turn("S1", 5.1, 5.2, "x"), turn("S2", 5.3, 5.4, "y"),
                          turn("Me", 5.5, 6, "b")};
    EXPECT_EQ(group_asides(two).size(), 1u);
    std::vector<Turn> many{turn("Me", 0, 5, "a"), turn("S1", 5.1, 5.2, "x"), turn("S2", 5.3, 5.4, "y"),
                           turn("S3", 5.45, 5.5, "z"), turn("Me", 5.6, 6, "b")};
    EXPECT_EQ(group_asides(many), many);

    // Word times join only when both lists fit their texts.
    std::vector<Turn> timed{turn("Me", 0, 1, "a", {{0, 1}}), turn("S", 1.1, 1.2, "x"),
                            turn("Me", 1.3, 2, "b", {{1.3, 2}})};
    EXPECT_EQ(group_asides(timed)[0].words, (std::vector<WordSpan>{{0, 1}, {1.3, 2}}));
    // With one side's times gone, the joined turn has none at all, as a partial list would no
    // longer match its words.
    timed[2].words.clear();
    EXPECT_TRUE(group_asides(timed)[0].words.empty());
}

TEST(Words, SpansAndCounts) {
    // Words are split at every single space, so a doubled space holds an empty word at {2, 2}.
    // Spans are half-open, and the count passed in must equal the number of words found, or there
    // is no result.
    EXPECT_EQ(*word_spans("a  b", 3), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {2, 2}, {3, 4}}));
    // Empty text counts as one empty word, which is why asking for 0 words of "a" or 1 of "a b"
    // fails but this does not.
    EXPECT_EQ(*word_spans("", 1), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
    EXPECT_FALSE(word_spans("a", 0));
    EXPECT_FALSE(word_spans("a b", 1));
    // Here runs of whitespace separate words, including tabs and the no-break space, so the double
    // space adds none. The literal is split because the c would otherwise be read as part of the
    // hex escape.
    EXPECT_EQ(count_words("a\tb\xC2\xA0"
                          "c  d "),
              4u);
}

}  // namespace
