// Meetings generated at random, recorded as cells into a real store, written
// back as files from the rows and recorded again: the second recording of
// the unchanged files, and the recording of the files the rows gave back,
// must both find nothing to write.

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_meeting_cells.hpp"
#include "vobi-core/sync/sync_meeting_files.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_take.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

// The standard fixes the numbers std::mt19937 gives for a seed but not how
// uniform_int_distribution maps them, so a failing meeting repeats with the same standard library
// and may differ under another.
constexpr unsigned seed = 20240501;
constexpr int meetings = 300;
// Seconds. The second and third recordings pass now_s + 1 and now_s + 2, so finding nothing to
// write cannot come from the clock standing still.
constexpr double now_s = 1700000000.0;

// Each draw advances the one engine, so the order of calls is part of the data: a draw added or
// taken out anywhere changes the meetings that come after it under the same seed.
class Generator {
public:
    explicit Generator(unsigned s) : rng_(s) {}

    // Both ends of the distribution are included, so the result lies in 0 to n - 1. n must be at
    // least 1, as the range would otherwise be upside down.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }
    // The list must not be empty, because below(0) has no valid range. The result refers into the
    // list, so the list has to outlive its use; the callers pass static ones.
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
    }

    // Joins zero to three pieces. The empty string can come from drawing no piece or from drawing
    // the empty piece, while quotes, backslashes, control characters and multi-byte letters make
    // the JSON writer escape or pass through what it is given.
    std::string text() {
        static const std::vector<std::string> pieces{"Ann", " ",  "Lee",  "é",   "日本", "\"",      "\\", "/",
                                                     "\n",  "\t", "\x01", "a/b", "",     "Speaker", "0",  "-"};
        std::string out;
        for (int k = below(4); k > 0; --k) out += pick(pieces);
        return out;
    }

    // Covers the number forms that a trip through text can change: signed and unsigned integers,
    // whole and fractional floats, very small and very large ones.
    json number() {
        switch (below(8)) {
            case 0:
                return below(1000);
            case 1:
                return -1 - below(1000);
            case 2:
                // 16 / 8.0 gives 2.0, which a writer may turn into the integer 2, and 17 / 8.0
                // gives 2.125, which has to stay a float.
                return static_cast<double>(below(100)) / 8.0;  // whole floats among them
            case 3:
                // The top three unsigned 64-bit values. They fit neither a signed 64-bit integer
                // nor, exactly, a double.
                return std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(below(3));
            case 4:
                return 1e-7 * below(50);
            case 5:
                // Doubles near 1e20 lie 16384 apart, so steps of 1e5 still give three different
                // values.
                return 1e20 + below(3) * 1e5;
            case 6:
                // Compares equal to 0.0 but has its own text, so a lost sign shows only where the
                // text is compared.
                return -0.0;
            default:
                return 1700000000.5 + below(100);
        }
    }

    // Below depth 2 only kinds 0 to 4 can be drawn, so lists and objects appear at depths 0, 1 and
    // 2 and the recursion ends at depth 3 with plain values. Numbers hold two of the kinds and so
    // come up twice as often as the others.
    json value(int depth = 0) {
        const int kind = below(depth > 2 ? 5 : 7);
        switch (kind) {
            case 0:
                return nullptr;
            case 1:
                return chance(50);
            case 2:
            case 3:
                return number();
            case 4:
                return text();
            case 5: {
                json out = json::array();
                for (int k = below(4); k > 0; --k) out.push_back(value(depth + 1));
                return out;
            }
            default: {
                json out = json::object();
                // The right side of an assignment is evaluated first, so the value is drawn before
                // its key. A key drawn twice keeps the later value, which leaves the object
                // smaller than the count drawn, and the key may be empty.
                for (int k = below(4); k > 0; --k) out[text()] = value(depth + 1);
                return out;
            }
        }
    }

    json notes() {
        json out = {
            {"title", text()}, {"summary", json::array()}, {"decisions", json::array()}, {"actions", json::array()}};
        for (int k = below(3); k > 0; --k) out["summary"].push_back(text());
        for (int k = below(3); k > 0; --k) out["decisions"].push_back(text());
        for (int k = below(4); k > 0; --k) {
            json action = {{"owner", text()}, {"task", text()}};
            // The optional parts are left out rather than set to null, so a step without a done
            // mark differs from one whose mark is false.
            if (chance(50)) action["done"] = chance(50);
            if (chance(50)) action["at"] = number();
            if (chance(30)) action["deadline"] = text();
            out["actions"].push_back(std::move(action));
        }
        // Starting at depth 1 allows one level of nesting less than a value drawn directly for a
        // meeting.
        if (chance(30)) out["names"] = value(1);
        if (chance(30)) out["sections"] = json::array({json{{"heading", text()}, {"at", number()}}});
        if (chance(10)) out["summary"].push_back(5);  // notes that do not read
        return out;
    }

    json meeting(const std::string& id) {
        // take, voice_prints and notes/pin are also fields of the rows, so the trip covers a key
        // in the file that shares its name with a row field.
        static const std::vector<std::string> keys{
            "title", "event",   "endedAt", "scratchpad", "imported", "timings", "invitees",     "emails",
            "you",   "failure", "leftOut", "x-custom",   "deleted",  "take",    "voice_prints", "notes/pin"};
        static const std::vector<std::string> people{"p0", "p1", "p2", "p-unknown"};
        static const std::vector<std::string> models{"fast", "precise", "balanced", ""};
        json m = {{"id", id}, {"app", "Zoom"}, {"status", "ready"}};
        // A meeting without this key gives no files back, which the test below asserts, so about
        // one meeting in twenty stops at the second recording.
        if (chance(95)) m["startedAt"] = "2024-05-01T09:30:00Z";
        // A key picked twice keeps the later value, so fewer keys may be set than were drawn.
        for (int k = below(5); k > 0; --k) m[pick(keys)] = value();
        if (chance(60)) m["model"] = chance(90) ? json(pick(models)) : json(7);
        // Either the hex text of a device other than the test's own, which is device(1), or text
        // that need not be hex at all.
        if (chance(30)) m["recordedBy"] = chance(50) ? encode_hex(device(9)) : text();
        // Turns can be missing, null or an empty list, three states that the files must keep
        // apart.
        if (chance(70)) {
            json turns = json::array();
            for (int k = below(4); k > 0; --k)
                turns.push_back({{"speaker", "Me"}, {"start", number()}, {"end", number()}, {"text", text()}});
            m["turns"] = chance(10) ? json(nullptr) : turns;
        }
        if (chance(75)) {
            json voices = json::array();
            // The count is drawn once and k runs upwards, so that the labels are distinct: three
            // voices are Me, Speaker 1 and Speaker 2.
            const int n = below(4);
            for (int k = 0; k < n; ++k) {
                json voice = {{"label", k == 0 ? std::string("Me") : "Speaker " + std::to_string(k)}};
                if (chance(60)) voice["name"] = chance(90) ? json(text()) : value();
                if (chance(50)) voice["person"] = chance(90) ? json(pick(people)) : json(3);
                for (const char* f : {"suggestion", "why", "link"}) {
                    if (chance(30)) voice[f] = chance(80) ? json(text()) : json(nullptr);
                }
                voices.push_back(std::move(voice));
            }
            // Entries that are no object or have no label, and below a voices value that is no
            // list, check that malformed parts settle after one recording too.
            if (chance(10)) voices.push_back("not a voice");
            if (chance(10)) voices.push_back(json{{"name", "no label"}});
            m["voices"] = chance(5) ? json("not a list") : voices;
        }
        if (chance(60)) m["notes"] = chance(10) ? json(nullptr) : notes();
        // As meeting.json holds it: read back from the meeting layout.
        return vobi::json::parse_json_value(vobi::json::sorted_pretty_text(m)).value();
    }

