// Searching every call: snippets, hits mapped onto turns, and the command
// over a real index built from real meeting folders.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stop_token>

#include <fmt/format.h>
#include <kit-sql/sqlite.hpp>
#include <vobi-core/memory/memory_index.hpp>
#include <vobi-core/memory/person_history.hpp>

#include "people_fixture.hpp"
#include "views_fixture.hpp"
#include "vobi-window/memory_search.hpp"
#include "vobi-window/people_views.hpp"
#include "vobi-window/state.hpp"

namespace {

using namespace people_fixture;
using vobi::Meeting;
using vobi::SearchHit;
using vobi::Turn;
using vobi::memory_index_path;
using vobi::transcript_chunks;
using vobi::transcript_passage_seconds;
using namespace vobi::window;

// "\x01" and "\x02" spelled so a test reads as the page shows it.
std::string marked(std::string_view text) {
    // Each bracket becomes one byte and other characters are copied as they are, so "[budget]"
    // keeps its length when marked. An offset counted in the bracket form therefore holds in the
    // marked form too.
    std::string out;
    for (const char c : text) out += c == '[' ? '\x01' : c == ']' ? '\x02' : c;
    return out;
}

// The words are numbered so that a wrong cut shows which word went missing: words_from(31, 10)
// gives "w31" to "w40" with single spaces between them, and a count of 0 gives an empty string.
std::string words_from(int first, int count) {
    std::string out;
    for (int k = first; k < first + count; ++k) out += (out.empty() ? "w" : " w") + std::to_string(k);
    return out;
}

// One-letter words put many words into few characters: xs(13) is 13 words in 25 characters.
std::string xs(int count) {
    std::string out;
    for (int k = 0; k < count; ++k) out += k == 0 ? "x" : " x";
    return out;
}

TEST(SearchSnippet, CutsAroundTheFirstMatch) {
    struct Case {
        const char* what;
        std::string text;
        // Byte offset where the snippet may begin. In the last row 13 skips "hello there. " and
        // lands on the "W", and no ellipsis stands for the skipped part.
        std::size_t start;
        std::string expected;
    };
    const std::string long_word(40, 'x');
    // The usual length is 14 words. With the match on word 30, w27 to w29 lead in, the match is
    // the fourth word and w31 to w40 make up the other ten. A marked phrase is not split to keep
    // to that number: 13 words before "[big budget]" give 15, and 12 before "[a b c d]" give 16.
    // Words are not the only measure, since the row with the long word has just 12 and still loses
    // its front.
    const Case cases[] = {
        {"short: no cut", "we [budget] it  for\tQ3", 0, "we [budget] it for Q3"},
        {"no words", " \t ", 0, ""},
        {"no match: from the start", words_from(0, 20), 0, words_from(0, 14) + "\u2026"},
        {"match on word 30", words_from(0, 30) + " [key] " + words_from(31, 20), 0,
         "\u2026w27 w28 w29 [key] " + words_from(31, 10) + "\u2026"},
        {"a long marked word keeps what fits in 18 characters", words_from(0, 10) + " [" + long_word + "] tail", 0,
         "\u2026w7 w8 w9 [" + long_word + "] tail"},
        {"a phrase across the 14th word is kept whole", xs(13) + " [big budget] w15 w16", 0,
         xs(13) + " [big budget]\u2026"},
        {"a phrase closing after the 14th word", xs(12) + " [a b c d] w90 w91", 0, xs(12) + " [a b c d]\u2026"},
        {"up to 14 words: no cut", xs(10) + " [budget] " + xs(3), 0, xs(10) + " [budget] " + xs(3)},
        {"cut from the start offset", "hello there. We [budget] now", 13, "We [budget] now"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(search_snippet(marked(c.text), c.start), marked(c.expected)) << c.what;
    }
}

// Takes the turns by value, so moving the texts out in the loop empties only this function's own
// copy.
Meeting meeting_with_turns(std::vector<std::pair<double, std::string>> turns) {
    Meeting m = views_fixture::meeting();
    // Starts from an empty list, so turns the fixture may have set cannot shift the chunks the
    // tests count on.
    m.turns.emplace();
    for (auto& [start, text] : turns) m.turns->push_back(Turn{.start = start, .text = std::move(text)});
    return m;
}

TEST(SearchHitShape, PointsAtTheTurnOfTheFirstMatch) {
    // The first three turns form one chunk, whose text is theirs joined by single spaces. The turn
    // at 70 is a full 60 seconds after the first, so it opens the next chunk.
    const Meeting m = meeting_with_turns({{10, "Hi all."}, {12, "So the budget is late."}, {20, "Right."}, {70, "Next."}});
    struct Case {
        const char* what;
        SearchHit passage;
        // Null stands for a meeting that could not be loaded, which leaves the passage as the only
        // source of time and text.
        const Meeting* meeting;
        CallHit expected;
    };
    // A hit moves to a turn only when the passage still equals the chunk's text. In the first row
    // the match lies past "Hi all. ", so the time goes from 10 to 12 and the text starts at "So".
    // The "bodget" row has the same length as the stored turn, so comparing lengths would wrongly
    // accept it. Wherever the mapping fails, the passage comes back whole with its own time, so a
    // result is still shown.
    const Case cases[] = {
        {"match in the second turn",
         {"m1", "transcript", 10.0, marked("Hi all. So the [budget] is late. Right.")}, &m,
         {12.0, "transcript", marked("So the [budget] is late. Right.")}},
        {"match in the first turn keeps the chunk's time",
         {"m1", "transcript", 10.0, marked("[Hi] all. So the budget is late. Right.")}, &m,
         {10.0, "transcript", marked("[Hi] all. So the budget is late. Right.")}},
        {"match in the third turn",
         {"m1", "transcript", 10.0, marked("Hi all. So the budget is late. [Right].")}, &m,
         {20.0, "transcript", marked("[Right].")}},
        {"edited since indexing: the passage's own time",
         {"m1", "transcript", 10.0, marked("Hi all. So the [money] is late. Right.")}, &m,
         {10.0, "transcript", marked("Hi all. So the [money] is late. Right.")}},
        {"edited to a text of the same length",
         {"m1", "transcript", 10.0, marked("Hi all. So the [bodget] is late. Right.")}, &m,
         {10.0, "transcript", marked("Hi all. So the [bodget] is late. Right.")}},
        {"no chunk starts there", {"m1", "transcript", 11.0, marked("Hi all. So the [budget] is late. Right.")}, &m,
         {11.0, "transcript", marked("Hi all. So the [budget] is late. Right.")}},
        {"meeting not loaded", {"m1", "transcript", 10.0, marked("Hi all. So the [budget] is late. Right.")},
         nullptr, {10.0, "transcript", marked("Hi all. So the [budget] is late. Right.")}},
        {"notes: never mapped", {"m1", "summary", std::nullopt, marked("the [budget]")}, &m,
         {std::nullopt, "summary", marked("the [budget]")}},
    };
    for (const Case& c : cases) EXPECT_EQ(shape_search_hit(c.passage, c.meeting), c.expected) << c.what;
}

TEST(SearchHitShape, ChunksAreMeasuredFromTheirFirstTurn) {
    // No two neighbours are more than 40 seconds apart, so measuring from the previous turn would
    // give one single chunk. Measured from the first turn, 59.9 still belongs to the chunk begun
    // at 0, 60 opens a new one, and 119.5 is 59.5 seconds into that.
    const Meeting m = meeting_with_turns({{0, "a"}, {30, "b"}, {59.9, "c"}, {60, "d"}, {100, "e"}, {119.5, "f"}});
    const auto chunks = transcript_chunks(m, transcript_passage_seconds);
    // Asserted rather than expected, because the lines below index both chunks.
    ASSERT_EQ(chunks.size(), 2U);
    EXPECT_EQ(chunks[0].size(), 3U);
    EXPECT_EQ(chunks[1].front()->text, "d");
    EXPECT_EQ(chunks[1].size(), 3U);
}

TEST(SearchClock, MinutesThenHours) {
    // Fractions of a second are dropped, not rounded: 425.9 is 7 minutes and 5.9 seconds and reads
    // 7:05. Minutes get a leading zero only once there is an hour in front, as in 3729 = 3600 + 2
    // * 60 + 9.
    EXPECT_EQ(clock_text(425.9), "7:05");
    EXPECT_EQ(clock_text(3599), "59:59");
    EXPECT_EQ(clock_text(3600), "1:00:00");
    EXPECT_EQ(clock_text(3729), "1:02:09");
    EXPECT_EQ(clock_text(0), "0:00");
}

// The end is a fixed five seconds after the start and the speaker is the same throughout, so only
// the start and the text tell turns apart.
json turn(double start, std::string text) {
    return {{"start", start}, {"end", start + 5}, {"speaker", "Speaker 1"}, {"text", std::move(text)}};
}

// The three other lists stay empty, so a hit in the notes can come only from the title or a
// summary line.
json notes(std::string title, std::vector<std::string> summary) {
    return {{"title", std::move(title)}, {"summary", std::move(summary)}, {"decisions", json::array()},
            {"actions", json::array()},  {"sections", json::array()}};
}

class SearchCommand : public views_fixture::StateInUtc {
protected:
    // Dumps the view and parses it again, so the tests compare the JSON as text carries it. A
    // failed search is reported here and yields a null value, which lets the calling test go on to
    // its own checks without reading a result that is not there.
    json search(std::string_view text) {
        auto view = build_search_view(state, text);
        EXPECT_TRUE(view) << (view ? "" : view.error());
        return view ? json::parse(view->dump()) : json();
    }
};

TEST_F(SearchCommand, FindsCallsBestFirstWithTheirHits) {
    // The title, the summary line and the second turn each give a hit. The word is in the turn at
    // 14 while its chunk starts at 10, so the expected time also proves that the command maps hits
    // onto turns.
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z",
                                 {{"notes", notes("Budget review", {"Cut the budget by May"})},
                                  {"turns", json::array({turn(10, "Hello everyone."),
                                                         turn(14, "The budget for Q3 is late."), turn(80, "Bye.")})}}));
    folder.meeting(meeting_value("m2", "2024-06-04T09:00:00Z",
                                 {{"turns", json::array({turn(3700, "A word on budgets, briefly.")})}}));
    // Three mentions in so short a text would rank high, so this call would show up at once if
    // leftOut were ignored.
    folder.meeting(meeting_value("m3", "2024-06-05T09:00:00Z",
                                 {{"leftOut", true}, {"turns", json::array({turn(1, "budget budget budget")})}}));

