// The Notes tab's view model from fixed facts (exact JSON and tables of
// memory sizes, download records and languages), and its commands through
// the dispatcher on a real support folder and a real model store.
#include "vobi-window/notes_pane.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <kit-fetch/store.hpp>
#include <kit-process/unique_fd.hpp>
#include <tarnwick-core/blobs.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/notes_download.hpp>
#include <vobi-core/records/product.hpp>

#include "views_fixture.hpp"
#include "vobi-window/async_runtime.hpp"
#include "vobi-window/dispatcher.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/window_host.hpp"

namespace vobi::window {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Half of these tests turn plain facts into the pane's JSON and compare it, with no disk or engine
// involved. The other half send commands through the dispatcher to a state whose support folder,
// model store, secret store and engine socket belong to the test. A command answers with the pane
// as it stands afterwards, so a test checks that reply together with what was saved, deleted or
// sent. The engine's socket is read after a command has returned, and reading empties it for the
// next check.
kit::words::Words words_in(std::string_view language) { return kit::words::load_words(kit::words::kProductSet, language); }

// Two zeros mean that the memory is unknown, not that the machine has none. The download and
// installed facts keep their defaults.
NotesPaneFacts facts_with(std::uint64_t ram, std::uint64_t vram, NotesTier tier = NotesTier::fast) {
    NotesPaneFacts facts;
    facts.prefs = default_prefs();
    facts.prefs.notes_model = tier;
    facts.memory = {ram, vram};
    return facts;
}

// Parsing the text again loses the order of the keys, since this JSON type sorts them. Tests
// through this helper therefore check values, and the order is checked on the serialized text
// itself.
json view(const NotesPaneFacts& facts, std::string_view language = "en") {
    return json::parse(serialize_notes_pane(words_in(language), facts).dump());
}

TEST(NotesPane, DefaultsAsExactJson) {
    NotesPaneFacts facts = facts_with(16 * gib, 0);
    // Not ready, at 50 percent and not stopped, which the pane words as a download going on.
    facts.voice_models = {false, 50, false};
    // The raw strings need the delimiter j because the text itself holds a bracket followed by a
    // quote, as in "Fast (5.3 GB)", which would end a plain raw string.
    const std::string expected = R"j({"lang":"en",)j"
        R"j("your_name":{"title":"Your name","text":"In place of “Me” in your notes and in what you share."},)j"
        R"j("name":"","me":"Me",)j"
        R"j("model":{"title":"Notes model","choices":[{"key":"fast","title":"Fast (5.3 GB)"},)j"
        R"j({"key":"balanced","title":"Balanced (9.0 GB) (needs 24 GB)"},)j"
        R"j({"key":"precise","title":"Precise (16.5 GB) (needs 36 GB)"}],"chosen":"fast",)j"
        R"j("line":"Balanced needs 24 GB of memory; Precise needs 36 GB.","share":null,"try_again":null,)j"
        R"j("unavailable":["balanced","precise"],"speed_tier":{"tier":"good","label":"Speed on this PC: Good"}},)j"
        R"j("models_inventory":[)j"
        R"j({"id":"fast","title":"Fast (5.3 GB)","installed":false,"active":true,"status_label":"-","remove_label":null},)j"
        R"j({"id":"balanced","title":"Balanced (9.0 GB)","installed":false,"active":false,"status_label":"-","remove_label":null},)j"
        R"j({"id":"precise","title":"Precise (16.5 GB)","installed":false,"active":false,"status_label":"-","remove_label":null}],)j"
        R"j("voice_models_title":"Vobi's models, once","voice_models_ready":false,)j"
        R"j("voice_models_status":"Downloading the model, 50%",)j"
        R"j("cloud":{"title":"Notes engine","text":"Local by default. Add your own API key only if you want cloud enhancement.",)j"
        R"j("choices":[{"key":"local","title":"On this PC (Private)"},{"key":"anthropic","title":"Anthropic"},)j"
        R"j({"key":"openai","title":"OpenAI"},{"key":"mistral","title":"Mistral"}],"provider":"local",)j"
        R"j("key_prompt":"API key (stored locally)","has_key":false,"saved":"Saved locally.",)j"
        R"j("model_prompt":"Model override (optional)","model":""},)j"
        R"j("export_folder":{"title":"Save as Markdown…","action":"Save","value":""},)j"
        R"j("keep_audio":{"title":"Keep the audio","text":"Off: the recording is deleted once the notes are written. The words stay."},)j"
        R"j("keep":true,)j"
        R"j("names":{"title":"Names from the call app","text":"Reads who is in the call and who is speaking in Meet, in Chrome or Firefox, to name the voices. Read only, and nothing leaves your PC."},)j"
        R"j("names_on":true,"names_note":null,)j"
        R"j("dictionary":{"title":"Dictionary","text":"Names and words Vobi should spell your way.","words":[],)j"
        R"j("prompt":"Add a word","add":"Add"}})j";
    // Compared as text, so the order of the keys and each null count too.
    EXPECT_EQ(serialize_notes_pane(words_in("en"), facts).dump(), expected);
}

TEST(NotesPane, SettingsShownBesideTheModel) {
    NotesPaneFacts facts = facts_with(0, 0);
    facts.prefs.your_name = "Ada";
    facts.prefs.cloud_provider = "mistral";
    facts.prefs.cloud_model = "large";
    facts.prefs.export_folder = "/home/ada/Notes";
    facts.prefs.keep_audio = false;
    // The setting is stored as a refusal and shown as a permission, so true here gives names_on
    // false.
    facts.prefs.no_call_context = true;
    facts.prefs.words = {"Vobi", "Tarnwick"};
    facts.has_key = true;
    facts.voice_models = {true, 100, false};
    // Taken now and not touched by later changes to the facts, so the checks on this pane further
    // down still see the voice models as ready.
    const json pane = view(facts);
    EXPECT_EQ(pane["name"], "Ada");
    EXPECT_EQ(pane["cloud"]["provider"], "mistral");
    EXPECT_EQ(pane["cloud"]["model"], "large");
    EXPECT_EQ(pane["cloud"]["has_key"], true);
    EXPECT_EQ(pane["export_folder"]["value"], "/home/ada/Notes");
    EXPECT_EQ(pane["keep"], false);
    EXPECT_EQ(pane["names_on"], false);
    EXPECT_EQ(pane["names_note"], nullptr);
    EXPECT_EQ(pane["dictionary"]["words"], json::parse(R"j([{"word":"Vobi","remove":"Remove Vobi"},)j"
                                                       R"j({"word":"Tarnwick","remove":"Remove Tarnwick"}])j"));
    EXPECT_EQ(pane["voice_models_ready"], true);
    EXPECT_EQ(pane["voice_models_status"], "The voice models are ready.");
    // A fetch that stopped is not shown as a download going on.
    facts.voice_models = {false, 30, true};
    EXPECT_EQ(view(facts)["voice_models_status"], "The voice models didn't download. Check your connection.");
    // Memory unknown: nothing rated, nothing suffixed or disabled.
    EXPECT_FALSE(pane["model"].contains("unavailable"));
    // The key is missing altogether, rather than null or empty.
    EXPECT_FALSE(pane["model"].contains("speed_tier"));
    EXPECT_EQ(pane["model"]["choices"][2]["title"], "Precise (16.5 GB)");
}

TEST(NotesPane, TiersRatedOnTheMachinesMemory) {
    struct Case {
        NotesTier stored;
        std::uint64_t ram, vram;
        std::vector<std::string> unavailable;
        std::string speed, line;
        std::vector<bool> suffixed;
    };
    // A tier is suffixed when the machine cannot hold it, and unavailable is that same set without
    // the stored tier. With precise stored on 16 GiB and no card, balanced and precise are
    // suffixed but only balanced is disabled. A card can make up for main memory: 16 GiB with a 12
    // GiB card takes balanced, which 16 GiB alone does not.
    for (const Case& c : std::initializer_list<Case>{
             {NotesTier::fast, 8 * gib, 0, {"balanced", "precise"}, "slow",
              "Balanced needs 24 GB of memory; Precise needs 36 GB.", {false, true, true}},
             {NotesTier::fast, 16 * gib, 12 * gib, {"precise"}, "fast", "Precise needs 36 GB of memory.",
              {false, false, true}},
             {NotesTier::fast, 64 * gib, 0, {}, "good", "Notes in seconds.", {false, false, false}},
             {NotesTier::balanced, 32 * gib, 12 * gib, {"precise"}, "fast", "Richer notes for 24 GB+ PCs.",
              {false, false, true}},
             {NotesTier::balanced, 24 * gib, 4 * gib, {"precise"}, "good", "Richer notes for 24 GB+ PCs.",
              {false, false, true}},
             {NotesTier::balanced, 36 * gib, 8 * gib, {}, "fast", "Richer notes for 24 GB+ PCs.", {false, false, false}},
             {NotesTier::balanced, 24 * gib, 0, {"precise"}, "slow", "Richer notes for 24 GB+ PCs.",
              {false, false, true}},
             {NotesTier::precise, 16 * gib, 0, {"balanced"}, "unusable",
              "Better next steps, written more slowly. Needs 36 GB of memory.",
              {false, true, true}},
             {NotesTier::fast, 4 * gib, 6 * gib, {"balanced", "precise"}, "fast",  // the card holds it
              "Balanced needs 24 GB of memory; Precise needs 36 GB.", {false, true, true}},
             {NotesTier::fast, 4 * gib, 2 * gib, {"balanced", "precise"}, "unusable",
              "Balanced needs 24 GB of memory; Precise needs 36 GB.", {true, true, true}},
         }) {
        const json model = view(facts_with(c.ram, c.vram, c.stored))["model"];
        const std::string at = std::to_string(c.ram / gib) + "/" + std::to_string(c.vram / gib);
        // The default lets a missing key and an empty list both pass where nothing is unavailable.
        EXPECT_EQ(model.value("unavailable", json::array()), json(c.unavailable)) << at;
        EXPECT_EQ(model["speed_tier"]["tier"], c.speed) << at;
        EXPECT_EQ(model["line"], c.line) << at;
        for (std::size_t i = 0; i < 3; ++i) {
            // A title without the suffix can end in "GB)" as well, as "Fast (5.3 GB)" does, so the
            // word "needs" is what tells the two apart.
            EXPECT_EQ(model["choices"][i]["title"].get<std::string>().ends_with("GB)") &&
                          model["choices"][i]["title"].get<std::string>().find("needs") != std::string::npos,
                      c.suffixed[i])
                << at << " " << i;
        }
    }
}

TEST(NotesPane, LanguagesOfTheSuffixAndTheSpeed) {
    struct Case {
        std::string_view language, balanced_suffix, label;
    };
    // 16 GiB without a card is too little for balanced and good for fast, so one view shows both
    // the suffix and the rating. French also changes the unit, from GB to Go.
    for (const Case& c : std::initializer_list<Case>{
             {"en", " (needs 24 GB)", "Speed on this PC: Good"},
             {"fr", " (requiert 24 Go)", "Vitesse sur ce PC : Bonne"},
             {"de", " (benötigt 24 GB)", "Geschwindigkeit auf diesem PC: Gut"},
             {"ja", " (24 GB 必要)", "この PC での速度: 良好"},
             {"zh-Hans", " (需要 24 GB)", "此电脑速度：良好"},
             {"zh-Hant", " (需要 24 GB)", "此電腦速度：良好"},
         }) {
        const json model = view(facts_with(16 * gib, 0), c.language)["model"];
        EXPECT_TRUE(model["choices"][1]["title"].get<std::string>().ends_with(c.balanced_suffix))
            << c.language << " " << model["choices"][1]["title"];
        EXPECT_EQ(model["speed_tier"]["label"], c.label) << c.language;
    }
    // Each translation keeps its own browser pair, turned to Firefox.
    for (const std::string_view language : kit::words::kTableLanguages) {
        const std::string text = view(facts_with(0, 0), language)["names"]["text"];
        EXPECT_EQ(text.find("Edge"), std::string::npos) << language << ": " << text;
    }
}

TEST(NotesPane, TheDownloadRecordOfEachTier) {
    // A fixed time, so that the ages in the table are exact and do not depend on the clock.
    const double now = 1'700'000'000;
    struct Case {
        std::string text;
        NotesTier tier;
        TierDownload download;
    };
    // Builds the text with the function that writes the real record, so these rows check that
    // writer and reader agree. The rows written out by hand cover shapes it would not produce. The
    // age is taken off the fixed time.
    const auto record = [&](std::string_view tier, std::string_view state, double share, double age) {
        return notes_download_text(tier == "fast" ? NotesTier::fast : tier == "balanced" ? NotesTier::balanced
                                                                                          : NotesTier::precise,
                                   state == "getting"  ? DownloadState::getting
                                   : state == "failed" ? DownloadState::failed
                                                       : DownloadState::no_room,
                                   share, now - age);
    };
    using K = NotesDownloadKind;
    // A download counts as going on up to 30 seconds after its last record; at 31 it counts as
    // failed. A missing or null share reads as 0 and 2.5 is held at 1. Text after the JSON, a
    // missing time, another tier's record or a word spelled differently gives idle: the state is
    // "noRoom", so "no_room" is not known.
    for (const Case& c : std::initializer_list<Case>{
             {record("fast", "getting", 0.426, 5), NotesTier::fast, {K::downloading, 0.426}},
             {record("fast", "getting", 0.426, 31), NotesTier::fast, {K::failed, 0}},
             {record("fast", "getting", 0.426, 30), NotesTier::fast, {K::downloading, 0.426}},
             {record("fast", "getting", 0.426, 5), NotesTier::balanced, {K::idle, 0}},
             {record("precise", "noRoom", 0, 5), NotesTier::precise, {K::no_room, 0}},
             {record("balanced", "failed", 0, 5), NotesTier::balanced, {K::failed, 0}},
             {R"j(["fast","getting",0.5,1700000000])j", NotesTier::fast, {K::downloading, 0.5}},
             {R"j({"model":"fast","state":"getting","at":1700000000,"other":1})j", NotesTier::fast, {K::downloading, 0}},
             {R"j({"model":"fast","state":"getting","share":null,"at":1700000000})j", NotesTier::fast, {K::downloading, 0}},
             {R"j({"model":"fast","state":"getting","share":2.5,"at":1700000000})j", NotesTier::fast, {K::downloading, 1}},
             {R"j({"model":"fast","state":"getting","share":0.5,"at":1700000000} x)j", NotesTier::fast, {K::idle, 0}},
             {R"j({"model":"Fast","state":"getting","share":0.5,"at":1700000000})j", NotesTier::fast, {K::idle, 0}},
             {R"j({"model":"fast","state":"no_room","at":1700000000})j", NotesTier::fast, {K::idle, 0}},
             {R"j({"model":"fast","state":"getting","share":0.5})j", NotesTier::fast, {K::idle, 0}},
             {"", NotesTier::fast, {K::idle, 0}},
         }) {
        EXPECT_EQ(notes_download_from_text(c.text, c.tier, now), c.download) << c.text;
    }
    testkit::TempDir support;
    // No record has been saved in this folder yet, which reads as the default state and not as an
    // error.
    EXPECT_EQ(read_notes_download_state(support.path(), NotesTier::fast, now), TierDownload{});
    ASSERT_TRUE(save_notes_download_state(support.path(), NotesTier::precise, DownloadState::no_room, 0, now));
    EXPECT_EQ(read_notes_download_state(support.path(), NotesTier::precise, now).kind, K::no_room);
}

TEST(NotesPane, TheChosenTiersDownloadAndTheInventory) {
    NotesPaneFacts facts = facts_with(16 * gib, 0);
    // The arrays go by tier in the order fast, balanced, precise, as the inventory does.
    facts.downloads[0] = {NotesDownloadKind::downloading, 0.426};
    facts.downloads[1] = {NotesDownloadKind::downloading, 0.5};
    // Balanced is installed and downloading at once: its status shows the download, while the
    // offer to remove it stays.
    facts.installed = {false, true, true};
    json pane = view(facts);
    // 0.426 is cut to 42% and not rounded up to 43%, while the share below keeps its full value.
    EXPECT_EQ(pane["model"]["line"], "Downloading once: 42%");
    EXPECT_EQ(pane["model"]["share"], 0.426);
    EXPECT_EQ(pane["model"]["try_again"], nullptr);
    EXPECT_EQ(pane["models_inventory"][0]["status_label"], "42%");
    EXPECT_EQ(pane["models_inventory"][1]["status_label"], "50%");
    EXPECT_EQ(pane["models_inventory"][1]["remove_label"], "Remove Balanced");
    EXPECT_EQ(pane["models_inventory"][2]["status_label"], "Done");
    EXPECT_EQ(pane["models_inventory"][2]["installed"], true);

    // Once the download has failed, the share goes back to null and the offer to try again
    // appears.
    facts.downloads[0] = {NotesDownloadKind::failed, 0};
    pane = view(facts);
    EXPECT_EQ(pane["model"]["line"], "The download stopped. Check your connection.");
    EXPECT_EQ(pane["model"]["try_again"], "Try again");
    EXPECT_EQ(pane["model"]["share"], nullptr);

    facts.prefs.notes_model = NotesTier::precise;
    facts.downloads[2] = {NotesDownloadKind::no_room, 0};
    pane = view(facts);
    // The 18 GB are free disk space, not the 36 GB of memory this tier needs. The state of the
    // download takes the place of the line about memory.
    EXPECT_EQ(pane["model"]["line"], "Not enough free space: this model needs 18 GB.");
    EXPECT_EQ(pane["models_inventory"][2]["active"], true);
    EXPECT_EQ(pane["models_inventory"][2]["remove_label"], nullptr);  // the chosen one stays
    EXPECT_EQ(pane["model"]["unavailable"], json::array({"balanced"}));  // never the chosen tier
    EXPECT_TRUE(view(facts, "fr")["model"]["line"].get<std::string>().ends_with("nécessite 18 Go."));
}

// --- Commands -----------------------------------------------------------------

// A secret store that counts its lookups.
class CountingSecrets final : public SecretStore {
public:
    std::optional<std::string> key;
    // Counts lookups alone, not saves or clears, which is how a test can tell that a change of the
    // key did not ask the store again.
    int lookups = 0;
    std::expected<std::optional<std::string>, Error> lookup() override {
        ++lookups;
        return key;
    }
    std::expected<void, Error> store(std::string_view secret) override {
        key = std::string(secret);
        return {};
    }
    std::expected<void, Error> clear() override {
        key.reset();
        return {};
    }
};

// Looked up on each call rather than kept, because the set-up below swaps the catalogue for one
// with small files.
const CatalogueModel& balanced() { return catalogue_model(NotesTier::balanced); }
const CatalogueModel& precise() { return catalogue_model(NotesTier::precise); }

// A window state on a temporary folder, with a socket standing in for the engine's. The members
// are declared in the order they depend on each other: the state is built from the folder, the
// secrets and the memory, so those come first.
struct NotesCommands : testing::Test {
    testkit::TempDir dir;
    testkit::ScopedEnv env;
    std::shared_ptr<CountingSecrets> secrets = std::make_shared<CountingSecrets>();
    // Too little for the precise tier, so a test that wants it taken has to change this first.
    MachineMemory memory{16 * gib, 8 * gib};
    Vobi state = [this] {
        Vobi s;
        s.support = dir / "support";
        s.words = words_in("en");
        // Reads the member at each call, so a test can change the memory between two commands.
        s.machine_memory = [this] { return memory; };
        s.secrets = secrets;
        return s;
    }();
    NoWindows host;
    kit::process::UniqueFd engine;

