/*
 * Checks how the people library is reduced to two digests and how one of them decides which
 * meetings a redaction pass covers. The forgotten digest takes in the forgotten ids, names and
 * links and the folded names of living people; the people digest takes in the aliases, the names
 * as written and the forgotten digest itself. `sync_redaction_scope` compares the forgotten digest
 * with the stored "redacted_for" and keeps a differing one as pending in `RedactionProgress`.
 * `sync_finish_redaction` stores that pending value, so it has to follow the scope call; until
 * then the scope stays at every meeting.
 */
#include "vobi-core/sync/sync_redaction.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/sync/sync_fields.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;

// The person's own alias list holds its id alone. The fingerprints take aliases from the view's
// map instead, which is why "z" can be hashed without being listed here.
LibraryPerson person(std::string id, std::string name) {
    return LibraryPerson{.id = id, .aliases = {id}, .name = std::move(name)};
}

// Each value is here for a rule of the hashed text: "Ann Lee" and "ANN  lee" fold to one name, c's
// name needs quotes escaped and a slash left alone, and the second forgotten name has no usable
// order.
PeopleLibraryView forgetting_view() {
    PeopleLibraryView view;
    view.forgotten_ids = {"x1", "x2"};
    view.forgotten_names = {{.salt = "s", .hash = "h1", .order = 1700000000000.0, .key = "s:h1"},
                            {.salt = "s", .hash = "h2", .order = std::nan(""), .key = "s:h2"}};
    view.forgotten_links = {{.salt = "s", .hash = "lh"}};
    view.people = {{"a", person("a", "Ann Lee")}, {"b", person("b", "ANN  lee")}, {"c", person("c", "Bo \"Q\" /")}};
    view.aliases = {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"z", "a"}};
    return view;
}

// The texts hashed, byte for byte: a NaN order as null, folded names once
// each, the standard escapes and an unescaped solidus.
TEST(SyncRedaction, FingerprintsHashTheseTexts) {
    // The order keeps its ".0" as a double. Written as a plain integer it would give another
    // digest for the same library.
    const std::string forgotten_text =
        R"([["x1","x2"],[["s","h1",1700000000000.0,"s:h1"],["s","h2",null,"s:h2"]],[["s","lh"]],)"
        R"(["ann lee","bo \"q\" /"]])";
    const std::string forgotten = blob_hash_hex(forgotten_text);
    const std::string people_text = R"([{"a":"a","b":"b","c":"c","z":"a"},)"
                                    R"([["a","Ann Lee"],["b","ANN  lee"],["c","Bo \"Q\" /"]],")" +
                                    forgotten + R"("])";
    const PeopleFingerprints got = people_view_fingerprints(forgetting_view());
    EXPECT_EQ(got.forgotten, forgotten);
    EXPECT_EQ(got.people, blob_hash_hex(people_text));

    // Nothing forgotten: no forgotten fingerprint, and the people one holds "".
    PeopleLibraryView plain;
    plain.people = {{"a", person("a", "Ann")}};
    plain.aliases = {{"a", "a"}};
    EXPECT_EQ(people_view_fingerprints(plain),
              (PeopleFingerprints{.people = blob_hash_hex(R"([{"a":"a"},[["a","Ann"]],""])"), .forgotten = ""}));
}

TEST(SyncRedaction, WhatTheFingerprintsTellApart) {
    const PeopleLibraryView base = forgetting_view();
    const PeopleFingerprints before = people_view_fingerprints(base);
    struct Case {
        const char* what;
        void (*change)(PeopleLibraryView&);
        bool people_differs;
        // The people text ends with the forgotten digest, so a change here changes
        // `people_differs` too; no case can have false and then true.
        bool forgotten_differs;
    };
    const Case cases[] = {
        {"a living person renamed", [](PeopleLibraryView& v) { v.people.at("c").name = "Cy"; }, true, true},
        {"renamed to a name of the same fold", [](PeopleLibraryView& v) { v.people.at("c").name = "BO \"q\"  /"; },
         true, false},
        {"another alias", [](PeopleLibraryView& v) { v.aliases["y"] = "b"; }, true, false},
        {"another forgotten link",
         [](PeopleLibraryView& v) {
             v.forgotten_links.push_back({"s", "l2"});
         },
         true, true},
        {"a forgotten name's order", [](PeopleLibraryView& v) { v.forgotten_names[0].order += 1; }, true, true},
        {"the deleted ids alone", [](PeopleLibraryView& v) { v.deleted_ids = {"x1"}; }, false, false},
    };
    for (const Case& c : cases) {
        PeopleLibraryView view = base;
        c.change(view);
        const PeopleFingerprints after = people_view_fingerprints(view);
        EXPECT_EQ(after.people != before.people, c.people_differs) << c.what;
        EXPECT_EQ(after.forgotten != before.forgotten, c.forgotten_differs) << c.what;
    }
}

TEST(SyncRedaction, EveryMeetingOnceAfterSomethingIsForgotten) {
    ScratchStore s;
    RedactionProgress progress;
    // "1-b" is in both sets and comes out once: the scope is the union of the two, 1-a, 1-b and
    // 1-c.
    const IdSet touched{"1-b", "1-c"};
    const IdSet named{"1-a", "1-b"};
    const RedactionScope changed{.meetings = {"1-a", "1-b", "1-c"}};

    // Nothing forgotten and no "redacted_for": both count as empty.
    EXPECT_EQ(ok(sync_redaction_scope(s.store, progress, touched, {}, named)), changed);
    EXPECT_FALSE(progress.pending_redacted_for);

    const PeopleLibraryView forgetting = forgetting_view();
    // The list of meetings stays empty when every meeting is asked for, so a caller has to look at
    // the flag first.
    EXPECT_EQ(ok(sync_redaction_scope(s.store, progress, touched, forgetting, named)),
              RedactionScope{.every_meeting = true});
    EXPECT_EQ(progress.pending_redacted_for, people_view_fingerprints(forgetting).forgotten);
    // A pass that does not finish leaves "redacted_for" alone: the next one
    // covers every meeting again.
    EXPECT_EQ(meta(s.store, "redacted_for"), "<none>");
    EXPECT_TRUE(ok(sync_redaction_scope(s.store, progress, touched, forgetting, named)).every_meeting);

    ASSERT_TRUE(sync_finish_redaction(s.store, progress, 7));
    EXPECT_EQ(meta(s.store, "redacted_for"), people_view_fingerprints(forgetting).forgotten);
    EXPECT_FALSE(progress.pending_redacted_for);
    EXPECT_EQ(ok(sync_redaction_scope(s.store, progress, touched, forgetting, named)), changed);

    // Without a pending value only the count moves.
    ASSERT_TRUE(sync_meta_set(s.store, "redacted_for", "kept"));
    // The pending value was cleared by the first finish, so this one has nothing to store and
    // leaves "kept" in place. The counts add up: 7 and 2 make 9.
    ASSERT_TRUE(sync_finish_redaction(s.store, progress, 2));
    EXPECT_EQ(progress.pass_counters.redacted_total, 9u);
    EXPECT_EQ(meta(s.store, "redacted_for"), "kept");
}

}  // namespace