    // The spaces around the text are ignored and the last word counts as a beginning: "bud" finds
    // "Budget", "budget" and "budgets", and the whole word is marked in each.
    const json view = search("  bud ");
    const json expected = json::parse(R"({"found":[
      {"id":"m1","title":"Budget review","day":"Mon, Jun 3 at 2:05\u202fPM","hits":[
        {"at":null,"clock":null,"snippet":"\u0001Budget\u0002 review"},
        {"at":null,"clock":null,"snippet":"Cut the \u0001budget\u0002 by May"},
        {"at":14.0,"clock":"0:14","snippet":"The \u0001budget\u0002 for Q3 is late."}]},
      {"id":"m2","title":"Call on Talk","day":"Tue, Jun 4 at 9:00\u202fAM","hits":[
        {"at":3700.0,"clock":"1:01:40","snippet":"A word on \u0001budgets\u0002, briefly."}]}],
      "none":"Nothing in your calls says that.","notes":"Notes","hour12":true})");
    // Groups follow each call's best passage; the left-out call never shows.
    ASSERT_EQ(view["found"].size(), 2U);
    // Which call scores higher is left open; the index is swapped so that each group is compared
    // with its own expectation in either order.
    const bool m1_first = view["found"][0]["id"] == "m1";
    EXPECT_EQ(view["found"][m1_first ? 0 : 1], expected["found"][0]);
    EXPECT_EQ(view["found"][m1_first ? 1 : 0], expected["found"][1]);
    EXPECT_EQ(view["none"], expected["none"]);
    EXPECT_EQ(view["notes"], expected["notes"]);
    EXPECT_EQ(view["hour12"], true);

    // Whole words before the one being typed must all match.
    const json both = search("Q3 budg");
    ASSERT_EQ(both["found"].size(), 1U);
    // The marks follow the order of the words in the text, not the order typed. The second call
    // drops out because it has no "Q3", although "budg" matches it.
    EXPECT_EQ(both["found"][0]["hits"][0]["snippet"], "The \u0001budget\u0002 for \u0001Q3\u0002 is late.");
    EXPECT_EQ(search("zebra")["found"], json::array());
}

