/*
 * Pins the built-in model table, the choice of folders, the readiness queries and the test
 * catalogue loader by comparing them with literal values and with files made in temporary folders.
 * The catalogue is state shared by the whole process, so a test that installs a replacement
 * derives from a fixture that installs an empty one afterwards. Readiness tests build a bundle
 * under the models folder, or adopt it into the store, and then ask the queries about that pair of
 * folders. Queries look at the disk again on each call, so a test changes one file and asks again.
 * Files made as holes have the right size and wrong contents, which suits the size checks but not
 * adoption into the store.
 */
#include "vobi-core/models/models.hpp"
#include "vobi-core/records/product.hpp"

#include <kit-fetch/store.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vobi;

namespace {

// The sum of the three core bundles: 894412754 for speech, 159729758 for voices and 5335291936 for
// the fast notes model. It does not fit in 32 bits, so every sum compared with it must be 64 bits
// wide.
constexpr std::uint64_t core_total = 6389434448;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // A value of nullopt unsets the variable, which is a different case from setting it to an
    // empty string. Each old value is saved before its variable is changed.
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            // The old text is copied because the pointer from getenv may stop being valid once the
            // variable is changed. emplace keeps the first entry, so a name listed twice would
            // still be restored to its original value.
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // A saved nullopt means the variable did not exist before, so it is removed again rather
        // than left empty.
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    // A copy would restore the same variables a second time, possibly over a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A file of the given size that takes no disk space: model bundles are
// gigabytes, and readiness only looks at sizes.
void sparse_file(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    // O_TRUNC lets a test call this again on the same path to give a file a new size; the old
    // contents are dropped first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT returns from this helper alone. The calling test carries on, already marked
    // as failed.
    ASSERT_GE(fd, 0) << path;
    // Growing an empty file this way leaves a hole that reads as zeros, so a file of 5335291936
    // bytes is made at once.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

void write_text(const fs::path& path, std::string_view body) {
    fs::create_directories(path.parent_path());
    testkit::write_file(path, body);
}

void write_bundle(const fs::path& models, const CatalogueModel& model) {
    for (const auto& file : model.files) sparse_file(models / model.id / file.name, file.size);
}

std::uint64_t sum_sizes(const CatalogueModel& model) {
    std::uint64_t total = 0;
    for (const auto& f : model.files) total += f.size;
    return total;
}

// Installs a test catalogue written from JSON text.
std::expected<void, std::string> install_text(const testkit::TempDir& dir, std::string_view text) {
    const fs::path file = dir / "catalogue.json";
    testkit::write_file(file, text);
    return install_test_catalogue(file);
}

// Tests that install a test catalogue put the built-in one back, so that
// tests sharing a process see the real table.
class TestCatalogue : public ::testing::Test {
protected:
    // An empty object replaces no entry, and each install starts from the built-in table, so this
    // undoes whatever the test installed. It runs before scratch is destroyed, while the folder
    // for the JSON file still exists.
    void TearDown() override { ASSERT_TRUE(install_text(scratch, "{}")); }
    testkit::TempDir scratch;
};

// Member order matters: dirs is built from dir, so dir has to be declared first. Neither of the
// two folders is created here, which lets a test check that a query did not create the store.
struct Folders {
    testkit::TempDir dir;
    ModelDirs dirs{dir / "Vobi" / "Models", dir / "Vobi" / "Tarnwick"};
};

}  // namespace

TEST(Catalogue, TableAsTheEngineUsesIt) {
    using Files = std::vector<std::pair<std::string, std::uint64_t>>;
    // Files are compared as an ordered list, so a change of order in the table fails the test just
    // as a changed name or size does.
    const std::vector<std::pair<std::string, Files>> expected = {
        {"parakeet-ultra-onnx",
         {{"config.json", 181},
          {"nemo128.onnx", 139764},
          {"encoder-model.int8.onnx", 840542465},
          {"decoder_joint-model.int8.onnx", 53636405},
          {"vocab.txt", 93939}}},
        {"vobi-voices-onnx",
         {{"Segmentation.onnx", 5986987},
          {"FBank.onnx", 1787628},
          {"Embedding.onnx", 26835439},
          {"EmbeddingTrunk.int8.onnx", 7224144},
          {"PldaRho.onnx", 202781},
          {"plda-parameters.json", 89416},
          {"Nemotron3Diarizer_fast128.int8.onnx", 117601315},
          {"learnable_sil_emb.bin", 2048}}},
        {"gemma-4-e4b-it-gguf", {{"gemma-4-E4B-it-Q4_K_M.gguf", 5335291936}}},
        {"qwen3-14b-gguf", {{"Qwen3-14B-Q4_K_M.gguf", 9001753376}}},
        {"qwen3.6-27b-gguf", {{"Qwen3.6-27B-Q4_K_M.gguf", 16547398784}}},
    };
    // Collects the digests of all five models. A digest pasted into two entries would be stored
    // once and bring the final count below 5 + 8 + 1 + 1 + 1 = 16.
    std::set<std::string> digests;
    for (const auto& [id, files] : expected) {
        const auto model = find_catalogue_model(id);
        ASSERT_TRUE(model) << id;
        const CatalogueModel& m = **model;
        EXPECT_EQ(m.id, id);
        Files got;
        for (const auto& f : m.files) {
            got.emplace_back(f.name, f.size);
            EXPECT_EQ(f.sha256.size(), 64u) << f.name;
            EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << f.name;
            digests.insert(f.sha256);
        }
        EXPECT_EQ(got, files) << id;

        // The store takes the revision from the download base's last segment:
        // a 12-digit tag on the mirror, the 40-digit pinned revision on the hub.
        ASSERT_TRUE(m.download_base) << id;
        EXPECT_TRUE(m.download_base->starts_with("https://")) << id;
        const auto revision = kit::fetch::model_spec_from_entry(m).revision;
        const bool on_hub = id.ends_with("-gguf");
        EXPECT_EQ(revision.size(), on_hub ? 40u : 12u) << id;
        if (on_hub) {
            // The same revision is written in both the source text and the download base, so
            // moving a model to another revision means changing both.
            EXPECT_TRUE(m.source.ends_with("@" + revision)) << m.source;
        }
        EXPECT_TRUE(m.source.starts_with("huggingface.co/")) << m.source;
    }
    EXPECT_EQ(digests.size(), 16u);  // every file pinned by its own digest
    // Lookup takes the whole id: the beginning of a real id finds nothing, and neither does an
    // empty one.
    EXPECT_FALSE(find_catalogue_model("parakeet-ultra"));
    EXPECT_FALSE(find_catalogue_model(""));

    EXPECT_EQ(speech_bundle().id, "parakeet-ultra-onnx");
    EXPECT_EQ(speaker_bundle().id, "vobi-voices-onnx");
    EXPECT_EQ(catalogue_model(NotesTier::fast).id, "gemma-4-e4b-it-gguf");
    EXPECT_EQ(catalogue_model(NotesTier::balanced).id, "qwen3-14b-gguf");
    EXPECT_EQ(catalogue_model(NotesTier::precise).id, "qwen3.6-27b-gguf");
    std::vector<std::string> core;
    std::uint64_t total = 0;
    // Both the order of the core bundles and their summed size are fixed here. The balanced and
    // precise notes models are not part of the core set.
    for (const auto* m : core_bundles()) {
        core.push_back(m->id);
        total += sum_sizes(*m);
    }
    EXPECT_EQ(core, (std::vector<std::string>{"parakeet-ultra-onnx", "vobi-voices-onnx", "gemma-4-e4b-it-gguf"}));
    EXPECT_EQ(total, core_total);
}

TEST(ModelFolders, SupportFolderAndStoreRoot) {
    testkit::TempDir dir;
    const std::string tmp = dir.path().string();
    struct Case {
        const char* what;
        std::optional<std::string> vobi_home, tarnwick_home, tmpdir;
        fs::path support, store_root;
    };
    // The cases share one rule. A support folder inside the temporary folder has its store beneath
    // itself, even when TARNWICK_HOME is set. Otherwise a non-empty TARNWICK_HOME is the store,
    // and an unset or empty one gives the default under the data folder. Being inside is judged by
    // whole path components: with a temporary folder /tmp/a, the home /tmp/ax/home shares the
    // leading text but is outside.
    const std::vector<Case> cases = {
        {"home under the temporary folder gets its own store", tmp + "/home", "/srv/tarnwick", tmp, tmp + "/home",
         tmp + "/home/Tarnwick"},
        {"a relative home is kept as given", "rel/home", "/srv/tarnwick", tmp, "rel/home", "/srv/tarnwick"},
        {"a home that is not UTF-8 is kept as given", tmp + "/h\xff", "/srv/tarnwick", tmp, tmp + "/h\xff",
         tmp + "/h\xff/Tarnwick"},
        {"an empty home is the per-user data folder", "", "/srv/tarnwick", tmp, "/data/Vobi", "/srv/tarnwick"},
        {"an unset home likewise", std::nullopt, std::nullopt, tmp, "/data/Vobi", "/data/tarnwick"},
        {"an empty store variable is the default root", "/opt/vobi", "", tmp, "/opt/vobi", "/data/tarnwick"},
        {"a sibling of the temporary folder is not inside it", tmp + "x/home", "/srv/tarnwick", tmp, tmp + "x/home",
         "/srv/tarnwick"},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so each case starts from the original environment.
        // XDG_DATA_HOME is fixed to make the default folders the same on every machine.
        ScopedEnv env{{"VOBI_HOME", c.vobi_home},
                      {"TARNWICK_HOME", c.tarnwick_home},
                      {"TMPDIR", c.tmpdir},
                      {"XDG_DATA_HOME", "/data"}};
        const AppModels m = models_dir();
        EXPECT_EQ(m.support, c.support) << c.what;
        EXPECT_EQ(m.dirs.models, c.support / "Models") << c.what;
        EXPECT_EQ(m.dirs.store_root, c.store_root) << c.what;
        // Stops the test here if there is no clock, since the next line dereferences it.
        ASSERT_TRUE(m.clock) << c.what;
        // A clock that counts from zero at process start or boot would fail this; a wall clock
        // counting seconds from the Unix epoch passes.
        EXPECT_GT(m.clock->clock_wall_now(), 1.7e9) << c.what;
        // The text has to keep the path's bytes unchanged, including the 0xff of the case that is
        // not UTF-8.
        EXPECT_EQ(copy_path_text(m.support), c.support.string()) << c.what;
    }
}

TEST(Readiness, FollowsTheFilesOnDisk) {
    Folders f;
    const auto& dirs = f.dirs;
    const CatalogueModel& fast = catalogue_model(NotesTier::fast);
    const fs::path gguf = dirs.models / fast.id / fast.files[0].name;
    fs::path part = gguf;
    // += appends to the file name itself, giving a sibling of the model file. The / operator would
    // have named a child of it.
    part += ".part";

    // Nothing on disk; asking creates no store.
    EXPECT_FALSE(all_models_ready(dirs));
    EXPECT_FALSE(voice_models_ready(dirs));
    EXPECT_FALSE(notes_model_ready(dirs, NotesTier::fast));
    EXPECT_EQ(count_ready_models(dirs).present, 0u);
    EXPECT_EQ(count_ready_models(dirs).total, core_total);
    EXPECT_EQ(notes_model_partial_bytes(dirs, NotesTier::fast), 0u);
    EXPECT_EQ(notes_model_file(dirs, NotesTier::fast), gguf);
    // With nothing in the store there is nothing to lease, so the result is empty.
    EXPECT_FALSE(lease_notes_model(dirs, NotesTier::fast));
    EXPECT_FALSE(fs::exists(dirs.store_root));
    // A bundle the store does not hold resolves to its place under the models folder, whether or
    // not that folder exists.
    EXPECT_EQ(bundle_folder(dirs, speech_bundle()), dirs.models / "parakeet-ultra-onnx");

    // Every core bundle in place. The files are holes of zeros, so the
    // contents are wrong: only sizes count.
    for (const auto* m : core_bundles()) write_bundle(dirs.models, *m);
    EXPECT_TRUE(all_models_ready(dirs));
    EXPECT_TRUE(voice_models_ready(dirs));
    EXPECT_TRUE(notes_model_ready(dirs, NotesTier::fast));
    EXPECT_FALSE(notes_model_ready(dirs, NotesTier::balanced));
    EXPECT_EQ(count_ready_models(dirs).present, core_total);
    EXPECT_FALSE(fs::exists(dirs.store_root));

    // One byte short.
    sparse_file(gguf, fast.files[0].size - 1);
    EXPECT_FALSE(notes_model_ready(dirs, NotesTier::fast));
    EXPECT_FALSE(all_models_ready(dirs));
    EXPECT_TRUE(voice_models_ready(dirs));
    EXPECT_EQ(count_ready_models(dirs).present, core_total - 1);

    // One byte long is no better.
    sparse_file(gguf, fast.files[0].size + 1);
    EXPECT_FALSE(notes_model_ready(dirs, NotesTier::fast));
    EXPECT_EQ(count_ready_models(dirs).present, core_total);

    // A download in progress: its ".part" file counts, at most up to the
    // catalogue size, and the file itself is not ready.
    fs::remove(gguf);
    sparse_file(part, 1000);
    EXPECT_EQ(notes_model_partial_bytes(dirs, NotesTier::fast), 1000u);
    // Worked out: 6389434448 - 5335291936 + 1000 = 1054143512.
    EXPECT_EQ(count_ready_models(dirs).present, core_total - fast.files[0].size + 1000);
    sparse_file(part, fast.files[0].size + 12345);
    EXPECT_EQ(count_ready_models(dirs).present, core_total);
    EXPECT_FALSE(notes_model_ready(dirs, NotesTier::fast));
    EXPECT_FALSE(all_models_ready(dirs));

    // A folder in the place of a file is no file.
    fs::remove(part);
    // The folder takes the exact path of the model file, so a check that the path merely exists
    // would wrongly pass. It adds no bytes: 1054142512 remain, the speech and voices bundles.
    fs::create_directories(gguf);
    EXPECT_FALSE(notes_model_ready(dirs, NotesTier::fast));
    EXPECT_EQ(count_ready_models(dirs).present, core_total - fast.files[0].size);

    // A missing voices file spoils the voices but not the speech bundle's bytes.
    fs::remove(dirs.models / "vobi-voices-onnx" / "learnable_sil_emb.bin");
    EXPECT_FALSE(voice_models_ready(dirs));
    // The removed file has 2048 bytes in the catalogue, and just those are lost from the count;
    // the other seven voices files still count.
    EXPECT_EQ(count_ready_models(dirs).present, core_total - fast.files[0].size - 2048);
}

TEST_F(TestCatalogue, AcceptedFileReplacesTheListedEntriesOnly) {
    // Has the right form for a digest but matches no contents here. That is enough because this
    // test asks about sizes and never adopts the files.
    const std::string digest(64, 'a');
    const auto voices_before = speaker_bundle().source;
    // Replaces the eight voices files with two and gives the balanced notes model a tiny file. The
    // entry of size 0 shows that zero is an accepted size.
    ASSERT_TRUE(install_text(scratch, R"({"vobi-voices-onnx": [{"name": "Segmentation.onnx", "size": 3, "sha256": ")" +
                                          digest + R"(", "note": "unknown keys are ignored"},
                                                              {"name": "FBank.onnx", "size": 0, "sha256": ")" +
                                          digest + R"("}],
                                         "qwen3-14b-gguf": [{"name": "tiny.gguf", "size": 7, "sha256": ")" +
                                          digest + R"("}]})"));
    ASSERT_EQ(speaker_bundle().files.size(), 2u);
    EXPECT_EQ(speaker_bundle().files[0].name, "Segmentation.onnx");
    EXPECT_EQ(speaker_bundle().files[0].size, 3u);
    EXPECT_EQ(speaker_bundle().files[1].size, 0u);
    EXPECT_EQ(speaker_bundle().source, voices_before);  // only the file list changes
    EXPECT_EQ(catalogue_model(NotesTier::balanced).files.at(0).name, "tiny.gguf");
    EXPECT_EQ((*find_catalogue_model("qwen3-14b-gguf"))->files.at(0).size, 7u);
    EXPECT_EQ(speech_bundle().files.size(), 5u);
    EXPECT_EQ(catalogue_model(NotesTier::fast).files.at(0).size, 5335291936u);
    // Compares addresses: the core list refers to the same catalogue entry as the accessor, so a
    // replacement is seen through both.
    EXPECT_EQ(core_bundles()[1], &speaker_bundle());

    Folders f;
    // The total follows the installed sizes: 894412754 + 3 + 0 + 5335291936 = 6229704693. The
    // replaced balanced model does not count, as it is not a core bundle.
    EXPECT_EQ(count_ready_models(f.dirs).total, sum_sizes(speech_bundle()) + 3 + 5335291936u);
    write_text(f.dirs.models / "vobi-voices-onnx" / "Segmentation.onnx", "abc");
    // An empty file meets the entry of size 0.
    write_text(f.dirs.models / "vobi-voices-onnx" / "FBank.onnx", "");
    write_bundle(f.dirs.models, speech_bundle());
    EXPECT_TRUE(voice_models_ready(f.dirs));
    // The fast notes model has not been written, so the core set is incomplete although speech and
    // voices are in place.
    EXPECT_FALSE(all_models_ready(f.dirs));

    // Replacements start from the built-in table each time.
    ASSERT_TRUE(install_text(scratch, "{}"));
    EXPECT_EQ(speaker_bundle().files.size(), 8u);
    EXPECT_EQ(catalogue_model(NotesTier::balanced).files.at(0).name, "Qwen3-14B-Q4_K_M.gguf");
}

