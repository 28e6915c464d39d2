/*
 * Exercises installing a model from a folder into the store, and what the store refuses. Most
 * tests build a spec from a map of file names and contents, install it through a fresh fixture
 * store, and then examine the record, the view folder or the error kind. Later steps often depend
 * on what earlier ones left in that store, so their order matters. Two tests go around the normal
 * path, by committing records directly and by editing the registry with SQL.
 */
#include "store_fixture.hpp"
#include <kit-text/text.hpp>

#include <tarnwick-core/install.hpp>
#include <tarnwick-core/locks.hpp>
#include <tarnwick-core/records.hpp>

#include <fmt/format.h>

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {
// A std::map iterates by key, so config.json comes before model.gguf; the checks on rec->files[0]
// and [1] rely on that order.
const std::map<std::string, std::string> files{{"model.gguf", "gguf weights"}, {"config.json", "{}"}};
}

TEST(Install, FromFolderThenEnsureAndVerify) {
    fixture::Store s;
    auto spec = fixture::spec_of("m", "r1", files);
    for (auto& f : spec.files) {
        // Upper-case digests must still match the content. The cast to unsigned char is needed
        // because toupper is undefined for negative char values.
        for (char& c : *f.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto rec = s.install(spec, files);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->files.size(), 2u);
    EXPECT_EQ(rec->files[1].sha256, sha256_hex("gguf weights"));  // stored lower-case
    EXPECT_TRUE(rec->files[0].source_url.starts_with("file://"));
    EXPECT_EQ(testkit::read_file(rec->view / "model.gguf"), "gguf weights");

    auto ensured = ensure_installed(s.reg, spec, {.app_id = "org.x", .verify = true});
    // The first test rules out an error and the second reads the answer, since "not installed" is
    // a normal false and not an error.
    ASSERT_TRUE(ensured && *ensured);

    // Content changed in place with the same size: only a verify sees it.
    const auto blob = blob_path(s.root, sha256_hex("gguf weights"));
    ::chmod(blob.c_str(), 0644);
    testkit::write_file(rec->view / "model.gguf", "GGUF WEIGHTS");
    EXPECT_TRUE(ensure_installed(s.reg, spec, {.app_id = "org.x"}).value());
    auto verified = ensure_installed(s.reg, spec, {.app_id = "org.x", .verify = true});
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), StoreErrorKind::HashMismatch);

    // A damaged view answers not installed; the next commit rebuilds it.
    fs::remove(rec->view / "config.json");
    EXPECT_FALSE(ensure_installed(s.reg, spec, {.app_id = "a"}).value());
    ASSERT_TRUE(s.install(spec, {{"model.gguf", "gguf weights"}, {"config.json", "{}"}}));
    // By now the weights were altered and config.json was deleted. A verify can pass only if the
    // second install put both right.
    EXPECT_TRUE(ensure_installed(s.reg, spec, {.app_id = "a", .verify = true}).value());
}

