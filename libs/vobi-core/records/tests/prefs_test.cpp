#include "vobi-core/records/prefs.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-core/records/json_write.hpp"

namespace {

using namespace vobi;
namespace fs = std::filesystem;

// An in-process stand-in for the desktop's secret store. The real store is
// exercised against gnome-keyring in secret_store_test.cpp.
class MemorySecrets final : public SecretStore {
public:
    std::optional<std::string> item;
    bool reachable = true;
    int clears = 0;
    std::expected<std::optional<std::string>, Error> lookup() override {
        if (!reachable) return std::unexpected(Error{std::make_error_code(std::errc::io_error), "unreachable"});
        return item;
    }
    std::expected<void, Error> store(std::string_view s) override {
        if (!reachable) return std::unexpected(Error{std::make_error_code(std::errc::io_error), "unreachable"});
        item = std::string(s);
        return {};
    }
    std::expected<void, Error> clear() override {
        if (!reachable) return std::unexpected(Error{std::make_error_code(std::errc::io_error), "unreachable"});
        ++clears;
        item.reset();
        return {};
    }
};

Prefs read_or_defaults(std::string_view text) {
    auto p = read_prefs(text);
    return p ? *p : default_prefs();
}

TEST(Prefs, DefaultsFromNothingEmptyAndBraces) {
    const Prefs d = default_prefs();
    EXPECT_FALSE(d.muted);
    EXPECT_TRUE(d.keep_audio);
    EXPECT_EQ(d.start, StartMode::ask);
    EXPECT_EQ(d.other_apps, OtherAppsMode::default_);
    EXPECT_EQ(d.recording_pill, PillMode::few_seconds);
    EXPECT_EQ(d.notes_model, NotesTier::fast);
    EXPECT_FALSE(d.cloud_api_key);

    testkit::TempDir dir;
    MemorySecrets secrets;
    EXPECT_EQ(load_prefs(dir.path(), secrets), d);
    testkit::write_file(dir / "settings.json", "");
    EXPECT_EQ(load_prefs(dir.path(), secrets), d);
    testkit::write_file(dir / "settings.json", "{}");
    EXPECT_EQ(load_prefs(dir.path(), secrets), d);
    fs::remove(dir / "settings.json");
    fs::create_directory(dir / "settings.json");
    EXPECT_EQ(load_prefs(dir.path(), secrets), d);
}

TEST(Prefs, StrictFieldsSpoilTheWholeFile) {
    for (const char* text :
         {R"({"yourName":"Ann","muted":null})", R"({"yourName":"Ann","muted":"true"})",
          R"({"yourName":"Ann","settingsTab":3})", R"({"yourName":"Ann","start":"always","start":"ask"})",
          R"({"yourName":"Ann","words":[1,})", R"("Ann")", R"({"yourName":"Ann"} x)",
          "[true,false,null,null,\"ask\",[],{},\"default\",\"fewSeconds\",[],null,false,null,null,"
          "\"\",\"fast\",true,false,[],null,null,null,null,null,1]"}) {
        EXPECT_FALSE(read_prefs(text)) << text;
        EXPECT_EQ(read_or_defaults(text), default_prefs()) << text;
    }
    const std::string deep = R"({"yourName":"Ann","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_FALSE(read_prefs(deep));
}

TEST(Prefs, LenientFieldsFallBackAlone) {
    auto p = read_prefs(R"({
        "start": "Always", "otherApps": 3, "keepAudio": "no", "toldConsent": 1, "yourName": "Ann",
        "settingsTab": null, "memoryPausedUntil": 1714555800, "memory": "yes",
        "callPolicies": {"a": "never", "b": "default", "c": "sometimes", "d": "ask", "d": "takeNotes"},
        "noPill": ["b", "a", "a"], "words": ["x", 2], "microphone": 5, "recordingPill": {"wholeCall": null},
        "notesModel": {}, "unknown": 1, "unknown": 2})");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->start, StartMode::ask);
    EXPECT_EQ(p->other_apps, OtherAppsMode::default_);
    EXPECT_TRUE(p->keep_audio);
    EXPECT_FALSE(p->told_consent);
    EXPECT_EQ(p->your_name, "Ann");
    EXPECT_FALSE(p->settings_tab);
    ASSERT_TRUE(p->memory_paused_until);
    EXPECT_EQ(*p->memory_paused_until, 1714555800.0);
    EXPECT_FALSE(p->memory);
    EXPECT_EQ(p->call_policies,
              (std::map<std::string, CallPolicy>{{"a", CallPolicy::never}, {"d", CallPolicy::take_notes}}));
    EXPECT_EQ(p->no_pill, (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(p->words.empty());
    EXPECT_FALSE(p->microphone);
    EXPECT_EQ(p->recording_pill, PillMode::whole_call);
    EXPECT_EQ(p->notes_model, NotesTier::fast);

    EXPECT_TRUE(read_prefs(R"({"callPolicies":["never"],"memoryPausedUntil":"1714555800"})")->call_policies.empty());
    EXPECT_FALSE(read_prefs(R"({"memoryPausedUntil":"1714555800"})")->memory_paused_until);
    EXPECT_EQ(read_prefs(R"({"start":{"always":null}})")->start, StartMode::always);
    EXPECT_EQ(read_prefs(R"({"keepAudio":null})")->keep_audio, true);
}

TEST(Prefs, CallAppsAllOrNothing) {
    EXPECT_TRUE(read_prefs(R"({"callApps":[{"id":"a","name":"A"},{"id":"b"}]})")->call_apps.empty());
    auto p = read_prefs(R"({"callApps":[["a","A"],{"name":"B","id":"b","extra":1,"id":"c"}]})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->call_apps, (std::vector<SeenApp>{{"a", "A"}, {"c", "B"}}));
    EXPECT_TRUE(read_prefs(R"({"callApps":[["a"]]})")->call_apps.empty());
    EXPECT_TRUE(read_prefs(R"({"callApps":[["a","A","x"]]})")->call_apps.empty());
    EXPECT_EQ(write_prefs(*p).find("extra"), std::string::npos);
}

TEST(Prefs, ArrayForm) {
    auto p = read_prefs("[true]");
    ASSERT_TRUE(p);
    Prefs want = default_prefs();
    want.muted = true;
    EXPECT_EQ(*p, want);
}

TEST(Prefs, WriterLayoutExactBytes) {
    EXPECT_EQ(write_prefs(default_prefs()),
              "{\n"
              "  \"muted\": false,\n"
              "  \"noAutoUpdate\": false,\n"
              "  \"start\": \"ask\",\n"
              "  \"callApps\": [],\n"
              "  \"callPolicies\": {},\n"
              "  \"otherApps\": \"default\",\n"
              "  \"recordingPill\": \"fewSeconds\",\n"
              "  \"noPill\": [],\n"
              "  \"toldConsent\": false,\n"
              "  \"notesModel\": \"fast\",\n"
              "  \"keepAudio\": true,\n"
              "  \"noCallContext\": false\n"
              "}");
    auto p = read_prefs(R"({"exportFolder":"/x/y","words":["a","a"],"noPill":["b","a"],"memoryPausedUntil":12,
        "callPolicies":{"z":"ask","a":"never"},"callApps":[{"id":"i","name":"N"}],"cloudApiKey":"k",
        "shareDiagnostics":true,"settingsTab":"calls","microphone":"m","memory":false,"yourName":"Ann\u0001",
        "cloudProvider":"p","cloudModel":"c","calendarIcsUrl":"u","start":"never"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p->cloud_api_key, "k");
    EXPECT_EQ(write_prefs(*p),
              "{\n"
              "  \"muted\": false,\n"
              "  \"noAutoUpdate\": false,\n"
              "  \"shareDiagnostics\": true,\n"
              "  \"settingsTab\": \"calls\",\n"
              "  \"start\": \"never\",\n"
              "  \"callApps\": [\n"
              "    {\n"
              "      \"id\": \"i\",\n"
              "      \"name\": \"N\"\n"
              "    }\n"
              "  ],\n"
              "  \"callPolicies\": {\n"
              "    \"a\": \"never\",\n"
              "    \"z\": \"ask\"\n"
              "  },\n"
              "  \"otherApps\": \"default\",\n"
              "  \"recordingPill\": \"fewSeconds\",\n"
              "  \"noPill\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"microphone\": \"m\",\n"
              "  \"toldConsent\": false,\n"
              "  \"memory\": false,\n"
              "  \"memoryPausedUntil\": 12.0,\n"
              "  \"yourName\": \"Ann\\u0001\",\n"
              "  \"notesModel\": \"fast\",\n"
              "  \"keepAudio\": true,\n"
              "  \"noCallContext\": false,\n"
              "  \"words\": [\n"
              "    \"a\",\n"
              "    \"a\"\n"
              "  ],\n"
              "  \"cloudProvider\": \"p\",\n"
              "  \"cloudModel\": \"c\",\n"
              "  \"calendarIcsUrl\": \"u\",\n"
              "  \"exportFolder\": \"/x/y\"\n"
              "}");
    // Round trip: what the writer wrote the reader takes back unchanged.
    Prefs back = *read_prefs(write_prefs(*p));
    back.cloud_api_key = p->cloud_api_key;
    EXPECT_EQ(back, *p);
    p->memory_paused_until = std::numeric_limits<double>::quiet_NaN();
    auto nan_back = read_prefs(write_prefs(*p));
    ASSERT_TRUE(nan_back);
    EXPECT_FALSE(nan_back->memory_paused_until);
}

TEST(Prefs, SaveMovesKeyToSecretStoreAndFileIsPrivate) {
    testkit::TempDir dir;
    const fs::path support = dir / "a" / "b" / "Vobi";
    MemorySecrets secrets;
    testkit::write_file(dir / "old.json", "");
    fs::create_directories(support);
    testkit::write_file(support / "settings.json", R"({"cloudApiKey":"sk-1","unknownKey":1,"yourName":"Ann"})");
    Prefs p = load_prefs(support, secrets);
    EXPECT_EQ(p.cloud_api_key, "sk-1");
    ASSERT_TRUE(save_prefs(support, p, secrets));
    EXPECT_EQ(secrets.item, "sk-1");
    const std::string text = testkit::read_file(support / "settings.json");
    EXPECT_EQ(text.find("cloudApiKey"), std::string::npos);
    EXPECT_EQ(text.find("unknownKey"), std::string::npos);
    EXPECT_EQ(text.find("sk-1"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((support / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_prefs(support, secrets).cloud_api_key, "sk-1");

    // Clearing the key removes the item.
    p.cloud_api_key.reset();
    ASSERT_TRUE(save_prefs(support, p, secrets));
    EXPECT_FALSE(secrets.item);

    // A missing support folder is created with its parents.
    const fs::path fresh = dir / "x" / "y";
    ASSERT_TRUE(save_prefs(fresh, default_prefs(), secrets));
    EXPECT_TRUE(fs::is_regular_file(fresh / "settings.json"));
    for (const auto& e : fs::directory_iterator(fresh)) EXPECT_EQ(e.path().filename(), "settings.json");
}

TEST(Prefs, UnreachableSecretStoreLosesNothing) {
    testkit::TempDir dir;
    MemorySecrets secrets;
    secrets.item = "sk-keep";
    secrets.reachable = false;
    Prefs p = load_prefs(dir.path(), secrets);
    EXPECT_FALSE(p.cloud_api_key);
    EXPECT_TRUE(p.cloud_api_key_unknown);
    p.your_name = "Ann";
    ASSERT_TRUE(save_prefs(dir.path(), p, secrets));  // other settings are saved
    secrets.reachable = true;
    EXPECT_EQ(secrets.item, "sk-keep");  // and the key was left alone
    EXPECT_EQ(load_prefs(dir.path(), secrets).your_name, "Ann");

    // A key from an old file that the store cannot take stays in that file.
    testkit::write_file(dir / "settings.json", R"({"cloudApiKey":"sk-old"})");
    secrets.reachable = false;
    Prefs old = load_prefs(dir.path(), secrets);
    EXPECT_FALSE(save_prefs(dir.path(), old, secrets));
    EXPECT_EQ(testkit::read_file(dir / "settings.json"), R"({"cloudApiKey":"sk-old"})");
}

TEST(Prefs, DamagedFileIsKeptAsideBeforeTheNextSave) {
    testkit::TempDir dir;
    MemorySecrets secrets;
    const std::string damaged = R"({"yourName":"Ann","callApps":[{"id":"a","name":"A"}],"muted":"yes")";
    testkit::write_file(dir / "settings.json", damaged);
    Prefs p = load_prefs(dir.path(), secrets);
    Prefs want = default_prefs();
    EXPECT_EQ(p, want);
    p.muted = true;
    ASSERT_TRUE(save_prefs(dir.path(), p, secrets));
    EXPECT_EQ(testkit::read_file(dir / "settings.json.unreadable"), damaged);
    EXPECT_TRUE(load_prefs(dir.path(), secrets).muted);
    ASSERT_TRUE(save_prefs(dir.path(), p, secrets));  // a readable file is not copied
    EXPECT_EQ(testkit::read_file(dir / "settings.json.unreadable"), damaged);
}

// A damaged file reads as the defaults like a missing one, and the checked
// load tells them apart; an empty file once held the user's choices, so it
// is damaged, not missing.
TEST(Prefs, CheckedLoadTellsADamagedFileFromAMissingOne) {
    enum class Disk { none, text, folder, dangling_link };
    struct Case {
        const char* what;
        Disk disk;
        const char* text;
        PrefsFileState state;
    };
    const Case cases[] = {
        {"no file", Disk::none, "", PrefsFileState::missing},
        {"empty file", Disk::text, "", PrefsFileState::damaged},
        {"a record", Disk::text, R"({"keepAudio":false,"memory":false})", PrefsFileState::read},
        {"a strict field spoilt", Disk::text, R"({"keepAudio":false,"memory":false,"muted":"yes"})",
         PrefsFileState::damaged},
        {"cut short", Disk::text, R"({"keepAudio":false,"mem)", PrefsFileState::damaged},
        {"white space only", Disk::text, " \n", PrefsFileState::damaged},
        {"a folder in its place", Disk::folder, "", PrefsFileState::damaged},
        {"a dangling link", Disk::dangling_link, "", PrefsFileState::damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        const fs::path file = dir / "settings.json";
        switch (c.disk) {
            case Disk::none:
                break;
            case Disk::text:
                testkit::write_file(file, c.text);
                break;
            case Disk::folder:
                fs::create_directory(file);
                break;
            case Disk::dangling_link:
                fs::create_symlink(dir / "gone.json", file);
                break;
        }
        const PrefsLoad load = load_prefs_checked(dir.path());
        EXPECT_EQ(load.state, c.state);
        EXPECT_EQ(load.prefs, load_prefs_without_key(dir.path()));
        if (c.state == PrefsFileState::read) {
            EXPECT_FALSE(load.prefs.keep_audio);
            EXPECT_EQ(load.prefs.memory, false);
        } else {
            EXPECT_TRUE(load.prefs.keep_audio);
            EXPECT_FALSE(load.prefs.memory);
        }
    }
}

TEST(Prefs, FailedSaveKeepsOldFileAndLeavesNoTemporary) {
    testkit::TempDir dir;
    MemorySecrets secrets;
    // settings.json is a non-empty folder: the rename fails.
    fs::create_directories(dir / "settings.json" / "x");
    auto st = save_prefs(dir.path(), default_prefs(), secrets);
    ASSERT_FALSE(st);
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "settings.json");
}

}  // namespace

// Reading without the secret store: the file's fields as load_prefs gives
// them, the key unknown unless an old file holds it, so that a save of these
// preferences could not clear the stored item.
TEST(Prefs, WithoutKeyReadsTheFileAndLeavesTheKeyUnknown) {
    testkit::TempDir dir;
    MemorySecrets secrets;
    secrets.item = "stored";
    testkit::write_file(dir / "settings.json", R"({"yourName":"Ann","keepAudio":false})");
    Prefs without = load_prefs_without_key(dir.path());
    Prefs with = load_prefs(dir.path(), secrets);
    EXPECT_TRUE(without.cloud_api_key_unknown);
    EXPECT_FALSE(without.cloud_api_key);
    EXPECT_EQ(*with.cloud_api_key, "stored");
    with.cloud_api_key.reset();
    with.cloud_api_key_unknown = true;
    EXPECT_EQ(without, with);

    testkit::write_file(dir / "settings.json", R"({"cloudApiKey":"old"})");
    without = load_prefs_without_key(dir.path());
    EXPECT_EQ(*without.cloud_api_key, "old");
    EXPECT_FALSE(without.cloud_api_key_unknown);
}