TEST_F(TestCatalogue, RefusedFilesLeaveTheCatalogueAsItWas) {
    const std::string d(64, 'b');
    // Pastes its arguments in as raw JSON, so the caller supplies the quotes. This is what lets a
    // case pass a number as the name or text as the size.
    const auto file = [&](std::string name, std::string size, std::string sha) {
        return R"({"name": )" + name + R"(, "size": )" + size + R"(, "sha256": )" + sha + "}";
    };
    const std::string good = file(R"("a.onnx")", "5", "\"" + d + "\"");
    // A first accepted install leaves the speech bundle with one file instead of the built-in
    // five. A refusal that fell back to the built-in table would then be noticed.
    ASSERT_TRUE(install_text(scratch, R"({"parakeet-ultra-onnx": [)" + good + "]}"));

    // Each text is meant to fail for the reason in its label. The last one pairs a valid voices
    // entry with an invalid notes entry, so applying entries one by one before checking them all
    // would leave the voices changed.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"unknown id", R"({"parakeet": [)" + good + "]}"},
        {"empty list", R"({"vobi-voices-onnx": []})"},
        {"list not an array", R"({"vobi-voices-onnx": {}})"},
        {"file not an object", R"({"vobi-voices-onnx": ["a.onnx"]})"},
        {"two files for a notes model",
         R"({"qwen3-14b-gguf": [)" + good + "," + file(R"("b")", "1", "\"" + d + "\"") + "]}"},
        {"sub-folder", R"({"vobi-voices-onnx": [)" + file(R"("x/a.onnx")", "1", "\"" + d + "\"") + "]}"},
        {"parent", R"({"vobi-voices-onnx": [)" + file(R"("..")", "1", "\"" + d + "\"") + "]}"},
        {"empty name", R"({"vobi-voices-onnx": [)" + file(R"("")", "1", "\"" + d + "\"") + "]}"},
        {"name not text", R"({"vobi-voices-onnx": [)" + file("5", "1", "\"" + d + "\"") + "]}"},
        {"control character", R"({"vobi-voices-onnx": [)" + file(R"("a\nb")", "1", "\"" + d + "\"") + "]}"},
        {"negative size", R"({"vobi-voices-onnx": [)" + file(R"("a")", "-1", "\"" + d + "\"") + "]}"},
        {"fractional size", R"({"vobi-voices-onnx": [)" + file(R"("a")", "1.5", "\"" + d + "\"") + "]}"},
        {"size as text", R"({"vobi-voices-onnx": [)" + file(R"("a")", "\"1\"", "\"" + d + "\"") + "]}"},
        {"upper-case digest",
         R"({"vobi-voices-onnx": [)" + file(R"("a")", "1", "\"" + std::string(64, 'B') + "\"") + "]}"},
        {"short digest", R"({"vobi-voices-onnx": [)" + file(R"("a")", "1", "\"" + d.substr(1) + "\"") + "]}"},
        {"missing digest", R"({"vobi-voices-onnx": [{"name": "a", "size": 1}]})"},
        {"name twice", R"({"vobi-voices-onnx": [)" + good + "," + good + "]}"},
        {"a good entry beside a bad one", R"({"vobi-voices-onnx": [)" + good + R"(], "qwen3-14b-gguf": []})"},
    };
    for (const auto& [what, text] : refused) {
        auto r = install_text(scratch, text);
        // Has to stop the test on success, because reading error() from an expected that holds a
        // value is undefined.
        ASSERT_FALSE(r) << what;
        EXPECT_TRUE(r.error().starts_with("vobi-core: test catalogue ")) << r.error();
        // Guards the index below and checks that the earlier install is still in force after each
        // refusal.
        ASSERT_EQ(speech_bundle().files.size(), 1u) << what;
        EXPECT_EQ(speech_bundle().files[0].name, "a.onnx") << what;
        EXPECT_EQ(speaker_bundle().files.size(), 8u) << what;
        EXPECT_EQ(catalogue_model(NotesTier::balanced).files.at(0).name, "Qwen3-14B-Q4_K_M.gguf") << what;
    }
    // A file that cannot be read is refused too, with its name in the message, and the catalogue
    // stays as it was.
    auto missing = install_test_catalogue(scratch / "nowhere.json");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("nowhere.json"), std::string::npos) << missing.error();
    EXPECT_EQ(speech_bundle().files.size(), 1u);
}

