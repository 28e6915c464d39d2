// Searching for a word being typed: the prefix is expanded into the index's
// own terms, and must find what FTS5's prefix query finds, ranked alike.

#include "vobi-core/memory/memory_index.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "../src/memory_index_detail.hpp"

namespace {

using namespace vobi;
using kit::sql::Database;

// One passage per text: the turns lie a minute apart.
Meeting meeting_saying(std::string id, double started, const std::vector<std::string>& texts) {
    Meeting m;
    m.id = std::move(id);
    m.app = "Talk";
    m.status = MeetingStatus::ready;
    m.started_at = time_from_seconds(started);
    m.ended_at = time_from_seconds(started + 600.0);
    std::vector<Turn> turns;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        Turn t;
        t.speaker = "Me";
        t.start = 60.0 * static_cast<double>(k);
        t.end = t.start + 5.0;
        t.text = texts[k];
        turns.push_back(std::move(t));
    }
    m.turns = std::move(turns);
    return m;
}

MemoryIndex open_index(const std::filesystem::path& support) {
    auto index = open_memory_index(support, default_call_titles());
    EXPECT_TRUE(index) << memory_index_error_text(index.error());
    return std::move(*index);
}

void write(MemoryIndex& index, const Meeting& m) {
    auto ok = index_write_meeting(index, m, {}, {}, 1.0, 0.0, true);
    ASSERT_TRUE(ok) << memory_index_error_text(ok.error());
}

using Row = std::tuple<std::string, std::string, std::optional<double>, std::string>;

std::vector<Row> rows_of(const std::vector<SearchHit>& hits) {
    std::vector<Row> rows;
    for (const SearchHit& h : hits) rows.emplace_back(h.meeting, h.kind, h.at, h.text);
    return rows;
}

// What the search gives when FTS5 expands the prefix itself: the same
// candidates and ranking, with the prefix as one phrase of the query.
std::vector<Row> plain_prefix_search(MemoryIndex& index, std::string_view text, std::int64_t limit) {
    const std::string query = fts_query_from_text(text, true);
    return index.with_connection([&](Database& db) {
        std::vector<Row> rows;
        auto st = db.prepare(
            "SELECT recent.meeting, recent.kind, recent.at, recent.text FROM\n"
            " (SELECT rowid AS id, meeting, kind, at, text, vobi_rank(passages) AS score FROM passages\n"
            "  WHERE passages MATCH ?1 ORDER BY rowid LIMIT ?3) AS recent\n"
            " JOIN meetings ON meetings.id = recent.meeting\n"
            " WHERE meetings.left_out = 0 ORDER BY recent.score, recent.id LIMIT ?2");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind_all(query, limit, std::max(limit, search_candidates)));
        while (true) {
            auto row = st->step();
            EXPECT_TRUE(row) << text;
            if (!row || !*row) break;
            std::optional<double> at;
            if (!st->is_null(2)) at = st->column_double(2);
            rows.emplace_back(st->column_text(0), st->column_text(1), at, st->column_text(3));
        }
        return rows;
    });
}