TEST_F(SearchCommand, BlankTextOrMemoryOffTouchNoIndex) {
    // The call holds the very word searched for below, so an empty answer cannot come from a lack
    // of data.
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z", {{"turns", json::array({turn(1, "budget")})}}));
    for (const char* text : {"", "  \t"}) {
        const json view = search(text);
        EXPECT_EQ(view["found"], json::array()) << text;
        EXPECT_EQ(view["hour12"], true);
    }
    // The file's absence shows that the search returned before opening or creating an index, not
    // merely that it found nothing.
    EXPECT_FALSE(fs::exists(memory_index_path(folder.support())));
    testkit::write_file(folder.support() / "settings.json", R"({"memory": false})");
    EXPECT_EQ(search("budget")["found"], json::array());
    EXPECT_FALSE(fs::exists(memory_index_path(folder.support())));
    // Punctuation alone holds no word: nothing found, memory on or off.
    fs::remove(folder.support() / "settings.json");
    EXPECT_EQ(search(" - \" * ")["found"], json::array());
}

TEST_F(SearchCommand, ACallGoneFromItsFolderKeepsTheIndexTitle) {
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z", {{"turns", json::array({turn(1, "budget")})}}));
    // This first search writes the call into the index, which the second one depends on once the
    // file is broken.
    ASSERT_EQ(search("budget")["found"].size(), 1U);
    // The call's file is unreadable now, but the index still has the call
    // (the sync skips a meeting that does not load).
    testkit::write_file(folder.support() / "Meetings" / "m1" / "meeting.json", "{broken");
    const json view = search("budget");
    ASSERT_EQ(view["found"].size(), 1U);
    // The title can come only from the index now. The time is the passage's own, which is also the
    // start of the call's one turn.
    EXPECT_EQ(view["found"][0]["title"], "Call on Talk");
    EXPECT_EQ(view["found"][0]["hits"][0]["at"], 1.0);
}