private:
    std::mt19937 rng_;
};

// The row holds only the name of the blob, and the text is fetched from the store under that name.
// The first row of the field decides; without such a row, or when its value is not a string, there
// is no text.
std::optional<std::string> blob(SyncStore& store, std::span<const Row> rows, std::string_view field) {
    for (const Row& r : rows) {
        if (r.id.field != field) continue;
        if (!r.value.is_string()) return std::nullopt;
        return ok(sync_blob_get(store, r.value.get_ref<const std::string&>()));
    }
    return std::nullopt;
}

// One line for each change, so an empty string means that nothing was to be written and a failure
// shows exactly which cells were.
std::string dump(const std::vector<LocalChange>& cells) {
    std::string out;
    for (const LocalChange& c : cells) out += c.id.field + "/" + c.id.key + " = " + compact_json_text(c.value) + "\n";
    return out;
}

TEST(SyncMeetingRoundTrip, FilesFromTheRowsRecordNothing) {
    ScratchStore s;
    const std::string own = encode_hex(device(1));
    // p1 was merged into p0; p2 has no name cell; p-unknown is not in the library.
    ok(sync_apply_local(s.store,
                        std::vector{change("person", "p0", "name", "Ann Lee"), change("person", "p1", "name", "Annie"),
                                    change("person", "p2", "since", 5),
                                    change("library", "library", "same_as", true, RowType::set, "p0+p1")},
                        now_s));
    const PeopleLibraryView view = ok(load_people_library_view(s.store));
    // Confirms that the merge took effect; if it had not, voices naming p1 would no longer cover a
    // merged person.
    ASSERT_EQ(people_canonical_id(view, "p1"), "p0");

    Generator gen(seed);
    int rebuilt = 0;
    for (int k = 0; k < meetings; ++k) {
        // All meetings share one store, so each needs an id of its own to keep its rows apart.
        const std::string id = "1-" + std::to_string(k);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", meeting " + id);
        const json meeting = gen.meeting(id);
        std::optional<std::string> context;
        // Half of the contexts are JSON and half plain text that may be empty or not parse.
        if (gen.chance(40)) context = gen.chance(50) ? vobi::json::sorted_pretty_text(gen.value()) : gen.text();
        std::optional<std::string> voices;
        // 0.5 and -1.25 are exact in binary, so printing them loses nothing.
        if (gen.chance(40)) voices = compact_json_text(json{{"Me", json::array({0.5, -1.25})}});

        // Recorded once.
        const MeetingCells first = meeting_to_cells(id, meeting, context, {}, now_s, view, own);
        std::vector<LocalChange> cells = first.cells;
        std::vector<std::string> blobs;
        if (first.take) blobs.push_back(*first.take);
        if (auto prints = voice_prints_cell(id, {}, voices)) {
            cells.push_back(prints->cell);
            if (prints->blob) blobs.push_back(*prints->blob);
        }
        // The blobs go in with the cells whose values name them.
        ok(sync_apply_local(s.store, cells, now_s, blobs));
        // Read once after the first recording and used for both comparisons below, since neither
        // of them is expected to add a row.
        const std::vector<Row> rows = ok(sync_rows_of_object(s.store, "meeting", id));

        // The unchanged files again.
        const MeetingCells again = meeting_to_cells(id, meeting, context, rows, now_s + 1, view, own);
        EXPECT_EQ(dump(again.cells), "") << meeting.dump();
        EXPECT_FALSE(again.take);
        EXPECT_FALSE(voice_prints_cell(id, rows, voices));

        // The files the rows give back, through meeting.json's text.
        std::optional<Take> take;
        if (auto text = blob(s.store, rows, "take")) {
            auto parsed = parse_take_json(*text);
            ASSERT_TRUE(parsed) << parsed.error().message;
            take = std::move(*parsed);
        }
        const std::optional<std::string> stored_voices = blob(s.store, rows, "voice_prints");
        // The voices text has to come back byte for byte, and a missing one as missing.
        EXPECT_EQ(stored_voices, voices);
        const auto files = meeting_files_from_rows(id, rows, take, stored_voices, view);
        ASSERT_EQ(files.has_value(), meeting.contains("startedAt")) << meeting.dump();
        if (!files) continue;
        ++rebuilt;
        // The context travels inside the take, so a meeting without a take gives none back.
        EXPECT_EQ(files->context, take ? take->context : std::nullopt);
        // Written out and parsed again, so the third recording sees what a reader of the file
        // would see.
        const json written = vobi::json::parse_json_value(meeting_text_from_value(files->meeting, false)).value();
        const MeetingCells back = meeting_to_cells(id, written, files->context, rows, now_s + 2, view, own);
        EXPECT_EQ(dump(back.cells), "") << "recorded: " << meeting.dump() << "\nwritten: " << written.dump();
        EXPECT_FALSE(voice_prints_cell(id, rows, files->voices));
    }
    // 300 * 9 / 10 is 270, so at least 271 meetings must get this far. Without this check the test
    // would pass even if nearly every meeting had been skipped.
    EXPECT_GT(rebuilt, meetings * 9 / 10);
}

}  // namespace
