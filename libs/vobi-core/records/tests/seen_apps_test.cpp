/*
 * Checks two records kept in the support folder: the list of call apps seen so far, which
 * add_seen_call_app appends to settings.json, and the notes-download.json file that
 * save_notes_download_state writes and removes. Each test works in a temporary folder of its own
 * and compares exact values or file text.
 */
#include "vobi-core/records/notes_download.hpp"
#include "vobi-core/records/seen_apps.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace {

using namespace vobi;
namespace fs = std::filesystem;

// Lookup succeeds with no value, which is a different answer from an error: the settings calls see
// a reachable store that holds no key, without touching the desktop's own.
class NoSecrets final : public SecretStore {
public:
    std::expected<std::optional<std::string>, Error> lookup() override { return std::optional<std::string>{}; }
    std::expected<void, Error> store(std::string_view) override { return {}; }
    std::expected<void, Error> clear() override { return {}; }
};

TEST(SeenApps, AppendsOnceByExactId) {
    testkit::TempDir dir;
    NoSecrets secrets;
    const fs::path support = dir / "Vobi";
    EXPECT_EQ(add_seen_call_app(support, {"Zoom", "us.zoom.Zoom", "/usr/bin/zoom"}, secrets), true);
    EXPECT_EQ(add_seen_call_app(support, {"Teams", "com.microsoft.Teams"}, secrets), true);
    const std::string before = testkit::read_file(support / "settings.json");
    // A known id under a new name returns false and leaves the file byte for byte as it was, so
    // the first name stays.
    EXPECT_EQ(add_seen_call_app(support, {"Zoom Meetings", "us.zoom.Zoom"}, secrets), false);
    EXPECT_EQ(testkit::read_file(support / "settings.json"), before);
    // Ids are compared with case, so this one counts as a third app.
    EXPECT_EQ(add_seen_call_app(support, {"zoom", "US.ZOOM.ZOOM"}, secrets), true);
    EXPECT_EQ(
        load_prefs(support, secrets).call_apps,
        (std::vector<SeenApp>{{"us.zoom.Zoom", "Zoom"}, {"com.microsoft.Teams", "Teams"}, {"US.ZOOM.ZOOM", "zoom"}}));
}

TEST(NotesDownload, TextAndFile) {
    // The share is clamped to 0..1: 1.5 is written as 1.0 and -0.25 as 0.0. NaN has no JSON form
    // and becomes null.
    EXPECT_EQ(notes_download_text(NotesTier::balanced, DownloadState::getting, 1.5, 1714555800.0),
              R"({"model":"balanced","state":"getting","share":1.0,"at":1714555800.0})");
    EXPECT_EQ(notes_download_text(NotesTier::fast, DownloadState::getting, -0.25, 1.5),
              R"({"model":"fast","state":"getting","share":0.0,"at":1.5})");
    // Outside the getting state the share passed in is ignored: 0.5 here and 0.7 below are both
    // written as 0.0.
    EXPECT_EQ(notes_download_text(NotesTier::precise, DownloadState::no_room, 0.5, 2),
              R"({"model":"precise","state":"noRoom","share":0.0,"at":2.0})");
    EXPECT_EQ(notes_download_text(NotesTier::fast, DownloadState::getting, std::numeric_limits<double>::quiet_NaN(), 2),
              R"({"model":"fast","state":"getting","share":null,"at":2.0})");

    testkit::TempDir dir;
    const fs::path support = dir / "new" / "Vobi";
    // No state means no file, and asking for that succeeds even while the folder itself does not
    // exist yet.
    ASSERT_TRUE(save_notes_download_state(support, NotesTier::fast, std::nullopt, 0, 0));
    ASSERT_TRUE(save_notes_download_state(support, NotesTier::fast, DownloadState::failed, 0.7, 3.25));
    EXPECT_EQ(testkit::read_file(support / "notes-download.json"),
              R"({"model":"fast","state":"failed","share":0.0,"at":3.25})");
    ASSERT_TRUE(save_notes_download_state(support, NotesTier::fast, std::nullopt, 0, 0));
    EXPECT_FALSE(fs::exists(support / "notes-download.json"));
    // The folder is left empty, so the earlier write has no temporary file lying around either.
    EXPECT_TRUE(fs::is_empty(support));
}

}  // namespace