TEST(MemoryIndexPrefix, FindsAndRanksWhatThePlainPrefixQueryFinds) {
    testkit::TempDir dir;
    MemoryIndex index = open_index(dir / "s");
    write(index,
          meeting_saying("m1", 1'700'000'000.0,
                         {"the budget for Q3", "budgets budgeted budget", "a BUDGETARY review of bud",
                          "Büdget with an accent", "nothing here", "budge it a little", "review the q3 budget"}));
    write(index, meeting_saying("m2", 1'700'100'000.0,
                                {"budget budget budget", "buddy review", "café crème brûlée", "caffeine review",
                                 "the review of the budgets and the budget"}));
    Meeting notes = meeting_saying("m3", 1'700'200'000.0, {"budgeting is over"});
    Notes n;
    n.title = "Budget review";
    n.summary = {"The budget review went well"};
    notes.notes = n;
    write(index, notes);
    Meeting out = meeting_saying("m4", 1'700'300'000.0, {"budget of a call left out"});
    out.left_out = true;
    write(index, out);

    for (const char* text : {"budg", "Bud", "BUDGETS", "b\u00FC", "bu", "budget", "q3 bud", "review bud", "the re",
                             "caf", "cr\u00E8", "budget review", "zzz", "review zz", "of bud", "x"}) {
        auto hits = search_passages(index, text, 80, true);
        ASSERT_TRUE(hits) << text << ": " << memory_index_error_text(hits.error());
        EXPECT_EQ(rows_of(*hits), plain_prefix_search(index, text, 80)) << text;
    }
    // A smaller limit keeps the best of the same order.
    auto two = search_passages(index, "budg", 2, true);
    ASSERT_TRUE(two);
    EXPECT_EQ(rows_of(*two), plain_prefix_search(index, "budg", 2));
    ASSERT_EQ(two->size(), 2U);
    // Several terms of the prefix in one passage count as one word said
    // several times: three kinds of budget rank with "budget budget budget"
    // (as alternatives weighed apart they would rank above it).
    auto best = search_passages(index, "bud", 2, true);
    ASSERT_TRUE(best);
    ASSERT_EQ(best->size(), 2U);
    std::vector<std::string> top{best->at(0).text, best->at(1).text};
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"budget budget budget", "budgets budgeted budget"}));

    // Words in more passages than the candidates, the prefix in more of
    // them too: only the newest matches are ranked, as the plain query
    // ranks them (equal texts keep the newest first).
    std::vector<std::string> many;
    for (int k = 0; k < search_candidates + 150; ++k)
        many.push_back(fmt::format("shared {} words", k % 3 == 0 ? "budget" : k % 3 == 1 ? "budgets x" : "other"));
    many[0] = "shared budget budget budget";  // the best, and the oldest
    write(index, meeting_saying("m5", 1'700'400'000.0, many));
    for (const char* text : {"shared bud", "shared budgets", "words oth"}) {
        auto hits = search_passages(index, text, 80, true);
        ASSERT_TRUE(hits) << text;
        EXPECT_EQ(rows_of(*hits), plain_prefix_search(index, text, 80)) << text;
        for (const SearchHit& h : *hits) EXPECT_NE(h.text, many[0]) << text;
    }
}

TEST(MemoryIndexPrefix, AShortPrefixSearchesItsFirstTermsOnly) {
    testkit::TempDir dir;
    MemoryIndex index = open_index(dir / "s");
    // Forty terms that begin with "pa", one per passage, and "common" in
    // every passage.
    std::vector<std::string> texts;
    for (int k = 0; k < 40; ++k) texts.push_back(fmt::format("common pa{:02}", k));
    write(index, meeting_saying("m1", 1'700'000'000.0, texts));
    auto terms_found = [&](std::string_view text) {
        std::vector<std::string> found;
        auto hits = search_passages(index, text, 80, true);
        EXPECT_TRUE(hits) << text;
        for (const SearchHit& h : *hits) found.push_back(h.text.substr(h.text.size() - 4));
        std::sort(found.begin(), found.end());
        return found;
    };
    std::vector<std::string> first;
    for (int k = 0; k < search_prefix_terms; ++k) first.push_back(fmt::format("pa{:02}", k));
    EXPECT_EQ(terms_found("pa"), first);
    // A longer prefix reaches the later terms.
    EXPECT_EQ(terms_found("pa3"), (std::vector<std::string>{"pa30", "pa31", "pa32", "pa33", "pa34", "pa35", "pa36",
                                                            "pa37", "pa38", "pa39"}));
    // After words in few passages, those passages are read for the prefix:
    // every term is found.
    std::vector<std::string> all;
    for (int k = 0; k < 40; ++k) all.push_back(fmt::format("pa{:02}", k));
    EXPECT_EQ(terms_found("common pa"), all);
    EXPECT_EQ(terms_found("common pa39"), std::vector<std::string>{"pa39"});

    // After words in many passages (more than twice the candidates; the
    // newer ones without the prefix), fewer terms are tried: each is tried
    // against every passage the words find.
    std::vector<std::string> plain(2 * search_candidates, "common words");
    write(index, meeting_saying("m2", 1'700'100'000.0, plain));
    EXPECT_EQ(terms_found("common pa"),
              std::vector<std::string>(first.begin(), first.begin() + search_prefix_terms_after_words));
    EXPECT_EQ(terms_found("common pa39"), std::vector<std::string>{"pa39"});
}

TEST(MemoryIndexPrefix, OddWordsNeitherFailNorChangeTheIndex) {
    testkit::TempDir dir;
    MemoryIndex index = open_index(dir / "s");
    write(index, meeting_saying("m1", 1'700'000'000.0, {"na\u0308ive budget", "x\u00B2y"}));
    // A mark alone makes no term; an apostrophe or a quote only separates.
    for (const char* text : {"\u0308", "a\u0308", "don't", "\"bud\"*", "bud\"", "OR", "NEAR", "x\u00B2"}) {
        auto hits = search_passages(index, text, 10, true);
        ASSERT_TRUE(hits) << text << ": " << memory_index_error_text(hits.error());
        EXPECT_EQ(rows_of(*hits), plain_prefix_search(index, text, 10)) << text;
    }
    auto naive = search_passages(index, "NAI", 10, true);
    ASSERT_TRUE(naive);
    EXPECT_EQ(naive->size(), 1U);

    // The term table the search uses lives with the connection only: the
    // stored schema is unchanged, and a second connection searches as well.
    MemoryIndex other = open_index(dir / "s");
    auto again = search_passages(other, "bud", 10, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1U);
    const auto names = index.with_connection([](Database& db) {
        std::vector<std::string> out;
        auto st = db.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'passages%' ORDER BY name");
        while (st && *st->step()) out.push_back(st->column_text(0));
        return out;
    });
    EXPECT_EQ(names,
              (std::vector<std::string>{"items", "items_meeting", "meetings", "participants", "participants_person",
                                        "sqlite_autoindex_items_1", "sqlite_autoindex_meetings_1"}));
}

}  // namespace