TEST(Install, RefusesBadFolders) {
    fixture::Store s;
    auto spec = fixture::spec_of("m", "r1", files);
    auto missing = s.install(spec, {{"model.gguf", "gguf weights"}});
    ASSERT_FALSE(missing);
    ASSERT_EQ(missing.error().kind(), StoreErrorKind::Missing);
    EXPECT_TRUE(missing.error().as<store_error::Missing>().path.ends_with("/config.json"));
    // "gguf weightz" has the expected 12 bytes, so the digest has to catch it. The next text has
    // 13 and already fails on size.
    auto wrong = s.install(spec, {{"model.gguf", "gguf weightz"}, {"config.json", "{}"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), StoreErrorKind::HashMismatch);
    auto longer = s.install(spec, {{"model.gguf", "gguf weights!"}, {"config.json", "{}"}});
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().kind(), StoreErrorKind::SizeMismatch);
    EXPECT_FALSE(get_model(s.reg, "m@r1").value());  // nothing committed

    // The extension is matched without regard to letter case. Only the final one counts, so
    // "weights.pt.json" below is accepted, while a file named just ".pt" is not.
    auto pickle = fixture::spec_of("p", "r1", {{"weights.PT", "x"}});
    auto refused = s.install(pickle, {{"weights.PT", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().as<store_error::UnsafeFile>().path, "weights.PT");
    // The folder does not exist, so getting Missing instead of UnsafeFile shows that the option
    // let the spec past the file type check.
    auto allowed = install_from_folder(s.reg, s.dir / "nowhere", pickle, {.allow_unsafe_files = true});
    EXPECT_EQ(allowed.error().kind(), StoreErrorKind::Missing);
    EXPECT_FALSE(is_unsafe_weight_file("weights.pt.json"));
    EXPECT_TRUE(is_unsafe_weight_file(".pt"));
}

TEST(Install, ViewFoldersNeverCollide) {
    fixture::Store s;
    const std::map<std::string, std::string> one{{"w", "1"}};
    ASSERT_TRUE(s.install(fixture::spec_of("Org/Model", "R1", one), one));
    struct Case {
        const char* slug;
        const char* rev;
    };
    // The view path is the lower-cased slug and revision, here org/model/r1. The first case gives
    // that same path, the second gives its parent org/model, and the third gives org/model/r1/x
    // inside it. Nested views would mix their files, so all three are refused, while the sibling
    // org/model/r2 is fine.
    for (const Case c : {Case{"org/model", "r1"}, Case{"Org", "Model"}, Case{"Org/Model/R1", "x"}}) {
        auto r = s.install(fixture::spec_of(c.slug, c.rev, one), one);
        ASSERT_FALSE(r) << c.slug;
        EXPECT_EQ(r.error().as<store_error::Invalid>().message,
                  fmt::format("view '{}' belongs to 'Org/Model@R1', use a distinct slug or revision",
                              kit::text::ascii_lower(std::string(c.slug) + "/" + c.rev)));
    }
    EXPECT_TRUE(s.install(fixture::spec_of("Org/Model", "R2", one), one));
}

TEST(Install, ARevisionNeverChangesContent) {
    fixture::Store s;
    const std::map<std::string, std::string> v1{{"w", "one"}};
    ASSERT_TRUE(s.install(fixture::spec_of("m", "r", v1), v1));
    auto spec = fixture::spec_of("m", "r", {{"w", "two"}});
    // Without a digest the spec cannot contradict the new content, and "one" and "two" have equal
    // sizes. Only the digest already recorded for this revision can reveal the change.
    spec.files[0].sha256.reset();
    auto r = s.install(spec, {{"w", "two"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreErrorKind::HashMismatch);
    EXPECT_EQ(testkit::read_file(s.root / "views/m/r/w"), "one");
}

TEST(Install, HostileRecordsNeverLeaveTheView) {
    fixture::Store s;
    const std::map<std::string, std::string> one{{"w", "1"}};
    const auto spec = fixture::spec_of("m", "r", one);
    // Calling commit_model directly skips the folder step, so the commit itself must check each
    // path and digest. The second record has a good path but a digest that is not a hash.
    auto escape = commit_model(s.reg, spec, {{"../../outside", sha256_hex("1"), 1, ""}}, {.app_id = "a"});
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().as<store_error::Invalid>().message, "unsafe relative path '../../outside'");
    auto digest = commit_model(s.reg, spec, {{"w", "../../../x", 1, ""}}, {.app_id = "a"});
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().kind(), StoreErrorKind::Invalid);

    // A registry row rewritten by another program to point outside the view is refused on lease.
    ASSERT_TRUE(s.install(spec, one));
    // The edit bypasses the checks made at commit, so acquire_lease has to check the stored paths
    // again when it reads them.
    ASSERT_TRUE(s.reg.db.exec("UPDATE model_files SET rel_path = '../../registry.sqlite'"));
    auto lease = acquire_lease(s.reg, "m@r", "a");
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().as<store_error::Invalid>().message, "unsafe relative path '../../registry.sqlite'");
}

TEST(Install, CancelFlagStopsEnsureAndCommit) {
    fixture::Store s;
    const std::map<std::string, std::string> one{{"w", "1"}};
    const auto spec = fixture::spec_of("m", "r", one);
    ASSERT_TRUE(s.install(spec, one));
    // The model is installed before the flag is raised, as the install would otherwise be
    // cancelled too. Even work that is already done then answers Cancelled.
    s.reg.cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(ensure_installed(s.reg, spec, {.app_id = "a"}).error().kind(), StoreErrorKind::Cancelled);
    EXPECT_EQ(s.install(spec, one).error().kind(), StoreErrorKind::Cancelled);
}
