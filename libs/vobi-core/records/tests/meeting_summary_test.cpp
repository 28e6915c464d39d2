// The summary of a meeting (the record without its transcript) read without
// building the turns, compared with the whole record read the ordinary way:
// for every text, one is refused exactly when the other is, and an accepted
// summary is the whole record with its turns taken out.
#include "vobi-core/records/meeting.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace {

using namespace vobi;

// The file is read from the source tree on each call, so callers get a copy they can edit freely.
// Its exact layout matters as well as its content: with_turns finds its place by literal spacing,
// and the truncation test relies on where the text ends.
std::string fixture() {
    return testkit::read_file(testkit::source_dir() / "libs/vobi-core/records/tests/fixtures/meeting_full.json");
}

// Both readers on one text: the same verdict, and the same record. The
// verdict, for the tables to check that they hold both kinds of text.
bool expect_agreement(std::string_view text, std::string_view what) {
    // Neither reader sees the other's result; both start from the same bytes, so a disagreement
    // can only come from how they parse.
    const auto whole = read_meeting(text);
    const auto summary = read_meeting_summary(text);
    // The message operands are evaluated only when the verdicts differ, which means exactly one
    // side holds an error. That is why the choice by whole may call error() on the other one.
    EXPECT_EQ(summary.has_value(), whole.has_value()) << what << ": "
                                                      << (whole ? "the summary was refused: " + summary.error().message
                                                                : "the record was refused: " + whole.error().message);
    // When both refuse there is no record to compare, and their error messages are allowed to
    // differ.
    if (whole && summary) {
        EXPECT_EQ(*summary, summary_of(*whole)) << what;
    }
    // The verdict is that of the whole-record reader. A caller that also compares it with an
    // expected value catches the case where both readers are wrong in the same way, which
    // agreement alone would let through.
    return whole.has_value();
}

// The fixture with the value of its `turns` replaced.
std::string with_turns(std::string_view turns) {
    // The value is cut out between two literal markers: the key with a space on each side of its
    // colon, and the line break, two-space indent and "voices" key that follow. Reformatting the
    // fixture, or putting another key between these two, breaks the splice. The new value goes in
    // unchecked, so it may be malformed on purpose, like "nul".
    std::string text = fixture();
    const std::string key = "\"turns\" : ";
    const std::size_t begin = text.find(key) + key.size();
    const std::size_t end = text.find(",\n  \"voices\"");
    return text.replace(begin, end - begin, turns);
}

