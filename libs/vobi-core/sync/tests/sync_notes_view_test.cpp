/*
 * Checks how the notes on screen are worked out from a meeting's rows. current_notes_view first
 * chooses one version, then applies the title, edits, removals, additions and done marks from the
 * other rows to it. notes_conflict_cells covers the other side of editing: when two writes of a
 * text did not know of each other, the losing text is kept in a cell of its own. The tests build
 * the rows directly, without a store.
 */
#include "vobi-core/sync/sync_notes_view.hpp"

#include <gtest/gtest.h>

#include "store_testing.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

// field is copied into the id and not moved, because row_type_of reads it again on a later line.
// ms is the only part of the stamp that varies, so it alone decides which of two rows is newer.
Row meeting_row(std::string field, json value, std::uint64_t ms = 1, std::string key = "",
                std::optional<Stamp> prev = std::nullopt) {
    return Row{.id = {.kind = "meeting", .object = "1-m", .field = field, .key = std::move(key)},
               .ty = row_type_of("meeting", field),
               .value = std::move(value),
               .stamp = {.ms = ms, .device = device(2)},
               .prev = prev};
}

// The ids s1, s2, d1, a1 and a2 are what the edit, removal and done rows below refer to. Only the
// first step has a done mark, so a mark that is cleared and one that never existed can both be
// tested.
Body body(std::string title) {
    return Body{.title = std::move(title),
                .summary = {{.id = "s1", .text = "Budget"}, {.id = "s2", .text = "Hiring"}},
                .decisions = {{.id = "d1", .text = "Ship"}},
                .actions = {Step{.id = "a1", .owner = "Ann", .task = "Plan", .done = true},
                            Step{.id = "a2", .owner = "Bo", .task = "Call"}}};
}

// The id is also the row's key and the title of the body, so an unedited title tells which version
// was used. rank and ms are separate to let a test set one against the other.
Row version_row(std::string id, std::uint32_t rank, std::uint64_t ms, std::optional<std::string> take = "T") {
    const Version v{.id = id, .take = std::move(take), .rank = rank, .by = "d", .made_at = 1, .body = body(id)};
    return meeting_row("notes/versions", version_to_value(v), ms, id);
}

// No view at all becomes an empty result, so a case without versions fits the same table.
std::optional<std::string> shown(const std::vector<Row>& rows, std::optional<std::string> take = "T") {
    const auto view = current_notes_view(rows, take);
    if (!view) return std::nullopt;
    return view->version.version.id;
}

TEST(SyncNotesView, WhichVersionIsShown) {
    // The cases follow the order of precedence: a usable pin, then a version of the current take,
    // then rank, then stamp, then the later row. So "now" with rank 1 and time 1 beats "was" with
    // rank 3 and time 9, because only "now" belongs to take T. A pin or version that cannot be
    // used is passed over and does not leave the meeting without notes.
    const struct {
        const char* what;
        std::vector<Row> rows;
        std::optional<std::string> take;
        std::optional<std::string> want;
    } cases[] = {
        {"no version", {}, "T", std::nullopt},
        {"rank before time", {version_row("v2", 2, 9), version_row("v3", 3, 1)}, "T", "v3"},
        {"equal ranks: the newer stamp", {version_row("old", 2, 1), version_row("new", 2, 9)}, "T", "new"},
        {"equal in everything: the later one",
         {version_row("first", 2, 5), version_row("second", 2, 5)},
         "T",
         "second"},
        {"a version of the current take first",
         {version_row("was", 3, 9, "T0"), version_row("now", 1, 1, "T")},
         "T",
         "now"},
        {"no version of the take: all compete", {version_row("a", 1, 1, "T0"), version_row("b", 2, 1, "T1")}, "T", "b"},
        {"without a take, the versions without one",
         {version_row("a", 1, 1, std::nullopt), version_row("b", 2, 1)},
         std::nullopt,
         "a"},
        {"a pin wins over rank",
         {version_row("v2", 2, 1), version_row("v3", 3, 1), meeting_row("notes/pin", "v2")},
         "T",
         "v2"},
        {"a pin naming a removed version falls back",
         {meeting_row("notes/pin", "gone"), meeting_row("notes/versions", nullptr, 1, "gone"), version_row("v1", 1, 1)},
         "T",
         "v1"},
        {"a pin that is no text falls back", {meeting_row("notes/pin", 7), version_row("v1", 1, 1)}, "T", "v1"},
        {"a version that does not read is passed over",
         {meeting_row("notes/versions", json{{"id", "bad"}}, 9, "bad"), version_row("v1", 1, 1)},
         "T",
         "v1"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.rows, c.take), c.want) << c.what;
}

