/*
 * Checks how memory settings pass between three forms: the struct, the library and person rows of
 * the store, and settings.json. Changes are worked out from the wanted settings, the ones last
 * stored and a view of the people library, so that only differences become cells, and reading the
 * rows gives the struct again. The user's name belongs to the person the view calls me, which is
 * why a view has to be loaded again after a recording that creates that person. Forgotten names
 * are compared with the same view and also turned into cells or back into a record.
 */
#include "vobi-core/sync/sync_memory_settings.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/prefs.hpp"
#include "vobi-core/sync/sync_notes.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

// Seconds, while the order of a new entry counts in milliseconds plus its position in the list:
// the entry at position 1 gets 1000 * 1000 + 1 = 1000001.0.
constexpr double now_s = 1000.0;
constexpr double base_ms = now_s * 1000;

// "field/key=value" for each change, values as the store writes them.
std::vector<std::string> cells_of(const std::vector<LocalChange>& changes) {
    std::vector<std::string> out;
    // A cell without a key still has the slash before the equals sign, as in
    // "library:library/memory/=null", and a removed entry shows as null.
    for (const LocalChange& c : changes)
        out.push_back(c.id.kind + ":" + c.id.object + "/" + c.id.field + "/" + c.id.key + "=" +
                      compact_json_text(c.value));
    return out;
}

// The smallest view with a known user: one person, whose only alias is their own id.
PeopleLibraryView view_with_me(std::string me, std::string name) {
    PeopleLibraryView view;
    view.me = me;
    view.aliases = {{me, me}};
    view.people[me] = LibraryPerson{.id = me, .aliases = {me}, .name = std::move(name)};
    return view;
}