// Builds lists inside one another: nested(3) is "[[[]]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The summary reader has to refuse bad turns although it does not return them. The table fixes
// which faults refuse a record (a required field missing, repeated or of the wrong type, or broken
// JSON even under an unknown key) and which are tolerated (damaged asides or words, repeated
// unknown keys).
TEST(MeetingSummary, TurnValuesAreCheckedAsTheRecordReadsThem) {
    const std::string ok_turn = R"({"end": 2, "speaker": "Me", "start": 1, "text": "hi"})";
    struct Case {
        std::string_view what;
        bool reads;
        // Owns its text, since several cases are joined at run time; a view would be left pointing
        // at a destroyed temporary.
        std::string turns;
    };
    // Some cases sit right at a limit. The record, the list of turns and the turn are three levels
    // deep already, so nested(124) reaches 127 and reads, while nested(125) reaches 128 and is
    // refused. A double ends near 1.8e308, so a 1 with 308 zeros fits and a 2 with as many does
    // not; values too small become zero instead. A turn may also be a list of its fields in the
    // order asides, end, speaker, start, text, words, where only the last may be left off.
    const std::vector<Case> cases = {
        {"empty list", true, "[]"},
        {"null", true, "null"},
        {"an object", false, "{}"},
        {"a boolean", false, "true"},
        {"a text", false, "\"x\""},
        {"a number", false, "3"},
        {"a misspelt null", false, "nul"},
        {"a null turn", false, "[null]"},
        {"an empty turn", false, "[{}]"},
        {"a turn without end", false, R"([{"speaker": "Me", "start": 1, "text": "hi"}])"},
        {"a turn without text", false, R"([{"end": 2, "speaker": "Me", "start": 1}])"},
        {"end given as text", false, R"([{"end": "2", "speaker": "Me", "start": 1, "text": "hi"}])"},
        {"start given as null", false, R"([{"end": 2, "speaker": "Me", "start": null, "text": "hi"}])"},
        {"speaker given as a number", false, R"([{"end": 2, "speaker": 5, "start": 1, "text": "hi"}])"},
        {"text given as a list", false, R"([{"end": 2, "speaker": "Me", "start": 1, "text": ["hi"]}])"},
        {"a field given twice", false, R"([{"end": 2, "speaker": "Me", "start": 1, "text": "hi", "text": "ho"}])"},
        {"an unknown key given twice", true,
         R"([{"end": 2, "speaker": "Me", "start": 1, "text": "hi", "x": 1, "x": 2}])"},
        {"keys written with escapes", true, R"([{"\u0065nd": 2, "sp\u0065aker": "Me", "start": 1, "text": "hi"}])"},
        {"a field given twice, once escaped", false,
         R"([{"end": 2, "\u0065nd": 3, "speaker": "Me", "start": 1, "text": "hi"}])"},
        {"damaged asides read as none", true,
         R"([{"asides": 5, "end": 2, "speaker": "Me", "start": 1, "text": "hi"}])"},
        {"an aside that does not read", true,
         R"([{"asides": [{"at": -1}], "end": 2, "speaker": "Me", "start": 1, "text": "hi"}])"},
        {"words that are not a text", true,
         R"([{"end": 2, "speaker": "Me", "start": 1, "text": "hi", "words": {"a": [1]}}])"},
        {"words that do not decode", true,
         R"([{"end": 2, "speaker": "Me", "start": 1, "text": "hi", "words": "1 x"}])"},
        {"nesting at the limit", true,
         R"([{"end": 2, "speaker": "Me", "start": 1, "text": "hi", "x": )" + nested(124) + "}]"},
        {"nesting past the limit", false,
         R"([{"end": 2, "speaker": "Me", "start": 1, "text": "hi", "x": )" + nested(125) + "}]"},
        {"a number too large", false, R"([{"end": 1e400, "speaker": "Me", "start": 1, "text": "hi"}])"},
        {"a number too small reads as zero", true, R"([{"end": 1e-400, "speaker": "Me", "start": -0, "text": "hi"}])"},
        {"a long integer", true,
         R"([{"end": 123456789012345678901234567890, "speaker": "Me", "start": -98765432109876543210, "text": "hi"}])"},
        {"1e308 written out", true,
         R"([{"end": 1)" + std::string(308, '0') + R"(, "speaker": "Me", "start": 1, "text": "hi"}])"},
        {"2e308 written out", false,
         R"([{"end": 2)" + std::string(308, '0') + R"(, "speaker": "Me", "start": 1, "text": "hi"}])"},
        {"2e308 under an unknown key", false,
         R"([{"end": 2, "speaker": "Me", "start": 1, "text": "hi", "x": 2)" + std::string(308, '0') + "}]"},
        {"a tiny fraction written out", true,
         R"([{"end": 0.)" + std::string(330, '0') + R"(1, "speaker": "Me", "start": 1, "text": "hi", "x": -0.)" +
             std::string(330, '0') + "1}]"},
        {"bad number forms", false, R"([{"end": 2, "speaker": "Me", "start": 1, "text": "hi", "x": [01]}])"},
        {"a number without digits after the point", false,
         R"([{"end": 2., "speaker": "Me", "start": 1, "text": "hi"}])"},
        {"a number cut at its exponent", false, R"([{"end": 2, "speaker": "Me", "start": 1, "text": "hi", "x": 1e}])"},
        {"a byte that is not UTF-8", false, "[{\"end\": 2, \"speaker\": \"Me\", \"start\": 1, \"text\": \"h\xffi\"}]"},
        {"a control character", false, "[{\"end\": 2, \"speaker\": \"Me\", \"start\": 1, \"text\": \"h\x01i\"}]"},
        {"a lone surrogate", false, R"([{"end": 2, "speaker": "Me", "start": 1, "text": "\ud800"}])"},
        {"a surrogate pair", true,
         R"([{"end": 2, "speaker": "Me", "start": 1, "text": "\ud83d\ude00 \u00e9 \/ \" \\ \b\f\n\r\t"}])"},
        {"an unknown escape", false, R"([{"end": 2, "speaker": "Me", "start": 1, "text": "\q"}])"},
        {"a trailing comma in the list", false, "[" + ok_turn + ",]"},
        {"a trailing comma in a turn", false, R"([{"end": 2, "speaker": "Me", "start": 1, "text": "hi",}])"},
        {"a missing comma", false, "[" + ok_turn + " " + ok_turn + "]"},
        {"a key that is not a text", false, R"([{end: 2, "speaker": "Me", "start": 1, "text": "hi"}])"},
        {"a turn of four fields", false, R"([[[], 2, "Me", 1]])"},
        {"a turn of five fields", true, R"([[[], 2, "Me", 1, "hi"]])"},
        {"a turn of six fields", true, R"([[null, 2, "Me", 1, "hi", "10 20"]])"},
        {"a turn of seven fields", false, R"([[[], 2, "Me", 1, "hi", "", 0]])"},
        {"an empty turn list as a turn", false, "[[]]"},
        {"a turn list with a wrong type", false, R"([[[], "2", "Me", 1, "hi"]])"},
        {"many turns", true, "[" + ok_turn + "," + ok_turn + "," + ok_turn + "]"},
    };
    for (const Case& c : cases) EXPECT_EQ(expect_agreement(with_turns(c.turns), c.what), c.reads) << c.what;
}

