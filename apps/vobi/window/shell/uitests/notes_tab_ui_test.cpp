// The settings window's Notes tab on the real engine under Xvfb, against a
// support folder of its own and a fixed machine: the tiers this PC runs, the
// edits each control sends, the download moving every second of the page's
// (fake) clock without touching the fields, removing a model, and snapshots
// in light and dark to look at.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tarnwick-core/blobs.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/notes_download.hpp>

#include "harness.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;

namespace {

using uitest::script;

nlohmann::json settings(Harness& h) {
    const fs::path file = h.support() / "settings.json";
    return fs::exists(file) ? nlohmann::json::parse(testkit::read_file(file)) : nlohmann::json::object();
}

// The desktop's secret store, kept in memory.
class KeptSecrets final : public vobi::SecretStore {
public:
    std::optional<std::string> key;
    std::expected<std::optional<std::string>, vobi::Error> lookup() override { return key; }
    std::expected<void, vobi::Error> store(std::string_view secret) override {
        key = std::string(secret);
        return {};
    }
    std::expected<void, vobi::Error> clear() override {
        key.reset();
        return {};
    }
};

void on_this_machine(Harness& h, MachineMemory memory, const std::shared_ptr<KeptSecrets>& secrets) {
    h.state().machine_memory = [memory] { return memory; };
    h.state().secrets = secrets;
}

void open_notes_tab(Harness& h, const std::string& settings_json) {
    testkit::write_file(h.support() / "settings.json", settings_json);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
}

TEST(NotesTab, ShowsWhatThisPcRunsAndSendsEachEdit) {
    for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
        Harness h(theme);
        auto secrets = std::make_shared<KeptSecrets>();
        on_this_machine(h, {16 * gib, 0}, secrets);
        open_notes_tab(h, R"({"settingsTab":"notes","words":["Vobi"],"yourName":"Ada"})");
        EXPECT_EQ(h.run_js("main", script(R"JS(
            await waitFor(() => document.querySelector('[data-pane="notes"] #notes-model'));
            const pane = document.querySelector('[data-pane="notes"]');
            return [[...pane.querySelectorAll('#notes-model option')].map((o) => [o.textContent, o.disabled]),
                    document.getElementById('notes-model-line').textContent,
                    pane.querySelector('.speed').dataset.speed,
                    [...pane.querySelectorAll('[data-model] .model-state')].map((n) => n.textContent),
                    document.getElementById('your-name').value,
                    [...pane.querySelectorAll('[data-word]')].map((b) => b.getAttribute('aria-label')),
                    document.getElementById('cloud-key') === null];
        )JS")),
                  R"j([[["Fast (5.3 GB)",false],["Balanced (9.0 GB) (needs 24 GB)",true],)j"
                  R"j(["Precise (16.5 GB) (needs 36 GB)",true]],)j"
                  R"j("Balanced needs 24 GB of memory; Precise needs 36 GB.","good",[],"Ada",)j"
                  R"j(["Remove Vobi"],true])j");
        // The window follows the drawn pane's height before it is looked at.
        h.run_js("main", R"JS(
            await new Promise((done) => {
              if (window.innerHeight > 400) done();
              else window.addEventListener('resize', done, { once: true });
            });
            return 0;
        )JS");
        h.snapshot("main", theme == WindowTheme::light ? "settings-notes-light" : "settings-notes-dark");
        if (theme == WindowTheme::dark) continue;

        // The name, a word added and one removed, the switches.
        h.run_js("main", script(R"JS(
            const name = document.getElementById('your-name');
            name.value = '  Ada Lovelace ';
            name.dispatchEvent(new Event('change'));
            await waitFor(() => document.getElementById('your-name')?.value === 'Ada Lovelace');
            const add = document.getElementById('add-word');
            add.value = ' Tarnwick ';
            add.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
            await waitFor(() => document.querySelector('[data-word="Tarnwick"]'));
            document.querySelector('[data-word="Vobi"]').click();
            await waitFor(() => !document.querySelector('[data-word="Vobi"]'));
            document.querySelector('[data-pane="notes"] .switch[aria-label="Keep the audio"]').click();
            await waitFor(() => document.querySelector('.switch[aria-label="Keep the audio"][aria-checked="false"]'));
            return 0;
        )JS"));
        const auto stored = settings(h);
        EXPECT_EQ(stored["yourName"], "Ada Lovelace");
        EXPECT_EQ(stored["words"], nlohmann::json::array({"Tarnwick"}));
        EXPECT_EQ(stored["keepAudio"], false);

        // A cloud provider shows the key and model fields; the key typed is
        // stored in the secret store, never shown or kept in the page.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            const pick = [...document.querySelectorAll('[data-pane="notes"] select')].find((s) => s.id !== 'notes-model');
            pick.selectedIndex = 3;
            pick.dispatchEvent(new Event('change'));
            await waitFor(() => document.getElementById('cloud-key'));
            const key = document.getElementById('cloud-key');
            const before = key.placeholder;
            key.value = 'sk-test-1';
            key.dispatchEvent(new Event('change'));
            await waitFor(() => document.getElementById('cloud-saved'));
            const after = document.getElementById('cloud-key');
            return [before, after.value, after.placeholder.length, document.body.textContent.includes('sk-test-1')];
        )JS")),
                  R"j(["API key (stored locally)","",8,false])j");
        EXPECT_EQ(secrets->key, "sk-test-1");
        EXPECT_EQ(settings(h)["cloudProvider"], "mistral");
        EXPECT_EQ(testkit::read_file(h.support() / "settings.json").find("sk-test-1"), std::string::npos);

        // The export block: the folder is stored and the notes saved there.
        const fs::path folder = h.support() / "exported";
        fs::create_directories(folder);
        h.run_js("main", script(R"JS(
            const field = document.getElementById('export-folder');
            field.value = )JS" + nlohmann::json(folder.string()).dump() + R"JS(;
            document.getElementById('export-save').click();
            await waitFor(() => document.getElementById('export-folder').value !== '' &&
                                !document.getElementById('export-save').disabled);
            return 0;
        )JS"));
        EXPECT_EQ(settings(h)["exportFolder"], folder.string());
        EXPECT_EQ(h.run_js("main", "return window.__violations;"), "[]");
    }
}

// The page's clock is faked: each second asks for the pane again; a
// download that moves redraws the model block only, so a field being
// typed in stays as it is; another tab stops the asking.
TEST(NotesTab, ADownloadMovesEverySecondAndAModelCanBeRemoved) {
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    auto secrets = std::make_shared<KeptSecrets>();
    on_this_machine(h, {64 * gib, 0}, secrets);
    // Balanced as a small generated file already on disk.
    const vobi::CatalogueModel& balanced = vobi::catalogue_model(vobi::NotesTier::balanced);
    const std::string body = "balanced weights";
    const nlohmann::json catalogue = {{balanced.id, nlohmann::json::array({{{"name", balanced.files.front().name},
                                                                           {"size", body.size()},
                                                                           {"sha256", tarnwick::sha256_hex(body)}}})}};
    testkit::write_file(h.support() / "catalogue.json", catalogue.dump());
    ASSERT_TRUE(vobi::install_test_catalogue(h.support() / "catalogue.json"));
    fs::create_directories(h.support() / "Models" / balanced.id);
    testkit::write_file(h.support() / "Models" / balanced.id / balanced.files.front().name, body);
    const double now = wall_now(h.state());
    ASSERT_TRUE(vobi::save_notes_download_state(h.support(), vobi::NotesTier::fast, vobi::DownloadState::getting, 0.25,
                                                now + 3600));
    open_notes_tab(h, R"({"settingsTab":"notes"})");
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.querySelector('[data-pane="notes"] progress'));
        document.getElementById('your-name').dataset.mark = 'typing';
        return [document.querySelector('progress').value, document.getElementById('notes-model-line').textContent,
                [...document.querySelectorAll('[data-remove]')].map((b) => b.textContent)];
    )JS")),
              R"([0.25,"Downloading once: 25%",["Remove Balanced"]])");

    ASSERT_TRUE(vobi::save_notes_download_state(h.support(), vobi::NotesTier::fast, vobi::DownloadState::getting, 0.5,
                                                now + 3600));
    const long asked = h.count("main:notes_pane");
    h.run_js("main", "return window.__advance(1000);");
    ASSERT_TRUE(h.spin_until([&] { return h.count("main:notes_pane") > asked; }));
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.querySelector('progress')?.value === 0.5);
        return document.getElementById('your-name').dataset.mark ?? null;
    )JS")),
              R"("typing")");

    // Stopped: the try-again button asks the engine and answers the pane.
    ASSERT_TRUE(vobi::save_notes_download_state(h.support(), vobi::NotesTier::fast, vobi::DownloadState::failed, 0, now));
    h.run_js("main", "return window.__advance(1000);");
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.getElementById('notes-try-again'));
        document.getElementById('notes-try-again').click();
        return document.querySelector('progress') === null;
    )JS")),
              "true");
    ASSERT_TRUE(h.spin_until([&] { return h.count("main:notes_try_again") == 1; }));

    // Removing balanced deletes its folder; the row shows it gone: its title
    // alone, with neither "Done" nor a remove button (nor a bare dash).
    EXPECT_EQ(h.run_js("main", script(R"JS(
        document.querySelector('[data-remove="balanced"]').click();
        await waitFor(() => !document.querySelector('[data-remove]'));
        const row = document.querySelector('[data-model="balanced"]');
        return [row.querySelector('.model-state'), row.textContent];
    )JS")),
              R"j([null,"Balanced (9.0 GB)"])j");
    EXPECT_FALSE(fs::exists(h.support() / "Models" / balanced.id));

    // Another tab: the next second no longer asks.
    h.run_js("main", "document.querySelector('[data-key=\"general\"]').click(); return 0;");
    h.run_js("main", "return window.__advance(1000);");
    const long after = h.count("main:notes_pane");
    EXPECT_EQ(h.run_js("main", "return [window.__advance(5000), window.__pending()];"), "[0,0]");
    EXPECT_EQ(h.count("main:notes_pane"), after);
    EXPECT_EQ(h.run_js("main", "return window.__violations;"), "[]");
    testkit::write_file(h.support() / "catalogue.json", "{}");
    (void)vobi::install_test_catalogue(h.support() / "catalogue.json");
}

}  // namespace
