/*
 * Checks the rules a manifest must meet, the status check of a built view, the comparison of a
 * spec with a stored revision and the building of download URLs. Specs and records are built in
 * memory, and only the view test touches the disk. Refusals are mostly compared by their full
 * message, so a change of wording in the checks has to be repeated here.
 */
#include <tarnwick-core/checks.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>

using namespace tarnwick;

namespace {

// Slug and revision are valid, so the file list alone decides the outcome.
ModelSpec spec_with(std::vector<ModelFileSpec> files) {
    ModelSpec s;
    s.slug = "model";
    s.revision = "r1";
    s.files = std::move(files);
    return s;
}

// Success and other error kinds give a marker text, so a wrong outcome fails the comparison
// readably and as<Invalid>() is reached only for an Invalid error.
std::string invalid_message(const StoreResult<void>& r) {
    if (r || r.error().kind() != StoreErrorKind::Invalid) return "<not invalid>";
    return r.error().as<store_error::Invalid>().message;
}

// Well formed, but not the hash of the files used here; the checks under test never compare it
// with file content.
const std::string digest(64, 'a');

}  // namespace

TEST(Checks, ManifestRefusals) {
    struct Case {
        std::vector<ModelFileSpec> files;
        std::string message;
    };
    // A duplicate is found regardless of case and reported under the later spelling. Two sizes of
    // 2^62 add up to 2^63, one more than a signed 64-bit integer holds. Shard numbers run from 1
    // to the total, so 0 of 2 and 3 of 2 are both refused, as is a second shard that names another
    // total.
    const std::vector<Case> cases = {
        {{}, "manifest must list at least one file"},
        {{{"a.gguf"}, {"A.GGUF"}}, "duplicate file path 'A.GGUF'"},
        {{{"/a"}}, "unsafe relative path '/a'"},
        {{{"a\\b"}}, "unsafe relative path 'a\\b'"},
        {{{"  "}}, "unsafe relative path '  '"},
        {{{"a/../b"}}, "unsafe relative path 'a/../b'"},
        {{{"a", std::string(63, 'a')}}, "invalid sha256 '" + std::string(63, 'a') + "' for a"},
        {{{"a", std::string(63, 'a') + "g"}}, "invalid sha256 '" + std::string(63, 'a') + "g' for a"},
        {{{"a", std::nullopt, std::nullopt, 1ull << 62}, {"b", std::nullopt, std::nullopt, 1ull << 62}},
         "file sizes exceed store capacity"},
        {{{"m-00001-of-00002.gguf"}}, "incomplete m*.gguf (1 of 2 parts), resolve the full model again"},
        {{{"m-00001-of-00002.gguf"}, {"m-00002-of-00003.gguf"}}, "inconsistent shard 'm-00002-of-00003.gguf'"},
        {{{"m-00000-of-00002.gguf"}}, "inconsistent shard 'm-00000-of-00002.gguf'"},
        {{{"m-00003-of-00002.gguf"}}, "inconsistent shard 'm-00003-of-00002.gguf'"},
        {{{"m-00001-of-00002.gguf"}, {"x/../m-00001-of-00002.gguf"}},
         "unsafe relative path 'x/../m-00001-of-00002.gguf'"},
    };
    for (const auto& c : cases) EXPECT_EQ(invalid_message(check_manifest(spec_with(c.files))), c.message);

    // Upper-case hex digits are accepted.
    EXPECT_TRUE(check_manifest(spec_with({{"a", std::string(64, 'A')}})));
    // 2^62 + (2^62 - 1) = 2^63 - 1, the largest total that still fits.
    EXPECT_TRUE(check_manifest(spec_with(
        {{"a", std::nullopt, std::nullopt, 1ull << 62}, {"b", std::nullopt, std::nullopt, (1ull << 62) - 1}})));
    EXPECT_TRUE(check_manifest(spec_with({{"m-00001-of-00002.gguf"}, {"m-00002-of-00002.gguf"}})));
    ModelSpec bad = spec_with({{"a"}});
    bad.slug = "..";
    EXPECT_EQ(invalid_message(check_manifest(bad)), "invalid slug '..'");
    // Non-ASCII paths differing only in case are duplicates too.
    EXPECT_EQ(invalid_message(check_manifest(spec_with({{"Äb"}, {"äb"}}))), "duplicate file path 'äb'");
}

