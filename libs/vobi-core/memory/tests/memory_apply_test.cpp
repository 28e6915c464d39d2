/*
 * Tests how people are remembered in people.json, how known voices are suggested for a meeting,
 * and how a remembered person is applied to meetings already on disk. The last two take the
 * matching as a function argument, and match below fills that role. A small wrapper fixes the
 * clock for remembering, and a fixture prepares two people and writes meetings by hand. Many
 * checks compare whole files, because what must stay untouched matters as much as what is written.
 */
#include "vobi-core/memory/memory_apply.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include "vobi-core/records/json_write.hpp"
#include "vobi-core/memory/memory_names.hpp"

namespace {

using namespace vobi;

// Speaker naming's known-voice matching as the memory side relies on it:
// each unnamed label with a print takes the best person whose print reaches
// 0.6, best pairs first, each person once.
std::vector<KnownVoiceSuggestion> match(const std::vector<std::string>& labels,
                                        const std::map<std::string, VoicePrint>& prints,
                                        const std::vector<KnownVoice>& offered,
                                        const std::map<std::string, std::string>& named) {
    // Label and person are kept as positions in their input lists, so the flags below can mark
    // each as taken.
    struct Pair {
        std::size_t label;
        float similarity;
        std::size_t person;
    };
    std::vector<Pair> pairs;
    for (std::size_t k = 0; k < labels.size(); ++k) {
        const auto p = prints.find(labels[k]);
        if (p == prints.end() || named.contains(labels[k])) continue;
        for (std::size_t c = 0; c < offered.size(); ++c) {
            // Starting from zero means that a person without prints, or with negative similarities
            // alone, stays below 0.6 and makes no pair.
            float best = 0.0F;
            // A person counts with the closest of their prints, so one good recording is enough.
            for (const VoicePrint& q : offered[c].prints) best = std::max(best, print_similarity(p->second, q));
            if (best >= 0.6F) pairs.push_back({k, best, c});
        }
    }
    // The stable sort settles ties by input order, first label and then person, which keeps the
    // result the same from run to run.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.similarity > b.similarity; });
    std::vector<bool> label_done(labels.size());
    std::vector<bool> used(offered.size());
    std::vector<KnownVoiceSuggestion> out;
    for (const Pair& p : pairs) {
        // Taking pairs from the top makes the choice greedy: when several labels are close to Ana,
        // the closest gets her and the others are passed over, unless another person also reaches
        // 0.6 for them.
        if (label_done[p.label] || used[p.person]) continue;
        label_done[p.label] = used[p.person] = true;
        out.push_back({labels[p.label], offered[p.person].id, offered[p.person].name, "Known voice"});
    }
    return out;
}

// The two prints are at right angles, with a dot product of 0, so the tests can use them as
// clearly different voices.
const VoicePrint ana_print{1.0F, 0.0F, 0.0F};
const VoicePrint bo_print{0.0F, 1.0F, 0.0F};

// Both time arguments are fixed at 1,700,000,000, so repeated runs write the same times and the
// pause tests do not depend on the real clock.
std::expected<Person, RememberRefusal> remember(const std::filesystem::path& s, std::string_view name,
                                                std::optional<VoicePrint> print, std::optional<std::string> id = {},
                                                std::optional<Sighting> sighting = {}) {
    return remember_person(s, name, print, 1'700'000'000.0, id, sighting, 1'700'000'000.0);
}

TEST(RememberPerson, FindsByIdThenByFoldedNameAndVoice) {
    testkit::TempDir dir;
    const auto s = dir / "s";
    auto ana = remember(s, "Ana", ana_print);
    ASSERT_TRUE(ana);
    EXPECT_EQ(ana->id.size(), 36U);
    // Same folded name, other voice: a second Ana.
    auto other = remember(s, "ANA ", bo_print);
    ASSERT_TRUE(other);
    EXPECT_NE(other->id, ana->id);
    // The first whose voice reaches 0.6 wins.
    auto again = remember(s, "\u00C1na", VoicePrint{0.1F, 0.9F, 0.0F});
    EXPECT_EQ(again->id, other->id);
    // The accented spelling folds to the same name as "Ana", and the spelling given last replaces
    // the stored one. The print {0.1, 0.9, 0} is near the second Ana, so she is found although the
    // first comes earlier in the list.
    EXPECT_EQ(again->name, "\u00C1na");
    // A print of another length matches nobody: a new person.
    auto longer = remember(s, "Ana", VoicePrint{1.0F, 0.0F});
    EXPECT_NE(longer->id, ana->id);
    EXPECT_NE(longer->id, other->id);
    // No print: the first by name alone.
    EXPECT_EQ(remember(s, "ana", std::nullopt)->id, ana->id);
    // A given id wins over the name, and the name follows.
    auto renamed = remember(s, "Ana Lima", std::nullopt, ana->id);
    EXPECT_EQ(renamed->id, ana->id);
    // Renaming keeps the person's place in the list, so the first Ana is still at index 0.
    EXPECT_EQ(load_people(s).at(0).name, "Ana Lima");
    // An unknown id is not used for a new person.
    auto fresh = remember(s, "Cy", std::nullopt, std::string("NOT-A-PERSON"));
    EXPECT_NE(fresh->id, "NOT-A-PERSON");
    // The four are the renamed first Ana, the second Ana, the one with the shorter print, and Cy.
    EXPECT_EQ(load_people(s).size(), 4U);
}

TEST(RememberPerson, KeepsSixPrintsAndMergesLinks) {
    testkit::TempDir dir;
    const auto s = dir / "s";
    std::string id;
    for (int k = 0; k < 7; ++k) {
        // The second component grows from 0.00 to 0.06, so the seven prints differ but stay close
        // enough to be the same Bo. The link is the same each time, while its call and time move
        // on.
        auto p = remember(s, "Bo", VoicePrint{1.0F, static_cast<float>(k) * 0.01F}, std::nullopt,
                          Sighting{"https://t.me/bo", "m" + std::to_string(k), 100.0 + k});
        ASSERT_TRUE(p);
        if (k == 0) id = p->id;
        EXPECT_EQ(p->id, id);
    }
    const Person bo = load_people(s).at(0);
    ASSERT_EQ(bo.prints.size(), 6U);
    // The seventh print pushed out the oldest: the list now starts with the print of k = 1, whose
    // second component is 0.01.
    EXPECT_EQ(bo.prints.front(), (VoicePrint{1.0F, 0.01F}));
    ASSERT_EQ(bo.links.size(), 1U);
    EXPECT_EQ(
        bo.links[0],
        (Link{.kind = LinkKind::telegram, .url = "https://t.me/bo", .handle = "@bo", .call = "m6", .seen = 106.0}));
}

TEST(RememberPerson, TheSameMeetingTwiceGivesTheSameMemory) {
    testkit::TempDir dir;
    const auto s = dir / "s";
    auto first = remember(s, "Ana", ana_print, std::nullopt, Sighting{"mailto:ana@x.org", "m1", 5.0});
    ASSERT_TRUE(first);
    const std::string once = testkit::read_file(people_path(s));
    // Processing a meeting again passes the id found the first time. The byte comparison below
    // fails if the print or the link is added twice or a time changes.
    auto second = remember(s, "Ana", ana_print, first->id, Sighting{"mailto:ana@x.org", "m1", 5.0});
    ASSERT_TRUE(second);
    EXPECT_EQ(testkit::read_file(people_path(s)), once);
}

TEST(RememberPerson, ForgottenNamesAndSettingsAreRespected) {
    testkit::TempDir dir;
    const auto s = dir / "s";
    Forgotten f = load_forgotten(s);
    forget_name(f, "Fred Stone");
    ASSERT_TRUE(save_forgotten(s, f));
    // Extra spaces and different case do not get around a forgotten name. The refusal comes before
    // any write, so people.json is not even created.
    EXPECT_EQ(remember(s, "  fred STONE", ana_print), std::unexpected(RememberRefusal::forgotten));
    EXPECT_FALSE(std::filesystem::exists(people_path(s)));

    testkit::write_file(s / "settings.json", R"({"memory": false})");
    EXPECT_EQ(remember(s, "Ana", ana_print), std::unexpected(RememberRefusal::memory_off));
    // The pause ends long after the fixed time of 1,700,000,000, so it is still in force.
    testkit::write_file(s / "settings.json", R"({"memoryPausedUntil": 4102444800.0})");
    EXPECT_EQ(remember(s, "Ana", ana_print), std::unexpected(RememberRefusal::memory_paused));
    // A settings.json that does not read: the memory setting is unknown.
    testkit::write_file(s / "settings.json", R"({"memory": false, "muted": "yes"})");
    // The text value for "muted" makes the whole file unreadable. The answer must therefore differ
    // from memory_off, which the same "memory": false gave when the file could be read.
    EXPECT_EQ(remember(s, "Ana", ana_print), std::unexpected(RememberRefusal::settings_damaged));
    EXPECT_FALSE(std::filesystem::exists(people_path(s)));
    // This pause ended before the fixed time, so it no longer counts and Ana is stored at last.
    testkit::write_file(s / "settings.json", R"({"memoryPausedUntil": 946684800})");
    EXPECT_TRUE(remember(s, "Ana", ana_print));
}

TEST(RememberPerson, ADamagedFileIsNeverReplaced) {
    testkit::TempDir dir;
    const auto s = dir / "s";
    ASSERT_TRUE(remember(s, "Ana", ana_print));
    testkit::write_file(people_path(s), R"([{"id":"A","name":"Ana","prints":[)");
    // Starting a new list for Bo would wipe out what the broken file still holds about Ana, so the
    // call is refused and the text stays byte for byte.
    EXPECT_EQ(remember(s, "Bo", bo_print), std::unexpected(RememberRefusal::damaged_file));
    EXPECT_EQ(testkit::read_file(people_path(s)), R"([{"id":"A","name":"Ana","prints":[)");
}

// Any name may be one the user asked to forget while forgotten.json does
// not read: nobody is remembered, and the file stays as it is.
TEST(RememberPerson, ADamagedForgottenFileRefusesEveryName) {
    testkit::TempDir dir;
    const auto s = dir / "s";
    Forgotten f = load_forgotten(s);
    forget_name(f, "Fred Stone");
    ASSERT_TRUE(save_forgotten(s, f));
    std::string damaged = testkit::read_file(forgotten_path(s));
    // Losing the last character is enough to make the JSON incomplete, as after a write that was
    // cut short.
    damaged.pop_back();
    testkit::write_file(forgotten_path(s), damaged);
    // "Ana" was never forgotten, but with the list unreadable that cannot be known, so she is
    // refused like Fred Stone.
    for (const char* name : {"Fred Stone", "Ana"}) {
        EXPECT_EQ(remember(s, name, ana_print), std::unexpected(RememberRefusal::damaged_file)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(people_path(s)));
    EXPECT_EQ(testkit::read_file(forgotten_path(s)), damaged);
    // The damage is also noted in the log, so the refusal can be explained later.
    EXPECT_NE(testkit::read_file(s / "vobi.log").find(" forgotten names "), std::string::npos);
}

TEST(SuggestKnownVoices, CandidatesAndOffers) {
    // Speakers 1 and 3 carry Ana's exact print and Speaker 2 carries Bo's. The checks below ask
    // for person "A", so a label is returned only where the match is Ana.
    const std::vector<KnownVoice> known{{"A", "Ana", {ana_print}}, {"B", "Bo", {bo_print}}};
    const std::map<std::string, VoicePrint> prints{
        {"Speaker 1", ana_print}, {"Speaker 2", bo_print}, {"Speaker 3", ana_print}};
    auto v = [](std::string label) {
        Voice x;
        x.label = std::move(label);
        return x;
    };
    Voice named = v("Speaker 1");
    named.name = "Someone";
    Voice why_only = v("Speaker 3");
    why_only.why = "Known voice";
    EXPECT_EQ(suggest_known_voices({v("Speaker 1"), v("Speaker 2")}, prints, known, "A", match),
              (std::vector<std::string>{"Speaker 1"}));
    // The named voice is no longer a candidate, and Speaker 2 matches Bo, which leaves nothing for
    // Ana.
    EXPECT_TRUE(suggest_known_voices({named, v("Speaker 2")}, prints, known, "A", match).empty());
    // A reason without a name or suggestion rules the voice out, even though its print is Ana's.
    // With a suggestion beside it, the same voice is a candidate again, as the next check shows.
    EXPECT_TRUE(suggest_known_voices({why_only}, prints, known, "A", match).empty());
    Voice with_suggestion = why_only;
    with_suggestion.suggestion = "Ana";
    EXPECT_EQ(suggest_known_voices({with_suggestion}, prints, known, "A", match),
              (std::vector<std::string>{"Speaker 3"}));
    Voice holds_a = v("Speaker 2");
    holds_a.person = "A";
    // Another voice of the meeting already is Ana, so she is not offered a second time, however
    // well Speaker 1 matches.
    EXPECT_TRUE(suggest_known_voices({v("Speaker 1"), holds_a}, prints, known, "A", match).empty());
    // Nobody in the known list has the id "Z", so a perfect match with Ana does not count.
    EXPECT_TRUE(suggest_known_voices({v("Speaker 1")}, prints, known, "Z", match).empty());
}

// Gives each test a support folder that already remembers Ana and Bo, plus helpers to write
// meetings and read their voices back. The id of Ana is kept because it is generated anew for
// every test.
class Refresh : public ::testing::Test {
protected:
    void SetUp() override {
        ana_ = *remember(s_, "Ana", ana_print);
        ASSERT_TRUE(remember(s_, "Bo", bo_print));
    }

    // Writes the files directly instead of through the store, so a test controls the exact text.
    // The "custom" key is extra content that a refresh has to carry over when it rewrites the
    // meeting.
    void meeting(const std::string& id, std::string_view status, std::string_view voices, bool prints = true) {
        const auto d = s_ / "Meetings" / id;
        std::filesystem::create_directories(d);
        testkit::write_file(d / "meeting.json", std::string(R"({"app":"Talk","id":")") + id +
                                                    R"(","startedAt":"2024-05-01T09:30:00Z","status":")" +
                                                    std::string(status) + R"(","custom":{"kept":true},"voices":)" +
                                                    std::string(voices) + "}");
        // All three prints lie near Ana's: Speaker 1 equals it, Speaker 3 comes next and Speaker 2
        // is the furthest. Passing false leaves a meeting with no prints to match.
        if (prints)
            testkit::write_file(d / "voices.json",
                                R"({"Speaker 1":[1.0,0.0,0.0],"Speaker 2":[0.9,0.1,0.0],"Speaker 3":[0.99,0.0,0.01]})");
    }

    nlohmann::json voices_of(const std::string& id) {
        return nlohmann::json::parse(testkit::read_file(s_ / "Meetings" / id / "meeting.json"))["voices"];
    }

    testkit::TempDir dir_;
    // Members are initialised in the order they are declared, so dir_ has to stay above s_, which
    // is built from it.
    std::filesystem::path s_ = dir_ / "s";
    Person ana_;
};

TEST_F(Refresh, NamesMatchingVoicesInReadyMeetings) {
    // This meeting has three voices close to Ana with different things already on them: her own
    // name as a suggestion in another spelling, somebody else's name, and a bare link. It is
    // written before m1, yet the result lists m1 first.
    meeting(
        "m2", "ready",
        R"([{"label":"Speaker 1","suggestion":"\u00e1na","link":"mailto:a@x.org"},)"
        R"({"label":"Speaker 2","suggestion":"Zed","link":"mailto:z@x.org"},{"label":"Speaker 3","link":"https://t.me/a"}])");
    meeting("m1", "ready", R"([{"label":"Speaker 1"}])");
    // A meeting that is still being processed is not ready and must be left alone.
    meeting("m3", "processing", R"([{"label":"Speaker 1"}])");
    meeting("m4", "ready", R"([{"label":"Speaker 1"}])");
    // The presence of this file alone keeps m4 out of the refresh, although its status is "ready"
    // and its print matches.
    testkit::write_file(s_ / "Meetings" / "m4" / "before-reprocess.json", "{}");
    // Without voices.json there is nothing to compare with Ana, so the voice keeps just its label.
    meeting("m5", "ready", R"([{"label":"Speaker 1"}])", false);
    const std::string untouched3 = testkit::read_file(s_ / "Meetings" / "m3" / "meeting.json");
    const std::string untouched4 = testkit::read_file(s_ / "Meetings" / "m4" / "meeting.json");

    auto index = open_memory_index(s_, default_call_titles());
    ASSERT_TRUE(index);
    auto named = refresh_memory_from_meetings(s_, ana_.id, "Known voice", 1'800'000'000.0, &*index, match);
    ASSERT_TRUE(named) << named.error().message;
    // Only one voice per meeting can be Ana: the closest one.
    EXPECT_EQ(*named, (std::vector<std::pair<std::string, std::string>>{{"m1", "Speaker 1"}, {"m2", "Speaker 1"}}));
    const auto v2 = voices_of("m2");
    // The suggestion gives way to the name, person and reason, while the link that stood beside it
    // is kept.
    EXPECT_EQ(v2[0], nlohmann::json::parse(R"({"label":"Speaker 1","link":"mailto:a@x.org","name":"Ana","person":")" +
                                           ana_.id + R"(","why":"Known voice"})"));
    // Speaker 2 is also close to Ana, but Speaker 1 was closer and took her, so the suggestion
    // "Zed" and its link survive.
    EXPECT_EQ(v2[1], nlohmann::json::parse(R"({"label":"Speaker 2","suggestion":"Zed","link":"mailto:z@x.org"})"));
    const auto m2 = nlohmann::json::parse(testkit::read_file(s_ / "Meetings" / "m2" / "meeting.json"));
    EXPECT_EQ(m2["custom"], nlohmann::json::parse(R"({"kept":true})"));
    EXPECT_EQ(testkit::read_file(s_ / "Meetings" / "m3" / "meeting.json"), untouched3);
    EXPECT_EQ(testkit::read_file(s_ / "Meetings" / "m4" / "meeting.json"), untouched4);
    EXPECT_EQ(voices_of("m5")[0], nlohmann::json::parse(R"({"label":"Speaker 1"})"));

    const std::string log = testkit::read_file(s_ / "vobi.log");
    // The counts cover m1 and m2, with one voice named in each; the three passed-over meetings do
    // not appear.
    EXPECT_NE(log.find("known voice calls=2 voices=2"), std::string::npos) << log;
    const bool indexed = index->with_connection([&](kit::sql::Database& db) {
        auto st =
            db.prepare("SELECT count(*) FROM participants WHERE person = ? AND name = 'Ana' AND source = 'voice'");
        (void)st->bind(1, ana_.id);
        (void)st->step();
        // One participant row per renamed meeting is expected, so the index was brought up to date
        // in the same call as the files.
        return st->column_int64(0) == 2;
    });
    EXPECT_TRUE(indexed);

    // Applying again changes nothing: the voices are named now.
    const std::string m2_text = testkit::read_file(s_ / "Meetings" / "m2" / "meeting.json");
    auto twice = refresh_memory_from_meetings(s_, ana_.id, "Known voice", 1'800'000'000.0, &*index, match);
    ASSERT_TRUE(twice);
    EXPECT_TRUE(twice->empty());
    EXPECT_EQ(testkit::read_file(s_ / "Meetings" / "m2" / "meeting.json"), m2_text);
}

// The index keeps forgotten names out, so it is never written while the
// record of them does not read; without an index the record plays no part.
TEST_F(Refresh, ADamagedForgottenFileStopsAnIndexedRefresh) {
    meeting("m1", "ready", R"([{"label":"Speaker 1"}])");
    const std::string before = testkit::read_file(s_ / "Meetings" / "m1" / "meeting.json");
    std::filesystem::create_directories(memory_dir(s_));
    // The text breaks off inside the list of names, so the file exists but cannot be parsed.
    testkit::write_file(forgotten_path(s_), R"({"salt":"00112233445566778899aabbccddeeff","names":[)");
    auto index = open_memory_index(s_, default_call_titles());
    // Opening the index still works with the damaged file in place, so the error checked below
    // comes from the refresh.
    ASSERT_TRUE(index);

    auto refused = refresh_memory_from_meetings(s_, ana_.id, "Known voice", 1'800'000'000.0, &*index, match);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("vobi-core: memory/forgotten.json could not be read"))
        << refused.error().message;
    // The refusal comes before the first meeting is rewritten. Otherwise files and index would
    // disagree about who Speaker 1 is.
    EXPECT_EQ(testkit::read_file(s_ / "Meetings" / "m1" / "meeting.json"), before);
    const bool empty = index->with_connection([](kit::sql::Database& db) {
        auto st = db.prepare("SELECT count(*) FROM meetings");
        (void)st->step();
        return st->column_int64(0) == 0;
    });
    EXPECT_TRUE(empty);

    // The same refresh with a null index succeeds on the same damaged file.
    auto named = refresh_memory_from_meetings(s_, ana_.id, "Known voice", 1'800'000'000.0, nullptr, match);
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(*named, (std::vector<std::pair<std::string, std::string>>{{"m1", "Speaker 1"}}));
}

TEST_F(Refresh, AnUnknownPersonTouchesNothing) {
    meeting("m1", "ready", R"([{"label":"Speaker 1"}])");
    const std::string before = testkit::read_file(s_ / "Meetings" / "m1" / "meeting.json");
    auto named = refresh_memory_from_meetings(s_, "NOBODY", "Known voice", 0.0, nullptr, match);
    // An unknown id is no error: the call succeeds with an empty list, and neither a meeting nor
    // the log is written.
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->empty());
    EXPECT_EQ(testkit::read_file(s_ / "Meetings" / "m1" / "meeting.json"), before);
    EXPECT_FALSE(std::filesystem::exists(s_ / "vobi.log"));
}

}  // namespace