    void SetUp() override {
        fs::create_directories(state.support);
        fs::create_directories(dir / "run");
        // The runtime folder has to point into the test's own before a command runs, so that the
        // command reaches this socket and not that of an engine running on the machine.
        env.set("XDG_RUNTIME_DIR", (dir / "run").string());
        engine = listen_at(dir / "run" / "vobi.sock");
        // The balanced and precise tiers as small generated files.
        const std::string catalogue = json{{balanced().id, file_row(balanced(), "balanced weights")},
                                           {precise().id, file_row(precise(), "precise weights")}}
                                          .dump();
        testkit::write_file(dir / "catalogue.json", catalogue);
        // The sizes and hashes in this catalogue come from short texts, so a model can be put into
        // the store without its real weights.
        ASSERT_TRUE(install_test_catalogue(dir / "catalogue.json"));
    }
    void TearDown() override {
        // The catalogue installed for the test is not a member of the fixture and does not go away
        // with it. An empty one takes its place, so that the small files' sizes and hashes do not
        // reach later tests.
        testkit::write_file(dir / "catalogue.json", "{}");
        (void)install_test_catalogue(dir / "catalogue.json");
    }

    static json file_row(const CatalogueModel& model, const std::string& body) {
        // The inner braces become a JSON object, as they are pairs that each start with a string,
        // and the array around it makes a list of one file. Size and hash come from the body, so a
        // store that checks them accepts just this text.
        return json::array({{{"name", model.files.front().name}, {"size", body.size()}, {"sha256", tarnwick::sha256_hex(body)}}});
    }
    static kit::process::UniqueFd listen_at(const fs::path& path) {
        // Without the non-blocking flag, accepting would wait forever once no connection is left.
        // The close-on-exec flag keeps the socket out of programs the code under test may start.
        kit::process::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds, and the structure starts zeroed, so
        // the path always ends in a zero.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Connections queue here without being accepted, so a command can connect, write and
        // return before the test looks.
        EXPECT_EQ(listen(fd.get(), 4), 0);
        return fd;
    }
    // The words that reached the engine's socket by the time the command ended.
    std::string words_sent() {
        // Takes the waiting connections one after another and joins their texts. They are used up
        // by this, so a second call returns just what came in since.
        std::string got;
        while (true) {
            // An accepted socket does not inherit the non-blocking flag on Linux, so the reads
            // below wait until the sender closes its end and no half-written word is returned.
            kit::process::UniqueFd client(accept(engine.get(), nullptr, nullptr));
            if (client.get() < 0) return got;
            char buffer[64];
            ssize_t n;
            while ((n = read(client.get(), buffer, sizeof buffer)) > 0) got.append(buffer, std::size_t(n));
        }
    }