TEST(Checks, ViewCheckReadsOnlyStatusAndRefusesLinks) {
    testkit::TempDir dir;
    ModelRecord rec;
    rec.uid = "m@r";
    rec.view = dir / "view";
    rec.files = {{"a.bin", digest, 3, ""}, {"b.bin", digest, 2, ""}};
    // Nothing has been created at rec.view yet.
    auto r = check_model_view(rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Missing);

    std::filesystem::create_directories(rec.view);
    testkit::write_file(rec.view / "a.bin", "abc");
    testkit::write_file(dir / "outside", "xy");
    // The target has exactly the 2 bytes expected of b.bin, so only the refusal of links can make
    // this fail.
    std::filesystem::create_symlink(dir / "outside", rec.view / "b.bin");
    r = check_model_view(rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().as<store_error::Missing>().path, (rec.view / "b.bin").string());

    std::filesystem::remove(rec.view / "b.bin");
    testkit::write_file(rec.view / "b.bin", "x");
    r = check_model_view(rec);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), StoreErrorKind::SizeMismatch);
    EXPECT_EQ(r.error().as<store_error::SizeMismatch>().actual, 1u);
    EXPECT_EQ(r.error().as<store_error::SizeMismatch>().expected, 2u);

    testkit::write_file(rec.view / "b.bin", "xy");
    // Sizes match while the content does not hash to `digest`: the check looks at file status and
    // not at content.
    EXPECT_TRUE(check_model_view(rec));
    // A record without files is refused even though the view folder exists.
    rec.files.clear();
    EXPECT_FALSE(check_model_view(rec));
}

TEST(Checks, SameRevision) {
    ModelRecord rec;
    rec.uid = "m@r1";
    rec.slug = "model";
    rec.pinned_rev = "r1";
    rec.view = "/store/views/model/r1";
    rec.files = {{"a", digest, 3, ""}, {"b", digest, 4, ""}};

    // Three outcomes are told apart: true for the same file set, false for a spec that adds files,
    // and an error for one that contradicts the record.
    auto superset = check_same_revision(rec, spec_with({{"a"}, {"b"}, {"c"}}));
    ASSERT_TRUE(superset);
    EXPECT_FALSE(*superset);
    // The hash matches despite its case, and "b", given without hash or size, has nothing to
    // contradict.
    auto same = check_same_revision(rec, spec_with({{"a", std::string(64, 'A'), std::nullopt, 3}, {"b"}}));
    ASSERT_TRUE(same);
    EXPECT_TRUE(*same);

    auto fewer = check_same_revision(rec, spec_with({{"a"}}));
    ASSERT_FALSE(fewer);
    EXPECT_EQ(fewer.error().as<store_error::Invalid>().message,
              "revision 'm@r1' already includes 'b', use a new revision for another file set");
    // Size 5 against the recorded 3. The error names the file by its path in the view.
    auto sizes = check_same_revision(rec, spec_with({{"a", std::nullopt, std::nullopt, 5}, {"b"}}));
    ASSERT_FALSE(sizes);
    EXPECT_EQ(sizes.error().kind(), StoreErrorKind::SizeMismatch);
    EXPECT_EQ(sizes.error().as<store_error::SizeMismatch>().path, "/store/views/model/r1/a");
    auto hashes = check_same_revision(rec, spec_with({{"a", std::string(64, 'b')}, {"b"}}));
    ASSERT_FALSE(hashes);
    EXPECT_EQ(hashes.error().kind(), StoreErrorKind::HashMismatch);
    auto other = spec_with({{"a"}, {"b"}});
    other.revision = "r2";
    EXPECT_EQ(check_same_revision(rec, other).error().as<store_error::Invalid>().message,
              "view identity changed for 'm@r1'");
}

TEST(Checks, DownloadUrlsInOrderWithoutDuplicates) {
    // The first path's leading slash must not double the one after the base; the second file
    // brings its own URL, padded with spaces to be trimmed.
    ModelSpec s = spec_with({{"/dir/file.bin"}, {"own.bin", std::nullopt, std::string("  https://cdn.example/x  ")}});
    // Once trailing slashes are cut, the first mirror equals the primary URL and is dropped, and
    // the blank one is skipped: four entries leave two URLs.
    s.url = "https://primary.example/base//";
    s.mirrors = {"https://primary.example/base/", "   ", "https://mirror.example/m/"};
    EXPECT_EQ(file_download_urls(s, s.files[0]), (std::vector<std::string>{"https://primary.example/base/dir/file.bin",
                                                                           "https://mirror.example/m/dir/file.bin"}));
    EXPECT_EQ(file_primary_url(s, s.files[1]), "https://cdn.example/x");
    // Without a primary URL the first mirror is no longer a duplicate, so two URLs remain, though
    // file_primary_url has none to give.
    s.url.reset();
    EXPECT_EQ(file_primary_url(s, s.files[0]), std::nullopt);
    EXPECT_EQ(file_download_urls(s, s.files[0]).size(), 2u);
}