TEST_F(SearchCommand, AnIndexThatCannotBeOpenedIsMadeAgain) {
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z", {{"turns", json::array({turn(1, "budget")})}}));
    fs::create_directories(folder.support() / "memory");
    // 4096 bytes of "x" lack the header of an SQLite database, so the file cannot be used as one.
    // The call is found only if the search replaces the file and fills the new one from the
    // folders.
    testkit::write_file(memory_index_path(folder.support()), std::string(4096, 'x'));
    EXPECT_EQ(search("budget")["found"].size(), 1U);
}

// Every match is ranked: one old call that says the word three times comes
// first, however many newer calls say it once.
TEST_F(SearchCommand, TheBestPassageOfEveryCallIsRanked) {
    folder.meeting(meeting_value("2020-01-01-090000-OLD0", "2020-01-01T09:00:00Z",
                                 {{"turns", json::array({turn(1, "budget budget budget")})}}));
    for (int k = 0; k < 300; ++k) {
        // Days stop at 28 so that the date is valid in every month: k = 299 gives month 11 and day
        // 20. The running number in the id keeps the ids distinct.
        const std::string day = fmt::format("2024-{:02}-{:02}", 1 + k / 28, 1 + k % 28);
        folder.meeting(meeting_value(fmt::format("{}-{:06}-NEW0", day, k), day + "T09:00:00Z",
                                     {{"turns", json::array({turn(1, "the budget and some other words")})}}));
    }
    // The whole word and a mere beginning of it must both rank across all the calls.
    for (const char* text : {"budget", "bu"}) {
        const json view = search(text);
        ASSERT_FALSE(view["found"].empty()) << text;
        EXPECT_EQ(view["found"][0]["id"], "2020-01-01-090000-OLD0") << text;
        // There are 301 matching calls with one short passage each, so the limit on passages is
        // also the number of calls shown.
        EXPECT_EQ(view["found"].size(), search_passage_limit) << text;
    }
}

// The window's way: the connection kept, the sync with the folders behind.
class SearchBehind : public SearchCommand {
protected:
    void SetUp() override {
        SearchCommand::SetUp();
        // Every search asks for a sync, so each test says when it waits.
        state.search_sync = std::make_shared<SearchSync>(SearchSync::Options{.interval = std::chrono::milliseconds(0)});
    }
    // A search, then the sync it asked for awaited, then the search again.
    // The second search asks for a sync too; it is awaited as well, so that
    // a test changing the index files afterwards never does so under a sync
    // that is still writing (SQLite gives no process that guarantee).
    json search_after_sync(std::string_view text) {
        // The answer is dropped: it may come from the index as it was before the sync. The call
        // matters for the sync it asks for.
        search(text);
        wait_for_syncs();
        json view = search(text);
        wait_for_syncs();
        return view;
    }
    void wait_for_syncs() {
        // asked() is read at the moment of waiting, so the wait covers the latest request. The
        // minute is only a bound for a sync that hangs.
        EXPECT_TRUE(state.search_sync->wait_for_sync(state.search_sync->asked(), std::chrono::seconds(60)));
    }
};

