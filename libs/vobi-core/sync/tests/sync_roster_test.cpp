/*
 * Tests how the rows of a sync store become a roster of devices and how that roster is kept in a
 * JSON file. Rows enter through put as incoming changes, device_roster_from_store picks the
 * devices to list, and device_roster_text turns a Roster into bytes. sync_export_device_roster
 * joins these steps and writes the file, which load_device_roster reads back. The tests share no
 * store or directory, so they can run in any order.
 */
#include "vobi-core/sync/sync_roster.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/hex_text.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr double now_s = 1000.0;

// The rows of one device as pairing writes them.
std::vector<Row> device_rows(const std::string& id, json name, json platform, json noise, std::uint64_t seq) {
    // The writer is device(2), not the device(1) that owns the stores filled through this helper,
    // so the rows look like those of a peer. Later changes need a higher stamp than 5 to win.
    const Stamp t{5, 0, device(2)};
    std::vector<Row> rows{cell("device", id, "name", std::move(name), t, seq),
                          cell("device", id, "noise", std::move(noise), t, seq + 1)};
    // A null platform writes no row at all, whereas a null name or noise still becomes a row
    // holding null. A device takes up to three sequence numbers, so a call with 10 uses 10 to 12
    // and callers must leave that gap.
    if (!platform.is_null()) rows.push_back(cell("device", id, "platform", std::move(platform), t, seq + 2));
    return rows;
}

// Goes through the apply path instead of raw SQL, so stamps decide which version of a cell stays.
void put(SyncStore& s, const std::vector<Row>& rows) { ok(sync_apply_incoming(s, rows, now_s)); }

// Tells whether a file was touched: replacing it with a new file changes the inode, and writing
// into it moves the modification time.
struct FileState {
    ino_t inode = 0;
    timespec mtime{};
};
// A failed stat gives inode 0 and time 0 instead of an error, so two states only mean something
// for a file known to exist.
FileState state_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_mtim};
}

// A device is listed when its id is valid, its name is a non-empty text, its noise value is not
// null and it has no tombstone. Of the eight devices put in, three pass. They go in as Phone,
// Laptop, Empty platform and come out as Empty platform, Laptop, Phone, so insertion order does
// not carry over.
TEST(SyncRoster, WhichDevicesAreListed) {
    ScratchStore s(device(1));
    const std::string a = encode_hex(device(0xa));
    const std::string b = encode_hex(device(0xb));
    const std::string c = encode_hex(device(0xc));
    const std::string d = encode_hex(device(0xd));
    const std::string e = encode_hex(device(0xe));
    const std::string f = encode_hex(device(0xf));
    std::vector<Row> rows;
    const auto add = [&](std::vector<Row> more) { rows.insert(rows.end(), more.begin(), more.end()); };
    add(device_rows(b, "Phone", nullptr, "key", 10));              // no platform: listed with ""
    add(device_rows(a, "Laptop", "linux", "not hex at all", 20));  // a key that does not decode is still listed
    add(device_rows(c, "", "linux", "key", 30));                   // empty name
    add(device_rows(d, 5, "linux", "key", 40));                    // a name that is no text
    add(device_rows(e, "Tablet", "linux", nullptr, 50));           // no noise key
    add(device_rows(f, "Old", "linux", "key", 60));                // deleted below
    add(device_rows("abc", "Bad id", "linux", "key", 70));         // an id that is no device id
    add(device_rows(encode_hex(device(0x9)), "Empty platform", "", "key", 80));
    put(s.store, rows);
    // Stamp 6 is above the 5 of the device's other rows, so the deletion is the newer change.
    put(s.store, {cell("device", f, "deleted", true, Stamp{6, 0, device(2)}, 90, RowType::tombstone)});

    const Roster roster = ok(device_roster_from_store(s.store));
    // The store's own id is reported although no device row was written for it, and it does not
    // appear among the devices.
    EXPECT_EQ(roster.me, encode_hex(device(1)));
    EXPECT_EQ(roster.devices,
              (std::vector<Device>{
                  {encode_hex(device(0x9)), "Empty platform", ""}, {a, "Laptop", "linux"}, {b, "Phone", ""}}));
}