    // Arguments go in as text and the reply comes back as text, so a test passes through the same
    // parsing as a real command. An error is handed on unchanged for the test to examine.
    std::expected<json, std::string> call(std::string_view name, const json& args) {
        const CommandReply got = views_fixture::dispatched(state, host, name, args.dump(), "settings");
        if (!got) return std::unexpected(got.error());
        return json::parse(*got);
    }
    json ok(std::string_view name, const json& args = json::object()) {
        auto reply = call(name, args);
        // EXPECT and not ASSERT, as the latter returns without a value and cannot be used in a
        // function that has one. After a failure the caller gets a null value.
        EXPECT_TRUE(reply) << name << ": " << (reply ? "" : reply.error());
        return reply ? *reply : json();
    }
    std::string settings_text() const {
        const fs::path file = state.support / "settings.json";
        // Empty when nothing has been saved yet, so a comparison before and after also works
        // without a file.
        return fs::exists(file) ? testkit::read_file(file) : std::string();
    }
    fs::path store_root() const { return state.support / "Tarnwick"; }
    // The engine's way of putting a model it has on disk into the store.
    void adopt(const CatalogueModel& model, const std::string& body) {
        const fs::path folder = dir / ("from-" + model.id);
        fs::create_directories(folder);
        testkit::write_file(folder / model.files.front().name, body);
        // The body must be the text this model's catalogue row was made from, or size and hash do
        // not match. A failing ASSERT here leaves this helper but not the test that called it.
        ASSERT_TRUE(kit::fetch::store_adopt_local_model(store_root(), folder, model, model_store_app_id, product_name, true));
    }
};

TEST_F(NotesCommands, ChangesAreSavedAndANewTierPokesTheEngine) {
    json pane = ok("notes_change", {{"change", {{"kind", "keepAudio"}, {"on", false}}}});
    EXPECT_EQ(pane["keep"], false);
    // A setting that does not concern the notes model is saved without a word to the engine.
    EXPECT_EQ(words_sent(), "");

    // The stored tier again: saved, nothing sent.
    ok("notes_change", {{"change", {{"kind", "model"}, {"id", "fast"}}}});
    EXPECT_EQ(words_sent(), "");
    // A tier in another letter case is no tier: saved unchanged, nothing sent.
    ok("notes_change", {{"change", {{"kind", "model"}, {"id", "Balanced"}}}});
    EXPECT_EQ(words_sent(), "");

    // Above the 24 GB that balanced needs, so the change is not refused for lack of memory.
    memory = {32 * gib, 0};
    pane = ok("notes_change", {{"change", {{"kind", "model"}, {"id", "balanced"}}}});
    EXPECT_EQ(pane["model"]["chosen"], "balanced");
    EXPECT_EQ(words_sent(), "notes-model\n");
    // The file is searched as well as the reply, because the pane alone would not show that the
    // choice reached the disk.
    EXPECT_NE(settings_text().find("\"notesModel\": \"balanced\""), std::string::npos) << settings_text();
}

TEST_F(NotesCommands, ATierThisMachineCannotRunIsRefused) {
    ok("notes_change", {{"change", {{"kind", "yourName"}, {"name", " Ada "}}}});
    // Taken after a first save, so there is a real file to compare, and the refusal must leave it
    // the same to the last byte.
    const std::string before = settings_text();
    // A refusal is an ordinary reply and not an error: the pane comes back with the old tier still
    // chosen.
    const json pane = ok("notes_change", {{"change", {{"kind", "model"}, {"id", "precise"}}}});
    EXPECT_EQ(pane["model"]["chosen"], "fast");
    EXPECT_EQ(pane["name"], "Ada");
    EXPECT_EQ(settings_text(), before);
    EXPECT_EQ(words_sent(), "");

    // Memory unknown: taken, and the engine told.
    memory = {};
    // The tier refused a moment ago is taken now, since with unknown memory nothing is rated and
    // so nothing can be ruled out.
    EXPECT_EQ(ok("notes_change", {{"change", {{"kind", "model"}, {"id", "precise"}}}})["model"]["chosen"], "precise");
    EXPECT_EQ(words_sent(), "notes-model\n");
}

TEST_F(NotesCommands, BadChangesAndFailedSavesTouchNothing) {
    struct Case {
        json change;
        std::string_view names;
    };
    // One row each for a missing field, a value of the wrong type and a kind that does not exist.
    // The second member is the word the error must hold.
    for (const Case& c : std::initializer_list<Case>{
             {{{"kind", "names"}}, "on"},
             {{{"kind", "keepAudio"}, {"on", "yes"}}, "a boolean"},
             {{{"kind", "pause"}}, "pause"},
         }) {
        const auto reply = call("notes_change", {{"change", c.change}});
        ASSERT_FALSE(reply) << c.change;
        // The error also has to name the argument and the command, so that its reader can tell
        // where the bad value came from.
        for (const std::string_view word : {std::string_view("change"), std::string_view("notes_change"), c.names}) {
            EXPECT_NE(reply.error().find(word), std::string::npos) << reply.error();
        }
    }
    // The arguments are turned down before anything is saved, so not even a file of defaults
    // appears.
    EXPECT_FALSE(fs::exists(state.support / "settings.json"));

    // A settings file that cannot be read or replaced: every save fails with
    // its text, the pane still answers, a refused tier still answers it.
    fs::create_directories(state.support / "settings.json");
    const auto failed = call("notes_change", {{"change", {{"kind", "keepAudio"}, {"on", false}}}});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("settings.json"), std::string::npos) << failed.error();
    EXPECT_TRUE(ok("notes_pane").contains("model"));
    // Needs no save, as the tier is refused for its memory first, so the broken settings file does
    // not turn the reply into an error.
    EXPECT_EQ(ok("notes_change", {{"change", {{"kind", "model"}, {"id", "precise"}}}})["model"]["chosen"], "fast");
    EXPECT_TRUE(fs::is_directory(state.support / "settings.json"));
}