TEST(SyncNotesView, EditsAppliedToTheVersion) {
    const Row v = version_row("v1", 2, 1);
    // Puts the version in front of the edit rows given by the case. value() throws if no version
    // was chosen, so a case cannot pass on missing notes.
    auto notes = [&](std::vector<Row> rows) {
        rows.insert(rows.begin(), v);
        return current_notes_view(rows, "T").value().notes;
    };
    // Without edit rows the notes are the version's own body, and Bo's step has no done key at
    // all.
    const json plain = notes({});
    EXPECT_EQ(plain, json::parse(R"({"actions":[{"done":true,"owner":"Ann","task":"Plan"},{"owner":"Bo","task":"Call"}],
                                   "decisions":["Ship"],"summary":["Budget","Hiring"],"title":"v1"})"));
    // Removal wins over an edit of the same item, and additions count only for this version and a
    // known section. An at of 1.5 falls between the first and second item and 0 before the first;
    // A and B share 1.5 and so go by id. A done mark of false replaces the version's true, while
    // the text "yes" leaves Bo's step without a mark.
    const struct {
        const char* what;
        std::vector<Row> rows;
        const char* key;
        // In braces even a single string makes a list, so json{"Hiring"} is a list of one, while
        // the bare "Weekly" is a string.
        json want;
    } cases[] = {
        {"an item edited",
         {meeting_row("notes/edit/s2", json{{"text", "Hiring two"}})},
         "summary",
         json{"Budget", "Hiring two"}},
        {"removed and edited: stays removed",
         {meeting_row("notes/edit/s1", json{{"text", "x"}}), meeting_row("notes/removed/s1", true)},
         "summary",
         json{"Hiring"}},
        {"a null removal hides nothing",
         {meeting_row("notes/removed/s1", nullptr)},
         "summary",
         json{"Budget", "Hiring"}},
        {"added items: placed by at, then by id; without at, after all",
         {meeting_row("notes/added/zz", json{{"version", "v1"}, {"section", "summary"}, {"text", "Last"}}),
          meeting_row("notes/added/b", json{{"version", "v1"}, {"section", "summary"}, {"text", "B"}, {"at", 1.5}}),
          meeting_row("notes/added/a", json{{"version", "v1"}, {"section", "summary"}, {"text", "A"}, {"at", 1.5}}),
          meeting_row("notes/added/o", json{{"version", "v2"}, {"section", "summary"}, {"text", "Other version"}}),
          meeting_row("notes/added/q", json{{"version", "v1"}, {"section", "elsewhere"}, {"text", "No section"}})},
         "summary",
         json{"Budget", "A", "B", "Hiring", "Last"}},
        {"an added step",
         {meeting_row("notes/added/n", json{{"version", "v1"}, {"section", "actions"}, {"text", "New"}, {"at", 0}})},
         "actions",
         json::parse(R"([{"owner":"","task":"New"},{"done":true,"owner":"Ann","task":"Plan"},
                         {"owner":"Bo","task":"Call"}])")},
        {"done marks: false clears, a non-boolean changes nothing",
         {meeting_row("notes/step/a1/done", false), meeting_row("notes/step/a2/done", "yes")},
         "actions",
         json::parse(R"([{"done":false,"owner":"Ann","task":"Plan"},{"owner":"Bo","task":"Call"}])")},
        {"the title of this version",
         {meeting_row("notes/title", json{{"version", "v1"}, {"text", "Weekly"}})},
         "title",
         "Weekly"},
        {"the title of another version",
         {meeting_row("notes/title", json{{"version", "v9"}, {"text", "No"}})},
         "title",
         "v1"},
    };
    for (const auto& c : cases) EXPECT_EQ(notes(c.rows).at(c.key), c.want) << c.what;
}

TEST(SyncNotesView, ConflictsKeepTheLosingText) {
    // The earlier of the two stamps. Each pair below puts the losing row first, with this stamp,
    // and the winning row second, with b.
    const Stamp a{.ms = 10, .device = device(3)};
    const Stamp b{.ms = 11, .device = device(4)};
    // prev is the stamp of the value this write replaced. A conflict is recorded only if neither
    // row names the other's stamp there: in the title case the winner's prev has time 1, not a's
    // 10, so it had not seen the loser.
    auto edit = [](std::string field, json value, Stamp stamp, std::optional<Stamp> prev = std::nullopt) {
        return Row{
            .id = make_row_id("meeting", "1-m", field, ""), .value = std::move(value), .stamp = stamp, .prev = prev};
    };
    const json text = {{"text", "Mine"}};
    // Nothing is kept when one write saw the other, when the losing title has no text to save, or
    // when the field is not an edited text, such as the pin.
    const struct {
        const char* what;
        ContestedRows pair;
        bool kept;
    } cases[] = {
        {"two edits that did not see each other",
         {edit("notes/edit/s1", text, a), edit("notes/edit/s1", text, b)},
         true},
        {"a title", {edit("notes/title", text, a), edit("notes/title", text, b, Stamp{.ms = 1})}, true},
        {"the winner written on top of the loser",
         {edit("notes/edit/s1", text, a), edit("notes/edit/s1", text, b, a)},
         false},
        {"the loser written on top of the winner",
         {edit("notes/edit/s1", text, a, b), edit("notes/edit/s1", text, b)},
         false},
        {"a title without text",
         {edit("notes/title", json{{"version", "v1"}}, a), edit("notes/title", text, b)},
         false},
        {"another field", {edit("notes/pin", text, a), edit("notes/pin", text, b)}, false},
    };
    for (const auto& c : cases) {
        const auto cells = notes_conflict_cells(std::span(&c.pair, 1));
        // Has to stop the test on a mismatch, since the lines below read cells[0].
        ASSERT_EQ(cells.size(), c.kept ? 1u : 0u) << c.what;
        if (!c.kept) continue;
        // The key is the stamp of the losing write, so texts lost at different stamps in the same
        // meeting do not overwrite each other.
        EXPECT_EQ(cells[0].id, make_row_id("meeting", "1-m", "notes/conflicts", stamp_text(a))) << c.what;
        EXPECT_EQ(cells[0].value, (json{{"field", c.pair.losing.id.field}, {"text", "Mine"}})) << c.what;
        EXPECT_EQ(cells[0].ty, RowType::set);
    }
}

}  // namespace