// Pins the layout exactly: two spaces per level, an empty list kept on one line, quotes escaped,
// an empty platform still written, and no line break at the end.
TEST(SyncRoster, TheFileIsWrittenByteForByte) {
    const Roster empty{"me-id", {}};
    EXPECT_EQ(device_roster_text(empty), "{\n  \"me\": \"me-id\",\n  \"devices\": []\n}");
    const Roster two{"m", {{"a", "Lap\"top", ""}, {"b", "Phone", "ios"}}};
    EXPECT_EQ(device_roster_text(two),
              "{\n"
              "  \"me\": \"m\",\n"
              "  \"devices\": [\n"
              "    {\n"
              "      \"id\": \"a\",\n"
              "      \"name\": \"Lap\\\"top\",\n"
              "      \"platform\": \"\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"b\",\n"
              "      \"name\": \"Phone\",\n"
              "      \"platform\": \"ios\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(SyncRoster, TheFileIsRewrittenOnlyWhenItsContentChanges) {
    ScratchStore s(device(1));
    const std::string a = encode_hex(device(0xa));
    put(s.store, device_rows(a, "Laptop", "linux", "key", 1));
    const fs::path file = device_roster_path(s.dir.path());
    ASSERT_TRUE(sync_export_device_roster(s.store, s.dir.path()));
    EXPECT_EQ(testkit::read_file(file), device_roster_text(Roster{encode_hex(device(1)), {{a, "Laptop", "linux"}}}));
    const FileState first = state_of(file);

    // Equal content, whatever its spacing or extra keys: left alone.
    ASSERT_TRUE(sync_export_device_roster(s.store, s.dir.path()));
    const FileState again = state_of(file);
    EXPECT_EQ(again.inode, first.inode);
    EXPECT_EQ(again.mtime.tv_nsec, first.mtime.tv_nsec);
    // The members are also in another order than the writer's. Had the export compared bytes, it
    // would have replaced this text with its own layout, so finding it unchanged shows that the
    // decoded rosters are compared.
    const std::string spaced = R"({"extra": 1, "devices": [{"platform": "linux", "name": "Laptop", "id": ")" + a +
                               R"("}], "me": ")" + encode_hex(device(1)) + R"("})";
    testkit::write_file(file, spaced);
    ASSERT_TRUE(sync_export_device_roster(s.store, s.dir.path()));
    EXPECT_EQ(testkit::read_file(file), spaced);

    // A rename, a damaged file and a new device are written out.
    put(s.store, {cell("device", a, "name", "Work laptop", Stamp{9, 0, device(2)}, 9)});
    ASSERT_TRUE(sync_export_device_roster(s.store, s.dir.path()));
    // Stamp 9 beats the 5 of the first name, so the export sees a roster that differs from the
    // file and writes it.
    const auto renamed = load_device_roster(s.dir.path());
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->devices.at(0).name, "Work laptop");
    // This text cannot be decoded into a roster, so it cannot count as equal and the export
    // replaces it instead of failing.
    testkit::write_file(file, "{damaged");
    ASSERT_TRUE(sync_export_device_roster(s.store, s.dir.path()));
    EXPECT_TRUE(load_device_roster(s.dir.path()));
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 4)
        << "store, its -wal and -shm, and devices.json: no temporary file is left";
}

TEST(SyncRoster, StoreErrorsKeepTheirTexts) {
    ScratchStore s;
    // Raw SQL puts in a value, a lone brace, that is not valid JSON. The error must reach the
    // caller of the export with its prefix, and no file may be created from a store that could not
    // be read.
    ASSERT_TRUE(s.store.db.exec("INSERT INTO rows VALUES ('device', '" + encode_hex(device(3)) +
                                "', 'name', '', 0, '{', 1, 0, x'" + encode_hex(device(3)) + "', 1, NULL)"));
    auto exported = sync_export_device_roster(s.store, s.dir.path());
    ASSERT_FALSE(exported);
    EXPECT_TRUE(exported.error().message().starts_with("damaged store: ")) << exported.error().message();
    EXPECT_FALSE(fs::exists(device_roster_path(s.dir.path())));
}

// Both an object and a positional array form are accepted. Unknown members are skipped, but a
// missing, repeated or wrongly typed one rejects the whole file, as does anything other than white
// space after the end.
TEST(SyncRoster, ReadingTheFile) {
    const struct {
        std::string_view name;
        std::string text;
        // Holds nullopt where the reader must refuse the text; no partial roster is returned.
        std::optional<Roster> roster;
    } cases[] = {
        {"object", R"({"me":"m","devices":[{"id":"a","name":"n","platform":"p"}]})", Roster{"m", {{"a", "n", "p"}}}},
        {"arrays", R"(["m",[["a","n","p"]]])", Roster{"m", {{"a", "n", "p"}}}},
        {"other keys skipped", R"({"x":[],"me":"m","devices":[{"id":"a","name":"n","platform":"p","y":1}]})",
         Roster{"m", {{"a", "n", "p"}}}},
        {"white space after", "{\"me\":\"\",\"devices\":[]}\n  ", Roster{"", {}}},
        {"platform missing", R"({"me":"m","devices":[{"id":"a","name":"n"}]})", std::nullopt},
        {"me twice", R"({"me":"m","me":"m","devices":[]})", std::nullopt},
        {"devices missing", R"({"me":"m"})", std::nullopt},
        {"me not a text", R"({"me":1,"devices":[]})", std::nullopt},
        {"trailing text", R"({"me":"m","devices":[]} x)", std::nullopt},
        {"short array", R"(["m"])", std::nullopt},
    };
    for (const auto& c : cases) {
        testkit::TempDir dir;
        fs::create_directories(dir / "sync");
        testkit::write_file(device_roster_path(dir.path()), c.text);
        EXPECT_EQ(load_device_roster(dir.path()), c.roster) << c.name;
    }
    testkit::TempDir none;
    // A file that does not exist gives the same nullopt as one that cannot be decoded.
    EXPECT_EQ(load_device_roster(none.path()), std::nullopt);
}

}  // namespace