TEST_F(NotesCommands, TheKeyIsAskedForOnceAndNeverShown) {
    secrets->key = "sk-secret";
    // The first pane asks the store behind it and shows no key until the
    // store has answered.
    (void)ok("notes_pane");
    // Waits for the answer itself and not for a fixed time; the minute is just the point at which
    // the test gives up.
    ASSERT_TRUE(state.cloud_key->wait_known(std::chrono::seconds(60)));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ok("notes_pane")["cloud"]["has_key"], true);
    // Four panes have been asked for by now, and the store was asked once.
    EXPECT_EQ(secrets->lookups, 1);

    // A key of nothing but spaces removes the stored one, and the pane knows it at once.
    json pane = ok("notes_change", {{"change", {{"kind", "cloudApiKey"}, {"key", "   "}}}});
    EXPECT_EQ(pane["cloud"]["has_key"], false);
    EXPECT_EQ(secrets->key, std::nullopt);
    // The spaces around the key are cut off before it is stored.
    pane = ok("notes_change", {{"change", {{"kind", "cloudApiKey"}, {"key", " sk-new "}}}});
    EXPECT_EQ(pane["cloud"]["has_key"], true);
    EXPECT_EQ(secrets->key, "sk-new");
    // The pane says that there is a key but never holds its text, and the settings file does not
    // hold it either.
    EXPECT_EQ(pane.dump().find("sk-new"), std::string::npos);
    EXPECT_EQ(settings_text().find("sk-new"), std::string::npos);
    // Still one after a removal and a new key: the known answer is updated by the change itself,
    // without asking the store again.
    EXPECT_EQ(secrets->lookups, 1);
}

