/*
 * Exercises the model store from catalogue entry to installed view. Entries are first turned into
 * specs, bundles are compared with the catalogue and the store root is derived from a models
 * folder; the StoreOps tests then run a real store in a temporary folder. Each of those builds an
 * AppStore and adopts its local copy, because installing and leasing give nothing while the model
 * is unknown to the store. The two download tests go on to damage the adopted view by hand and let
 * store_install_model repair it from a local HTTP server, counting requests to see what was
 * fetched.
 */
#include "../../tarnwick-core/tests/support.hpp"

#include <kit-fetch/catalogue.hpp>
#include <kit-fetch/store.hpp>

#include <tarnwick-core/blobs.hpp>
#include <tarnwick-core/records.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

using namespace kit::fetch;
namespace fs = std::filesystem;

namespace {

const std::string rev40 = "0123456789abcdef0123456789abcdef01234567";

// Digest and size are computed from the body, so the entry agrees with any file holding the same
// bytes. AppStore depends on this when it writes the same texts to disk.
CatalogueFile file_of(const std::string& name, const std::string& body) {
    return {name, tarnwick::sha256_hex(body), body.size()};
}

}  // namespace

TEST(ModelSpecs, FromCatalogueEntries) {
    // The revision is expected from the last segment of the base URL, not from the "@x" in the
    // second field and not from the file digests, which here are just 64 repeated letters.
    CatalogueModel speech{
        "parakeet-ultra-onnx",
        "hub/moondream/parakeet-ultra@x",
        {{"config.json", std::string(64, 'a'), 181}, {"encoder-model.int8.onnx", std::string(64, 'b'), 9}},
        "https://mirror.example/models/parakeet-ultra-onnx/0123456789ab"};
    auto s = model_spec_from_entry(speech);
    EXPECT_EQ(s.format, tarnwick::ModelFormat::Onnx);
    EXPECT_EQ(s.modality, tarnwick::ModelModality::Asr);
    EXPECT_EQ(s.family, "parakeet");
    EXPECT_EQ(s.quant, "int8");
    EXPECT_EQ(s.revision, "0123456789ab");
    EXPECT_EQ(tarnwick::model_source_uri(s), "parakeet-ultra-onnx@0123456789ab");
    EXPECT_EQ(s.backends, tarnwick::default_backends(tarnwick::ModelFormat::Onnx));
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[1].bytes, 9u);
    EXPECT_FALSE(s.files[1].url);

    CatalogueModel notes{"qwen3-14b-gguf",
                         "n",
                         {{"Qwen3-14B-Q4_K_M.gguf", std::string(64, 'c'), 1}},
                         "https://hub.example/lmstudio-community/Qwen3-14B-GGUF/resolve/" + rev40 + "/"};
    // The quant comes out in lower case although the file name spells it Q4_K_M. The revision is
    // the 40-digit segment of the base, and the slash after it does not count as an empty last
    // segment.
    s = model_spec_from_entry(notes);
    EXPECT_EQ(s.format, tarnwick::ModelFormat::Gguf);
    EXPECT_EQ(s.modality, tarnwick::ModelModality::Llm);
    EXPECT_EQ(s.quant, "q4_k_m");
    EXPECT_EQ(s.revision, rev40);
    EXPECT_EQ(s.family, "qwen3");

    struct Case {
        std::string id;
        std::vector<CatalogueFile> files;
        std::optional<std::string> base;
        tarnwick::ModelFormat format;
        std::string revision;
    };
    // These rows pin the order of fallbacks for the revision. A usable last segment of the base
    // wins, as with "tag_1.0"; otherwise the first 12 digits of the file digest are used, and with
    // neither a base nor a file it is "pinned". Two bases are turned down: one whose last segment
    // has 41 characters, one more than rev40, and one that contains a percent escape. The first
    // row also shows that Onnx wins when an id names both formats.
    const std::vector<Case> cases = {
        {"x-onnx-gguf", {}, std::nullopt, tarnwick::ModelFormat::Onnx, "pinned"},
        {"plain",
         {{"w.safetensors", std::string(64, 'd'), 1}},
         std::nullopt,
         tarnwick::ModelFormat::Safetensors,
         "dddddddddddd"},
        {"plain", {}, "https://h/base/tag_1.0", tarnwick::ModelFormat::Other, "tag_1.0"},
        {"plain",
         {{"w", std::string(64, 'e'), 1}},
         "https://h/" + rev40 + "0",
         tarnwick::ModelFormat::Other,
         "eeeeeeeeeeee"},
        {"plain", {{"w", std::string(64, 'f'), 1}}, "https://h/a%20b", tarnwick::ModelFormat::Other, "ffffffffffff"},
    };
    for (const auto& c : cases) {
        s = model_spec_from_entry({c.id, "", c.files, c.base});
        EXPECT_EQ(s.format, c.format) << c.id;
        EXPECT_EQ(s.revision, c.revision) << c.id;
    }
    // With no files and no base, the modality can come from the id alone.
    EXPECT_EQ(model_spec_from_entry({"vobi-voices-onnx", "", {}, std::nullopt}).modality,
              tarnwick::ModelModality::Diarization);
}