TEST(SyncMemorySettings, CellsOfWhatChanged) {
    const MemorySettings base{.paused_until = 50.0, .your_name = "Ann", .words = {"a", "b"}, .memory = true};
    const PeopleLibraryView with_me = view_with_me("ME", "Ann");
    struct Case {
        const char* what;
        MemorySettings next;
        // Only a pointer, so the views have to be declared before the cases and outlive them.
        const PeopleLibraryView* view;
        std::vector<std::string> cells;
    };
    MemorySettings words = base;
    // Against {"a", "b"} this adds c and drops a. b moves from position 1 to 0 but gets no cell,
    // so a shift in position alone is not a change.
    words.words = {"b", "c"};
    MemorySettings renamed = base;
    renamed.your_name = "Anna";
    MemorySettings memory_unset = base;
    memory_unset.memory.reset();
    MemorySettings paused_forever = base;
    // JSON has no number for infinity, so the expected text is null, as it is for a pause that was
    // taken away.
    paused_forever.paused_until = std::numeric_limits<double>::infinity();
    MemorySettings not_paused = base;
    not_paused.paused_until.reset();
    // A view without a user. The same new name that changes one cell under with_me here needs
    // three: the user's id, the person's since and the name.
    const PeopleLibraryView empty;
    const Case cases[] = {
        {"nothing", base, &with_me, {}},
        {"words",
         words,
         &with_me,
         {"library:library/dictionary/c={\"order\":1000001.0}", "library:library/dictionary/a=null"}},
        {"the first name: the user's person made with the fresh id",
         renamed,
         &empty,
         {"library:library/me/=\"FRESH\"", "person:FRESH/since/=0", "person:FRESH/name/=\"Anna\""}},
        {"a later name", renamed, &with_me, {"person:ME/name/=\"Anna\""}},
        {"memory not set", memory_unset, &with_me, {"library:library/memory/=null"}},
        {"paused for ever", paused_forever, &with_me, {"library:library/memoryPausedUntil/=null"}},
        {"not paused", not_paused, &with_me, {"library:library/memoryPausedUntil/=null"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cells_of(memory_settings_to_cells(c.next, base, *c.view, "FRESH", now_s)), c.cells) << c.what;

    // Unset on both sides is no difference, so no null is written for it.
    MemorySettings unset = base;
    unset.memory.reset();
    EXPECT_EQ(cells_of(memory_settings_to_cells(unset, unset, with_me, "FRESH", now_s)), std::vector<std::string>{});
}

TEST(SyncMemorySettings, ReadBackFromTheRows) {
    ScratchStore s;
    const Stamp t{.ms = 5, .device = device(2)};
    // The words come back sorted by order and then by text: the one without a usable order first,
    // then a and b, whose 1 and 1.0 are equal, then z with 5. The null entry counts as removed,
    // the memory value "yes" is no boolean and leaves the setting unset, and the integer 70 is
    // read as 70.0.
    ok(sync_apply_incoming(s.store,
                           std::vector{
                               cell("library", "library", "dictionary", json{{"order", 5}}, t, 1, RowType::set, "z"),
                               cell("library", "library", "dictionary", json{{"order", 1.0}}, t, 2, RowType::set, "b"),
                               cell("library", "library", "dictionary", json{{"order", 1}}, t, 3, RowType::set, "a"),
                               cell("library", "library", "dictionary", "no order", t, 4, RowType::set, "0"),
                               cell("library", "library", "dictionary", nullptr, t, 5, RowType::set, "gone"),
                               cell("library", "library", "memory", "yes", t, 6),
                               cell("library", "library", "memoryPausedUntil", 70, t, 7),
                           },
                           now_s));
    const MemorySettings read = ok(memory_settings_from_rows(s.store, view_with_me("ME", "Ann")));
    EXPECT_EQ(read, (MemorySettings{.paused_until = 70.0, .your_name = "Ann", .words = {"0", "a", "b", "z"}}));
    // The name comes from the view and not from these rows, so an empty view gives an empty name.
    EXPECT_EQ(ok(memory_settings_from_rows(s.store, {})).your_name, "");
}

TEST(SyncMemorySettings, SettingsRecordedReadBackUnchanged) {
    ScratchStore s;
    // memory is false rather than unset, so the trip has to keep those two apart.
    const MemorySettings settings{
        .paused_until = 1700000000.5, .your_name = "Zoë", .words = {"kubectl", "Vobi"}, .memory = false};
    PeopleLibraryView view = ok(load_people_library_view(s.store));
    // The stored settings are read first because the cells are worked out as the difference from
    // them.
    MemorySettings stored = ok(memory_settings_from_rows(s.store, view));
    ok(sync_apply_local(s.store, memory_settings_to_cells(settings, stored, view, "FRESH", now_s), now_s));
    // The earlier view does not know the person just created, and with it the name would be read
    // as empty.
    view = ok(load_people_library_view(s.store));
    EXPECT_EQ(view.me, "FRESH");
    stored = ok(memory_settings_from_rows(s.store, view));
    EXPECT_EQ(stored, settings);
    // A different fresh id makes no difference once the view has a user.
    EXPECT_EQ(memory_settings_to_cells(settings, stored, view, "OTHER", now_s + 1), std::vector<LocalChange>{});
}

TEST(SyncMemorySettings, SettingsFileReadAndRewritten) {
    testkit::TempDir dir;
    const auto file = dir.path() / "settings.json";
    // Missing: the defaults.
    EXPECT_EQ(load_memory_settings(dir.path()), MemorySettings{});

    testkit::write_file(file, R"({"muted":true,"yourName":"Ann","memory":true,"words":["a"],"memoryPausedUntil":9})");
    const MemorySettings read = load_memory_settings(dir.path()).value();
    EXPECT_EQ(read, (MemorySettings{.paused_until = 9.0, .your_name = "Ann", .words = {"a"}, .memory = true}));

    // The same values leave the file alone, its time included.
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // Moved an hour back, so that a rewrite shows in the file's time even where the clock is
    // coarse.
    std::filesystem::last_write_time(file, old_time);
    const std::string before = testkit::read_file(file);
    EXPECT_EQ(apply_memory_settings(dir.path(), read), false);
    EXPECT_EQ(testkit::read_file(file), before);
    EXPECT_EQ(std::filesystem::last_write_time(file), old_time);

    // Others replace the four and keep the rest.
    const MemorySettings other{.your_name = "Bo", .words = {"x", "y"}};
    EXPECT_EQ(apply_memory_settings(dir.path(), other), true);
    const Prefs prefs = load_prefs_without_key(dir.path());
    EXPECT_TRUE(prefs.muted);
    // The new settings have no pause and no memory choice, so both must have gone from the file as
    // well.
    EXPECT_EQ(load_memory_settings(dir.path()), other);

    // A file that does not read hides the user's choices: nothing is taken
    // from it and nothing is written over it.
    testkit::write_file(file, R"({"yourName":)");
    // Differs from a missing file, which gives the defaults: here the result is empty, so a caller
    // can tell unknown choices from none.
    EXPECT_EQ(load_memory_settings(dir.path()), std::nullopt);
    EXPECT_EQ(apply_memory_settings(dir.path(), other), false);
    EXPECT_EQ(testkit::read_file(file), R"({"yourName":)");
}

TEST(SyncMemorySettings, ForgottenNamesAsCells) {
    // The view already holds (s1, h1) and (s3, h3).
    PeopleLibraryView view;
    // The second entry is stored under a key that is not its salt and hash, which shows that a
    // removal has to use the key of the row and not one built anew.
    view.forgotten_names = {{.salt = "s1", .hash = "h1", .order = 1, .key = "s1:h1"},
                            {.salt = "s3", .hash = "h3", .order = 2, .key = "old-key"}};
    // A bare name is a hash under the record's own salt, while "s2:h9" brings its own.
    const Forgotten record{.salt = "s1", .names = {"h0", "h1", "s2:h9"}};
    EXPECT_EQ(cells_of(forgotten_to_cells(record, view, false, now_s)),
              (std::vector<std::string>{
                  R"(library:library/forgotten/s1:h0={"hash":"h0","order":1000000.0,"salt":"s1"})",
                  // h1 is known but still counts as position 1.
                  R"(library:library/forgotten/s2:h9={"hash":"h9","order":1000002.0,"salt":"s2"})",
                  "library:library/forgotten/old-key=null",
              }));
    // With the flag set, the order is the position alone, without the time, so the third name gets
    // 2.0 instead of 1000002.0.
    const auto zero = forgotten_to_cells(record, {}, true, now_s);
    ASSERT_EQ(zero.size(), 3u);
    EXPECT_EQ(zero[2].value.at("order"), 2.0);

    // forgotten.json removed: the memory was reset.
    EXPECT_EQ(cells_of(forgotten_to_cells(std::nullopt, view, false, now_s)),
              std::vector<std::string>{"library:library/memory_reset/=1000.0"});
    // With nothing forgotten in the view, a missing record is no reset.
    EXPECT_EQ(forgotten_to_cells(std::nullopt, {}, false, now_s), std::vector<LocalChange>{});

    // The file written from the view records nothing.
    const Forgotten written = forgotten_from_view(view, "s1");
    EXPECT_EQ(written, (Forgotten{.salt = "s1", .names = {"h1", "s3:h3"}}));
    // s3:h3 is recognised although its row has the key old-key, so known names are matched by salt
    // and hash.
    EXPECT_EQ(forgotten_to_cells(written, view, false, now_s), std::vector<LocalChange>{});
}

}  // namespace