// Here the surroundings vary: where the turns stand, how their key is spelt, and what is wrong
// elsewhere in the record.
TEST(MeetingSummary, TheRecordAroundTheTurnsIsReadAsBefore) {
    const std::string text = fixture();
    struct Case {
        std::string_view what;
        bool reads;
        std::string text;
    };
    // Left without its closing brace so that each case can add keys and then close it. The four
    // keys are enough for a record, as the case "no turns" shows by adding only the brace.
    const std::string minimal =
        R"({"app": "Zoom", "id": "1-a", "startedAt": "2024-05-01T09:30:00Z", "status": "ready")";
    // Only a "turns" key at the top level counts: the value 5 under "notes" is accepted, though a
    // number as the record's own turns is refused. In the array form the turns have no key and are
    // known by position, third from the end, where null stands for none.
    const std::vector<Case> cases = {
        {"the fixture", true, text},
        {"white space after the record", true, text + " \n\t"},
        {"a second value after the record", false, text + "{}"},
        {"turns given twice", false, minimal + R"(, "turns": [], "turns": []})"},
        {"turns given twice, once escaped", false, minimal + R"(, "turns": [], "tur\u006es": []})"},
        {"the turns key escaped", true,
         minimal + R"(, "tur\u006es": [{"end": 2, "speaker": "Me", "start": 1, "text": "hi"}]})"},
        {"no turns", true, minimal + "}"},
        {"a status that is not a word", false, minimal + R"(, "status": "Ready"})"},
        {"a damaged record after good turns", false,
         R"({"turns": [], "app": 5, "id": "1-a", "startedAt": "2024-05-01T09:30:00Z", "status": "ready"})"},
        {"a missing required key", false, R"({"app": "Zoom", "id": "1-a", "status": "ready", "turns": []})"},
        {"a key named turns deeper down", true,
         minimal +
             R"(, "notes": {"actions": [], "decisions": [], "sections": [], "summary": [], "title": "x", "turns": 5}, "x": {"turns": 1}})"},
        {"the record in its array form", true,
         R"([null, "Zoom", null, null, null, null, null, "1-a", null, null, null, null, null, null, null, null, null, null, null, null, "2024-05-01T09:30:00Z", "ready", null, null, [{"end": 2, "speaker": "Me", "start": 1, "text": "hi"}], null, null])"},
        {"the array form without turns", true,
         R"([null, "Zoom", null, null, null, null, null, "1-a", null, null, null, null, null, null, null, null, null, null, null, null, "2024-05-01T09:30:00Z", "ready", null, null, null, null, null])"},
        {"the array form with bad turns", false,
         R"([null, "Zoom", null, null, null, null, null, "1-a", null, null, null, null, null, null, null, null, null, null, null, null, "2024-05-01T09:30:00Z", "ready", null, null, [{}], null, null])"},
        {"a text that is no JSON", false, "meeting"},
        {"an empty text", false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(expect_agreement(c.text, c.what), c.reads) << c.what;
}

// The fixture cut short at every byte, and with every byte replaced by each
// of the characters that change a JSON text's structure.
TEST(MeetingSummary, DamagedFixturesAreRefusedAlike) {
    const std::string text = fixture();
    // Every proper prefix must be refused, which holds only while the fixture ends with its
    // closing brace. White space after a record is accepted, so with a final newline the last cut
    // would still read and fail here.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        EXPECT_FALSE(expect_agreement(std::string_view(text).substr(0, cut), "cut at " + std::to_string(cut)));
    }
    // No verdict is expected in this loop, only agreement, because many substitutions leave a
    // valid text, such as a letter inside a string turned into x.
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (const char c : std::string_view("\"\\,:[]{}0-e. x\x01\x80")) {
            // A fresh copy each time keeps the damage to a single byte.
            std::string damaged = text;
            damaged[at] = c;
            // The character is reported by its number because the control character and the stray
            // byte would not print legibly.
            expect_agreement(damaged, "byte " + std::to_string(at) + " set to " + std::to_string(static_cast<int>(c)));
            // Failures inside the helper do not end the test by themselves; without this return,
            // one fault could be reported for thousands of bytes.
            if (::testing::Test::HasFailure()) return;  // one report is enough
        }
    }
}