TEST_F(SearchBehind, ACallCopiedInBySyncComesInBehindTheKeystrokes) {
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z", {{"turns", json::array({turn(1, "budget")})}}));
    ASSERT_EQ(search_after_sync("budget")["found"].size(), 1U);
    // Written by a device's sync, not by anything that writes the index.
    folder.meeting(meeting_value("m2", "2024-06-04T14:05:00Z",
                                 {{"event", "Planning"}, {"turns", json::array({turn(5, "The budget, again.")})}}));
    // The helper waits for the sync between its two searches, so this answer must already include
    // the new folder.
    const json view = search_after_sync("budget");
    ASSERT_EQ(view["found"].size(), 2U) << view.dump();
    const bool m2_first = view["found"][0]["id"] == "m2";
    EXPECT_EQ(view["found"][m2_first ? 0 : 1]["title"], "Planning");
    EXPECT_EQ(view["found"][m2_first ? 0 : 1]["hits"][0]["snippet"], "The \u0001budget\u0002, again.");
    // A folder removed by hand leaves the results the same way.
    fs::remove_all(folder.support() / "Meetings" / "m2");
    EXPECT_EQ(search_after_sync("budget")["found"].size(), 1U);
}

TEST_F(SearchBehind, AnIndexReplacedUnderTheKeptConnectionIsOpenedAgain) {
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z", {{"turns", json::array({turn(1, "budget")})}}));
    ASSERT_EQ(search_after_sync("budget")["found"].size(), 1U);
    const fs::path index = memory_index_path(folder.support());
    const std::string garbage(4096, 'x');
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // Each row breaks the file in a different way for a connection that is still open. After a
    // rename the connection holds the old file while the path names another; overwriting changes
    // the very file it holds; deleting leaves it a file with no name. The -wal and -shm files go
    // too, since SQLite keeps them beside the database, and removing one that is absent is no
    // error.
    const Case cases[] = {
        {"replaced by a file of garbage",
         [&] {
             testkit::write_file(index.string() + ".new", garbage);
             fs::rename(index.string() + ".new", index);
         }},
        {"overwritten with garbage", [&] { testkit::write_file(index, garbage); }},
        {"deleted with its log (made anew by another program)",
         [&] {
             for (const char* end : {"", "-wal", "-shm"}) fs::remove(index.string() + end);
         }},
    };
    // Counts the calls on disk, beginning with m1. Each row adds one before it breaks the index,
    // so the three rows expect 2, 3 and 4.
    std::size_t calls = 1;
    for (const Case& c : cases) {
        // A call the old file never held: found only through the new one.
        folder.meeting(meeting_value("c" + std::to_string(calls), "2024-06-03T14:05:00Z",
                                     {{"turns", json::array({turn(1, "budget")})}}));
        ++calls;
        c.change();
        // The keystroke never fails; once the sync has run the calls are found.
        EXPECT_EQ(search_after_sync("budget")["found"].size(), calls) << c.what;
        // Opened separately from the kept connection, to prove that the file now at the path is a
        // working index. It is closed again at the end of the round, before the next change.
        auto reopened = vobi::open_memory_index(folder.support(), vobi::default_call_titles());
        EXPECT_TRUE(reopened) << c.what;
    }
}

