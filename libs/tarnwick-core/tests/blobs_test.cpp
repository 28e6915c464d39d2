/*
 * Exercises hashing, blob storage, view building and make_tree_writable on real files in temporary
 * folders. Inode numbers tell a hard link from a copy, and mode bits show which permissions a call
 * changed or left alone. The view test fills the blob store first, since a view can only be built
 * from blobs already there.
 */
#include "store_fixture.hpp"

#include <tarnwick-core/blobs.hpp>
#include <tarnwick-core/locks.hpp>

#include <sys/stat.h>

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// lstat reports on a link itself and not its target; the mask drops the file type bits, leaving
// values such as 0644.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Within one file system, equal inode numbers mean that two paths are the same file.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_ino;
}

}  // namespace

TEST(Blobs, HashAndPaths) {
    testkit::TempDir dir;
    testkit::write_file(dir / "f", "abc");
    auto h = hash_file_sha256(dir / "f");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(h->bytes, 3u);
    EXPECT_EQ(hash_file_sha256(dir / "missing").error().kind(), StoreErrorKind::Io);
    // A digest's first two characters name its shard folder; one too short for that goes under
    // "00".
    EXPECT_EQ(blob_path("/r", "a"), "/r/blobs/sha256/00/a");
    EXPECT_EQ(blob_path("/r", "abcd"), "/r/blobs/sha256/ab/abcd");
}

TEST(Blobs, PutMovedAndLinkedBlobs) {
    testkit::TempDir dir;
    const auto root = dir / "root";
    const std::string digest = sha256_hex("content");
    testkit::write_file(dir / "mine", "content");
    ::chmod((dir / "mine").c_str(), 0644);
    auto linked = put_blob(root, dir / "mine", digest, 7, BlobSource::keep);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(*linked, blob_path(root, digest));
    EXPECT_EQ(inode_of(*linked), inode_of(dir / "mine"));  // hard link: the user's file is untouched
    // A hard link shares its mode with the source, so making the blob read-only would have changed
    // the user's file as well.
    EXPECT_EQ(mode_of(dir / "mine"), 0644u);

    testkit::write_file(dir / "again", "content");
    ASSERT_TRUE(put_blob(root, dir / "again", digest, 7, BlobSource::move));
    EXPECT_FALSE(fs::exists(dir / "again"));  // already there: the moved source goes away

    // A damaged blob (same size, other content) is replaced by a read-only one.
    const std::string other = sha256_hex("CONTENT");
    fs::create_directories(blob_path(root, other).parent_path());
    // Seven bytes, like "CONTENT": the size matches, so only reading the content can reveal the
    // damage.
    testkit::write_file(blob_path(root, other), "xxxxxxx");
    testkit::write_file(dir / "work", "CONTENT");
    auto moved = put_blob(root, dir / "work", other, 7, BlobSource::move);
    ASSERT_TRUE(moved);
    EXPECT_EQ(testkit::read_file(*moved), "CONTENT");
    EXPECT_EQ(mode_of(*moved) & 0222, 0u);
    EXPECT_FALSE(fs::exists(dir / "work"));
    // The temporary name used while storing must not stay beside the blob.
    for (const auto& e : fs::directory_iterator(moved->parent_path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
    }
}

TEST(Blobs, ViewsSwapWholeAndSurviveMissingBlobs) {
    testkit::TempDir dir;
    const auto root = dir / "root";
    // Moving the source away lets each call reuse the same "src" path.
    auto put = [&](const std::string& body) {
        testkit::write_file(dir / "src", body);
        return put_blob(root, dir / "src", sha256_hex(body), body.size(), BlobSource::move).value();
    };
    put("one");
    put("two");
    const std::vector<ModelFileRecord> first{{"a.bin", sha256_hex("one"), 3, ""},
                                             {"sub/b.bin", sha256_hex("two"), 3, ""}};
    auto view = build_view(root, "org/model", "r1", first);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(*view, root / "views" / "org/model" / "r1");
    EXPECT_EQ(testkit::read_file(*view / "sub/b.bin"), "two");
    // The same inode: the view links to the blob and holds no copy.
    EXPECT_EQ(inode_of(*view / "a.bin"), inode_of(blob_path(root, sha256_hex("one"))));

    // Same slug and revision with fewer files. The new tree replaces the old one whole, so "sub"
    // must vanish and not linger from the first build.
    const std::vector<ModelFileRecord> second{{"a.bin", sha256_hex("two"), 3, ""}};
    ASSERT_TRUE(build_view(root, "org/model", "r1", second));
    EXPECT_EQ(testkit::read_file(*view / "a.bin"), "two");
    EXPECT_FALSE(fs::exists(*view / "sub"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(view->parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"r1"});  // no stage or backup left

    // No blob was stored for "three", so the build has to fail before it touches the view in
    // place.
    auto missing = build_view(root, "org/model", "r1", {{"a.bin", sha256_hex("three"), 5, ""}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::Missing);
    EXPECT_EQ(testkit::read_file(*view / "a.bin"), "two");  // old view untouched
}

TEST(Blobs, MakeTreeWritableStaysInsideTheTree) {
    testkit::TempDir dir;
    fs::create_directories(dir / "tree" / "inner");
    fs::create_directories(dir / "outside");
    testkit::write_file(dir / "tree" / "inner" / "file", "x");
    ::chmod((dir / "tree" / "inner" / "file").c_str(), 0444);
    ::chmod((dir / "outside").c_str(), 0555);
    // The link is made before "tree" loses its write bit, since adding an entry needs write
    // permission on the folder. Following it would turn "outside" from 0555 into 0755.
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "link");
    ::chmod((dir / "tree" / "inner").c_str(), 0555);
    ::chmod((dir / "tree").c_str(), 0555);
    make_tree_writable(dir / "tree");
    EXPECT_EQ(mode_of(dir / "tree"), 0755u);
    EXPECT_EQ(mode_of(dir / "tree" / "inner"), 0755u);
    // Deleting a file needs write permission on its folder only, so files keep their mode.
    EXPECT_EQ(mode_of(dir / "tree" / "inner" / "file"), 0444u);
    EXPECT_EQ(mode_of(dir / "outside"), 0555u);
    ::chmod((dir / "outside").c_str(), 0755);
}