// Uses the text that meeting_text writes rather than a handmade one, at a size where a summary
// that kept its turns would matter.
TEST(MeetingSummary, ALongTranscriptIsCountedNotKept) {
    // Starting from the fixture keeps the record's other fields filled in around the long
    // transcript.
    Meeting m = *read_meeting(fixture());
    std::vector<Turn> turns;
    for (int k = 0; k < 5000; ++k) {
        const Aside yes{.at = 1,
                        .end = k + 0.5,
                        .speaker = "Speaker 1",
                        .start = k + 0.2,
                        .text = "yes",
                        .words = {{.start = k + 0.2, .end = k + 0.5}}};
        // Turn 3, for example, runs from 3 to 4, is spoken by "Speaker 1" and has words at 3.0 to
        // 3.4 and 3.5 to 3.9. The quotes must be escaped in JSON and é takes more than one byte,
        // so the strings are not plain runs of ASCII.
        turns.push_back(Turn{.asides = {yes},
                             .end = k + 1.0,
                             .speaker = k % 2 == 0 ? "Me" : "Speaker 1",
                             .start = static_cast<double>(k),
                             .text = "line " + std::to_string(k) + " with \"quotes\", a solidus / and é",
                             .words = {{.start = k + 0.0, .end = k + 0.4}, {.start = k + 0.5, .end = k + 0.9}}});
    }
    m.turns = std::move(turns);
    const std::string text = *meeting_text(m);
    // The returned verdict is ignored here; if both readers refused the text, the assertion on the
    // summary below would still fail.
    expect_agreement(text, "a transcript of 5,000 turns");
    const auto summary = read_meeting_summary(text);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->turn_count, 5000u);
    // The turns must be absent, not merely an empty list, so the count is the only trace of them
    // in the summary.
    EXPECT_FALSE(summary->meeting.turns);
}

}  // namespace