// A newer search replaces one that runs: the older gives up its connection
// and answers null, which is no failure (the page keeps only its latest
// answer), the newer answers.
TEST_F(SearchBehind, ANewerSearchStopsTheOneThatRuns) {
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z", {{"turns", json::array({turn(1, "budget")})}}));
    ASSERT_EQ(search_after_sync("budget")["found"].size(), 1U);
    std::promise<void> first_running;
    // Atomic because the hook runs on the threads of both searches.
    std::atomic<int> searches{0};
    state.search_sync = std::make_shared<SearchSync>(
        SearchSync::Options{.interval = std::chrono::hours(1), .on_search = [&](std::stop_token stop) {
                                // The old value is tested, so only the first search blocks; the
                                // second passes straight through and can answer.
                                if (searches++ != 0) return;
                                // The first search holds the connection until a newer one asks
                                // it to stop.
                                std::promise<void> stopping;
                                // The callback runs on the thread that asks for the stop, or at
                                // once if that has already happened. It is declared after the
                                // promise it sets and so is destroyed before it.
                                std::stop_callback wake(stop, [&] { stopping.set_value(); });
                                // Signalled only once the callback is in place, so the second
                                // search starts when the first is ready to be stopped.
                                first_running.set_value();
                                (void)stopping.get_future().wait_for(std::chrono::seconds(60));
                            }});
    // A thread of its own is required: the hook blocks this search until the one below replaces
    // it.
    auto first = std::async(std::launch::async, [&] { return build_search_view(state, "budget"); });
    ASSERT_EQ(first_running.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const json second = search("budget");
    EXPECT_EQ(second["found"].size(), 1U);
    const auto replaced = first.get();
    // The replaced search has to succeed with a null value, so a caller can tell it from an error
    // and from an empty list of calls.
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(*replaced, nullptr);
    EXPECT_EQ(searches, 2);
}

TEST_F(SearchBehind, AStateDestroyedWhileItsSyncRunsStopsIt) {
    for (int k = 0; k < 20; ++k)
        folder.meeting(meeting_value("m" + std::to_string(k), "2024-06-03T14:05:00Z",
                                     {{"turns", json::array({turn(1, "budget")})}}));
    std::promise<void> started;
    std::atomic<bool> stopped{false};
    state.search_sync = std::make_shared<SearchSync>(SearchSync::Options{
        .on_sync = [&](std::stop_token stop) {
            // Holds the sync until the state goes: the stop must reach it.
            std::promise<void> stopping;
            std::stop_callback wake(stop, [&] { stopping.set_value(); });
            started.set_value();
            // True only if the stop arrived; running into the timeout leaves it false and fails
            // the test.
            stopped = stopping.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        }});
    search("budget");
    // Without this wait the state could go before the sync had begun, and the test would prove
    // nothing.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Assigning a fresh state lets go of the old one's SearchSync. The flag is read right after
    // with no further wait, so letting go must itself stop the sync and wait for the hook to
    // finish.
    state = Vobi{};
    EXPECT_TRUE(stopped);
    // Stopped before it wrote a call; the index is whole.
    auto index = vobi::open_memory_index(folder.support(), vobi::default_call_titles());
    ASSERT_TRUE(index);
    auto stamps = vobi::memory_index_stamps(*index);
    ASSERT_TRUE(stamps);
    // Twenty calls were there to be indexed, yet none has a stamp, because the hook held the sync
    // before its first write.
    EXPECT_TRUE(stamps->empty());
}

}  // namespace

namespace {

TEST(SearchMeetingsCache, KeepsARecordUntilItsFileChanges) {
    Folder folder;
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z", {{"event", "First"}}));
    // A settle time of zero lets a file written a moment ago be kept at once, and room for a
    // single record makes m1 and m2 compete for it below.
    SearchMeetings meetings({.settle = std::chrono::nanoseconds(0), .most = 1});
    const auto first = meetings.load(folder.support(), "m1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "First");
    // Compares the pointers, not the contents: a second read would give an equal record at another
    // address.
    EXPECT_EQ(meetings.load(folder.support(), "m1"), first) << "the same file is not read again";
    // Replaced as every writer replaces it: a new file.
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z", {{"event", "Second"}}));
    EXPECT_EQ(meetings.load(folder.support(), "m1")->event, "Second");
    folder.meeting(meeting_value("m2", "2024-06-03T14:05:00Z", {{"event", "Other"}}));
    EXPECT_EQ(meetings.load(folder.support(), "m2")->event, "Other");
    // Going back to m1 after m2 took the only place must still give its latest contents, whether
    // it is kept or read again.
    EXPECT_EQ(meetings.load(folder.support(), "m1")->event, "Second");
    EXPECT_EQ(meetings.load(folder.support(), "gone"), nullptr);
    // A file changed just now is read each time: it may change again within
    // one step of the file times.
    SearchMeetings settling;
    // The default settle time applies here. Both records are alive during the comparison, so
    // different addresses mean two separate reads.
    EXPECT_NE(settling.load(folder.support(), "m1"), settling.load(folder.support(), "m1"));
}

}  // namespace