// A test serves the files itself: an entry can name where.
TEST_F(TestCatalogue, AnEntryCanNameWhereItsFilesAreServed) {
    const std::string file = R"({"name": "a.onnx", "size": 5, "sha256": ")" + std::string(64, 'c') + R"("})";
    // Here an entry is an object with a file list instead of a bare list. The three entries cover
    // the three states of the base: given, null and absent.
    ASSERT_TRUE(install_text(scratch, R"({"parakeet-ultra-onnx": {"files": [)" + file +
                                          R"(], "base": "http://127.0.0.1:9/m"}, "vobi-voices-onnx": {"files": [)" +
                                          file + R"(], "base": null}, "gemma-4-e4b-it-gguf": {"files": [)" + file +
                                          "]}}"));
    EXPECT_EQ(speech_bundle().download_base, "http://127.0.0.1:9/m");
    EXPECT_EQ(speech_bundle().files.at(0).name, "a.onnx");
    // An explicit null removes the built-in base, unlike a missing key, which keeps it.
    EXPECT_FALSE(speaker_bundle().download_base.has_value());
    // Without a base the built-in one stays.
    EXPECT_TRUE(catalogue_model(NotesTier::fast).download_base.value().starts_with("https://"));
    // Covers a scheme that is not accepted, a value that is not text and an empty text. The
    // entries are otherwise valid, so the base is the reason for the refusal.
    for (const std::string bad : {R"("ftp://x")", "5", R"("")"}) {
        auto refused =
            install_text(scratch, R"({"parakeet-ultra-onnx": {"files": [)" + file + R"(], "base": )" + bad + "}}");
        EXPECT_FALSE(refused) << bad;
    }
    EXPECT_EQ(speech_bundle().download_base, "http://127.0.0.1:9/m");
}

TEST_F(TestCatalogue, TheStoresCompleteCopyWins) {
    // Small real files, adopted into the store with their true digests.
    Folders f;
    // The map yields names in byte order, upper case first, so the JSON lists Segmentation.onnx
    // before plda.json.
    const std::map<std::string, std::string> voices = {{"Segmentation.onnx", "segment"}, {"plda.json", "{}"}};
    const std::string notes_body = "GGUF tiny";
    std::string json = R"({"vobi-voices-onnx": [)";
    for (const auto& [name, body] : voices) {
        const fs::path path = f.dir / "src" / name;
        write_text(path, body);
        // The comma is left out while the text still ends with the opening bracket, that is,
        // before the first file.
        json += (json.ends_with("[") ? "" : ",") + std::string(R"({"name": ")") + name + R"(", "size": )" +
                std::to_string(body.size()) + R"(, "sha256": ")" + kit::fetch::file_sha256_hex(path).value() + R"("})";
    }
    testkit::write_file(f.dir / "src" / "notes.gguf", notes_body);
    // The size 9 is the length of the notes body written above and must change along with it.
    json += R"(], "gemma-4-e4b-it-gguf": [{"name": "notes.gguf", "size": 9, "sha256": ")" +
            kit::fetch::file_sha256_hex(f.dir / "src" / "notes.gguf").value() + R"("}]})";
    ASSERT_TRUE(install_text(scratch, json));

    const auto copy_into = [&](const fs::path& folder, const CatalogueModel& model) {
        fs::create_directories(folder);
        for (const auto& file : model.files) fs::copy_file(f.dir / "src" / file.name, folder / file.name);
    };
    const CatalogueModel& fast = catalogue_model(NotesTier::fast);
    copy_into(f.dirs.models / speaker_bundle().id, speaker_bundle());
    copy_into(f.dirs.models / fast.id, fast);
    // Both bundles are adopted from their complete copies under the models folder, so those copies
    // must be in place before this loop.
    for (const CatalogueModel* m : {&speaker_bundle(), &fast}) {
        auto adopted = kit::fetch::store_adopt_local_model(f.dirs.store_root, f.dirs.models / m->id, *m,
                                                           model_store_app_id, product_name, false);
        ASSERT_TRUE(adopted) << adopted.error().message();
    }

    const fs::path voices_view = kit::fetch::store_resolve_installed(f.dirs.store_root, speaker_bundle()).value();
    const fs::path notes_view = kit::fetch::store_resolve_installed(f.dirs.store_root, fast).value();
    // Without this the comparisons below would prove nothing, since both places would give the
    // same path.
    EXPECT_NE(voices_view, f.dirs.models / speaker_bundle().id);
    EXPECT_EQ(bundle_folder(f.dirs, speaker_bundle()), voices_view);
    EXPECT_EQ(bundle_folder(f.dirs, speech_bundle()), f.dirs.models / speech_bundle().id);  // not in the store
    EXPECT_EQ(notes_model_file(f.dirs, NotesTier::fast), notes_view / "notes.gguf");
    // The balanced model is in neither place, yet a path is still returned: the one under the
    // models folder.
    EXPECT_EQ(notes_model_file(f.dirs, NotesTier::balanced),
              f.dirs.models / "qwen3-14b-gguf" / "Qwen3-14B-Q4_K_M.gguf");

    // The Models/ copies broken: the store's copies are the ones examined.
    for (const auto& [name, body] : voices) fs::remove(f.dirs.models / speaker_bundle().id / name);
    fs::remove(f.dirs.models / fast.id / "notes.gguf");
    // The speech bundle was not adopted and is supplied from the models folder. Being ready
    // overall may thus combine places, as the choice is made for each bundle.
    write_bundle(f.dirs.models, speech_bundle());
    EXPECT_TRUE(voice_models_ready(f.dirs));
    EXPECT_TRUE(notes_model_ready(f.dirs, NotesTier::fast));
    EXPECT_TRUE(all_models_ready(f.dirs));
    // Both sides are 894412754 for speech, 7 + 2 for the voices and 9 for the notes.
    EXPECT_EQ(count_ready_models(f.dirs).present, count_ready_models(f.dirs).total);

    // The lease is held while the notes model is loaded.
    auto lease = lease_notes_model(f.dirs, NotesTier::fast);
    // The fast model was adopted and can be leased; the balanced one was not, so no lease is given
    // for it.
    EXPECT_TRUE(lease);
    EXPECT_FALSE(lease_notes_model(f.dirs, NotesTier::balanced));
}