TEST(Files, CompletenessAndDigest) {
    testkit::TempDir dir;
    testkit::write_file(dir / "a", "abc");
    testkit::write_file(dir / "b", "12345");
    testkit::write_file(dir / "extra", "x");
    // Empty digests do not keep a bundle from being complete, so this check rests on presence and
    // size (3 and 5 bytes). The file "extra", which the entry does not list, does no harm.
    CatalogueModel entry{"m", "", {{"a", "", 3}, {"b", "", 5}}, std::nullopt};
    EXPECT_TRUE(bundle_complete(entry, dir.path()));
    entry.files[1].size = 6;
    EXPECT_FALSE(bundle_complete(entry, dir.path()));
    entry.files.push_back({"missing", "", 0});
    EXPECT_FALSE(bundle_complete(entry, dir.path()));
    // An entry without files is complete even in a folder that does not exist, so a caller cannot
    // take a true result as proof that the folder is there.
    EXPECT_TRUE(bundle_complete({"m", "", {}, std::nullopt}, dir / "nowhere"));

    EXPECT_EQ(file_sha256_hex(dir / "a").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = file_sha256_hex(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST(Roots, StoreRootRule) {
    {
        // A models folder below TMPDIR gets its store as a sibling named Tarnwick, even though
        // TARNWICK_HOME is set. The match is by whole path components: "/tmpfoo" merely begins
        // with the same letters and so falls through to TARNWICK_HOME.
        support::Env env{{"TMPDIR", "/tmp"}, {"TARNWICK_HOME", "/srv/t"}};
        EXPECT_EQ(model_store_root("/tmp/x/Vobi/Models").store_root, "/tmp/x/Vobi/Tarnwick");
        EXPECT_EQ(model_store_root("/tmpfoo/Vobi/Models").store_root, "/srv/t");
        EXPECT_EQ(model_store_root("/home/u/.local/share/vobi/Models").store_root, "/srv/t");
    }
    {
        // A trailing slash in TMPDIR makes no difference, and an empty TARNWICK_HOME counts as
        // unset, which leaves XDG_DATA_HOME to decide. "/tmp/Models" is no longer a temporary
        // place here, because TMPDIR points elsewhere.
        support::Env env{{"TMPDIR", "/var/scratch/"}, {"TARNWICK_HOME", ""}, {"XDG_DATA_HOME", "/data"}};
        EXPECT_EQ(model_store_root("/var/scratch/Models").store_root, "/var/scratch/Tarnwick");
        EXPECT_EQ(model_store_root("/tmp/Models").store_root, "/data/tarnwick");
    }
    EXPECT_EQ(open_store_registry("").error().as<tarnwick::store_error::Io>().message,
              "cannot make an empty path absolute");
}

namespace {

// The order of the fields matters: root and models are initialised from dir, so dir must be
// declared before them. Since members are destroyed in reverse, the folder goes away before the
// environment held by proxies does.
struct AppStore {
    support::Env proxies = support::without_proxies();
    testkit::TempDir dir;
    fs::path root = dir / "Tarnwick";
    fs::path models = dir / "Models";
    CatalogueModel entry;

    explicit AppStore(std::optional<std::string> base = std::nullopt) {
        // The texts given to file_of must stay equal to those written below, or the local copy
        // would no longer match its own catalogue entry. The root folder is not created here; that
        // is left to the store.
        entry = {"vobi-voices-onnx",
                 "local build",
                 {file_of("Segmentation.onnx", "seg weights"), file_of("p.json", "{}")},
                 std::move(base)};
        fs::create_directories(models / entry.id);
        testkit::write_file(models / entry.id / "Segmentation.onnx", "seg weights");
        testkit::write_file(models / entry.id / "p.json", "{}");
    }
};

}  // namespace

TEST(StoreOps, AdoptResolveUseAndLease) {
    AppStore a;
    EXPECT_FALSE(store_resolve_installed(a.root, a.entry));
    EXPECT_FALSE(store_install_model(a.root, a.entry, "org.vobi.app", "Vobi"));  // unknown: never downloaded
    EXPECT_FALSE(store_lease_model(a.root, a.entry, "org.vobi.app"));

    auto rec = store_adopt_local_model(a.root, a.models / a.entry.id, a.entry, "org.vobi.app", "Vobi", true);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_TRUE(rec->apps.at(0).pinned);
    EXPECT_EQ(testkit::read_file(a.models / a.entry.id / "p.json"), "{}");  // the application's copy stays

    auto view = store_resolve_installed(a.root, a.entry);
    ASSERT_TRUE(view);
    // A view lives at views/<id>/<revision> under the root. This entry has no base, so its
    // revision is taken from a file digest.
    EXPECT_EQ(*view, fs::absolute(a.root) / "views" / a.entry.id / model_spec_from_entry(a.entry).revision);
    EXPECT_TRUE(store_model_used_by_app(a.root, a.entry, "org.vobi.app"));
    // The id asked for is the real one less its last letter, so a prefix comparison would wrongly
    // accept it.
    EXPECT_FALSE(store_model_used_by_app(a.root, a.entry, "org.vobi.ap"));

    {
        // The lease ends with this block. The adoption right after the block repeats the refused
        // one and succeeds, which shows that destroying the lease is enough to release it.
        auto lease = store_lease_model(a.root, a.entry, "org.vobi.app");
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->view, *view);
        // While leased, a re-import of the same model is refused.
        auto busy = store_adopt_local_model(a.root, a.models / a.entry.id, a.entry, "x", "X", false);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().kind(), tarnwick::StoreErrorKind::Busy);
    }
    EXPECT_TRUE(store_adopt_local_model(a.root, a.models / a.entry.id, a.entry, "x", "X", false));

    // The model is already in place, so installing for a second application returns the same view
    // and adds that application to the uses. The entry has no base URL to download from.
    EXPECT_EQ(store_install_model(a.root, a.entry, "org.other", "Other"), view);
    EXPECT_TRUE(store_model_used_by_app(a.root, a.entry, "org.other"));

    // A view missing one catalogue file counts as not installed, whatever the uses say.
    tarnwick::make_tree_writable(*view);
    fs::remove(*view / "p.json");
    EXPECT_FALSE(store_model_used_by_app(a.root, a.entry, "org.vobi.app"));
    EXPECT_FALSE(store_resolve_installed(a.root, a.entry));
    EXPECT_FALSE(store_install_model(a.root, a.entry, "org.vobi.app", "Vobi"));
}

TEST(StoreOps, InstallAnswersEvenWhenBookkeepingFails) {
    AppStore a;
    ASSERT_TRUE(store_adopt_local_model(a.root, a.models / a.entry.id, a.entry, "org.vobi.app", "Vobi", false));
    fs::remove(a.root / ".maintenance.lock");
    // A directory at the lock's path cannot be opened for writing, whatever the user's rights, so
    // this works for root too. The lock file has to go first, because create_directories fails on
    // an existing file of that name.
    fs::create_directories(a.root / ".maintenance.lock");  // a lock that cannot be opened
    auto view = store_install_model(a.root, a.entry, "org.late", "Late");
    ASSERT_TRUE(view);
    EXPECT_FALSE(store_model_used_by_app(a.root, a.entry, "org.late"));  // nothing was recorded
    // A lease depends on the lock and gives nothing without it, whereas the install above still
    // answers with the view.
    EXPECT_FALSE(store_lease_model(a.root, a.entry, "org.vobi.app"));
}

TEST(StoreOps, DamagedViewIsRepairedByDownload) {
    // Declared before the server because the handler holds a reference to it and must not outlive
    // it.
    std::string served = "seg weights";
    support::HttpServer server([&](const support::Request& r) {
        if (r.path.ends_with("/Segmentation.onnx")) return support::serve_file(r, served);
        return support::Reply{404, {}, ""};
    });
    AppStore a(server.base() + "/models/vobi-voices-onnx/0123456789ab");
    auto rec = store_adopt_local_model(a.root, a.models / a.entry.id, a.entry, "org.vobi.app", "Vobi", false);
    ASSERT_TRUE(rec) << rec.error().message();
    const fs::path view = rec->view;

    // Someone replaced a view file by a link, and its blob is gone: the size test
    // still passes, the view check does not, so the file is fetched again.
    tarnwick::make_tree_writable(a.root);
    const fs::path blob = tarnwick::blob_path(a.root, tarnwick::sha256_hex("seg weights"));
    fs::remove(blob);
    fs::remove(view / "Segmentation.onnx");
    testkit::write_file(a.dir / "copy", "seg weights");
    fs::create_symlink(a.dir / "copy", view / "Segmentation.onnx");

    auto installed = store_install_model(a.root, a.entry, "org.vobi.app", "Vobi");
    ASSERT_EQ(installed, view);
    // One request means that the intact p.json was left alone; the handler would have answered 404
    // for it. The URL is the base, a slash and the file name.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/models/vobi-voices-onnx/0123456789ab/Segmentation.onnx");
    // symlink_status looks at the entry itself, so a link left in place would show up here instead
    // of passing as the regular file it points to.
    EXPECT_EQ(fs::symlink_status(view / "Segmentation.onnx").type(), fs::file_type::regular);
    EXPECT_EQ(testkit::read_file(blob), "seg weights");
    EXPECT_FALSE(fs::exists(a.root / "staging" /
                            tarnwick::model_key(tarnwick::model_source_uri(model_spec_from_entry(a.entry)))));
}

TEST(StoreOps, TwoInstallersDownloadOnce) {
    std::string served = "seg weights";
    support::HttpServer server([&](const support::Request& r) {
        support::Reply reply = support::serve_file(r, served);
        reply.drop_after = 4;
        reply.midway = [] {};  // a slow body: the other installer waits on the staging lock meanwhile
        return reply;
    });
    AppStore a(server.base() + "/models/vobi-voices-onnx/0123456789ab");
    auto rec = store_adopt_local_model(a.root, a.models / a.entry.id, a.entry, "org.vobi.app", "Vobi", false);
    ASSERT_TRUE(rec) << rec.error().message();
    tarnwick::make_tree_writable(a.root);
    fs::remove(tarnwick::blob_path(a.root, tarnwick::sha256_hex("seg weights")));
    fs::remove(rec->view / "Segmentation.onnx");
    testkit::write_file(a.dir / "copy", "seg weights");
    fs::create_symlink(a.dir / "copy", rec->view / "Segmentation.onnx");

    // Each thread writes its own variable, and both are joined at the end of the block below, so
    // the reads after it need no lock.
    std::optional<fs::path> first, second;
    {
        std::jthread one([&] { first = store_install_model(a.root, a.entry, "org.one", "One"); });
        std::jthread two([&] { second = store_install_model(a.root, a.entry, "org.two", "Two"); });
    }
    EXPECT_EQ(first, rec->view);
    EXPECT_EQ(second, rec->view);
    // One request for two installers: the second found the work done once its wait was over. Both
    // applications must still be recorded, whichever of them did the download.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(store_model_used_by_app(a.root, a.entry, "org.one"));
    EXPECT_TRUE(store_model_used_by_app(a.root, a.entry, "org.two"));
    EXPECT_EQ(fs::symlink_status(rec->view / "Segmentation.onnx").type(), fs::file_type::regular);
}