// A store that holds its answer until the test lets it go.
class HeldSecrets final : public SecretStore {
public:
    std::expected<std::optional<std::string>, Error> lookup() override {
        std::unique_lock guard(mutex_);
        // Waits on the flag and not on the signal alone, so a release that came before the lookup
        // is not missed and a spurious wake-up does not let it through.
        released_.wait(guard, [this] { return go_; });
        return std::optional<std::string>("sk-held");
    }
    std::expected<void, Error> store(std::string_view) override { return {}; }
    std::expected<void, Error> clear() override { return {}; }
    void release() {
        {
            // The flag changes under the mutex, as otherwise the change could fall between the
            // waiter's check and its sleep, and the wake-up would be lost.
            const std::lock_guard guard(mutex_);
            go_ = true;
        }
        // Sent after the lock is given up, so the woken thread does not run straight into a held
        // mutex.
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool go_ = false;
};

// The pane never waits on the secret store: while it has not answered, the
// pane says there is no key, and shows the key once the answer is in.
TEST_F(NotesCommands, ASecretStoreThatDoesNotAnswerNeverHoldsThePane) {
    auto held = std::make_shared<HeldSecrets>();
    // Replaced before the first pane is asked for, since that pane is what starts the lookup.
    state.secrets = held;
    // Each of these has to return while the lookup is still held; a pane that waited for it would
    // hang the test here.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ok("notes_pane")["cloud"]["has_key"], false);
    // A wait of zero just asks whether the answer is in, and so confirms that the panes above were
    // made without it.
    EXPECT_FALSE(state.cloud_key->wait_known(std::chrono::milliseconds(0)));
    // The checks before this do not end the test when they fail, so the release is always reached
    // and no lookup is left waiting.
    held->release();
    ASSERT_TRUE(state.cloud_key->wait_known(std::chrono::seconds(60)));
    EXPECT_EQ(ok("notes_pane")["cloud"]["has_key"], true);
}

TEST_F(NotesCommands, TryingAgainTellsTheEngine) {
    // The failed state goes to the disk as a record, which the pane then reads back as it would a
    // real one.
    ASSERT_TRUE(save_notes_download_state(state.support, NotesTier::fast, DownloadState::failed, 0, wall_now(state)));
    const json pane = ok("notes_try_again");
    EXPECT_EQ(pane["model"]["try_again"], "Try again");  // the engine has not answered yet
    // The same word as for a newly chosen tier.
    EXPECT_EQ(words_sent(), "notes-model\n");
}

TEST_F(NotesCommands, DeletingAModelReleasesItUnderTheStoresApplicationId) {
    // Enough for every tier, so that memory plays no part when precise is chosen further down.
    memory = {64 * gib, 0};
    adopt(balanced(), "balanced weights");
    adopt(precise(), "precise weights");
    // An older copy under Models/ goes too.
    fs::create_directories(state.support / "Models" / balanced().id);
    testkit::write_file(state.support / "Models" / balanced().id / balanced().files.front().name, "balanced weights");
    json pane = ok("notes_pane");
    EXPECT_EQ(pane["models_inventory"][1]["installed"], true);
    EXPECT_EQ(pane["models_inventory"][1]["remove_label"], "Remove Balanced");

    // The engine holds the model: the old copy goes, the store keeps it.
    {
        // The lease lasts to the end of this block. The delete inside it must leave the store's
        // copy, and the one after it can succeed because the lease is gone.
        auto lease = kit::fetch::store_lease_model(store_root(), balanced(), model_store_app_id);
        ASSERT_TRUE(lease);
        pane = ok("delete_notes_model", {{"id", "balanced"}});
        EXPECT_FALSE(fs::exists(state.support / "Models" / balanced().id));
        EXPECT_TRUE(kit::fetch::store_resolve_installed(store_root(), balanced()));
        EXPECT_EQ(pane["models_inventory"][1]["installed"], true);
    }
    // Released: gone from the store, its files with it.
    pane = ok("delete_notes_model", {{"id", "balanced"}});
    EXPECT_FALSE(kit::fetch::store_resolve_installed(store_root(), balanced()));
    // The store names a file by the hash of its content, so the path follows from the text alone.
    // Checking it shows that the bytes went, and not just the entry.
    EXPECT_FALSE(fs::exists(tarnwick::blob_path(store_root(), tarnwick::sha256_hex("balanced weights"))));
    EXPECT_EQ(pane["models_inventory"][1]["installed"], false);

    // Another application uses precise: it stays.
    auto store = kit::fetch::open_store_registry(store_root());
    ASSERT_TRUE(store);
    // The use has to be recorded under the same identifier the store gives this model, or it would
    // not count as a use of it.
    const std::string uid = tarnwick::model_source_uri(kit::fetch::model_spec_from_entry(precise()));
    ASSERT_TRUE(tarnwick::record_model_use(*store, uid, "org.other", std::nullopt, tarnwick::PinRequest::Keep, "ensure"));
    // Fast is still the chosen tier here, so what keeps precise is the other application's use and
    // not the rule for the chosen one.
    pane = ok("delete_notes_model", {{"id", "precise"}});
    EXPECT_TRUE(kit::fetch::store_resolve_installed(store_root(), precise()));
    EXPECT_EQ(pane["models_inventory"][2]["installed"], true);

    // The chosen tier, or a word in another case: nothing is deleted.
    fs::create_directories(state.support / "Models" / precise().id);
    // The delete for balanced removed its folder here even while the store kept the model. A file
    // that survives in this one therefore shows that the command did nothing, not merely that the
    // store refused.
    testkit::write_file(state.support / "Models" / precise().id / "keep", "x");
    // Precise has to be the chosen tier before the delete is sent, as that is the case under test.
    ok("notes_change", {{"change", {{"kind", "model"}, {"id", "precise"}}}});
    ok("delete_notes_model", {{"id", "precise"}});
    ok("delete_notes_model", {{"id", "Balanced"}});
    EXPECT_TRUE(fs::exists(state.support / "Models" / precise().id / "keep"));
}

}  // namespace
}  // namespace vobi::window
