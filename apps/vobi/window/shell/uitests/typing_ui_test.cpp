// Keys typed while the page redraws go in where the caret was, in the real
// window under Xvfb: real keys (XTEST) one at a time, the caret first put in
// the middle of the text, and between two keys the page's timers moved on so
// that it asks for everything again and draws what changed. In the notes
// window: My notes of a call being recorded (which grows at every pass, and
// whose notes are saved at the pauses), the notes editor and the search
// field, while the list keeps asking; in the settings window: the Notes tab's
// name field, while the voice models download (the pane asked every second,
// moving). A row of the calls list keeps the focus likewise.
#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/processing_lock.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "close_button.hpp"
#include "harness.hpp"
#include "vobi-window/engine_bridge.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;
using uitest::script;
using Json = nlohmann::json;

namespace {

// A wall clock the test moves; the commands read it on their own threads.
class MovingClock final : public vobi::Clock {
public:
    explicit MovingClock(double now) : now_(now) {}
    double clock_now() const override { return now_.load(); }
    double clock_wall_now() const override { return now_.load(); }
    std::optional<std::chrono::duration<double>> clock_until(double) const override { return std::nullopt; }
    void move(double seconds) { now_.store(now_.load() + seconds); }

private:
    std::atomic<double> now_;
};

// The page's timers in the test's hand, and a message that is no command
// at every change of a field, which tells the test that a key went in.
const std::string page_script = std::string(uitest::fake_timers) + R"JS(
  document.addEventListener('input', () => {
    webkit.messageHandlers.vobi.postMessage({ cmd: 'typed', args: {} }).catch(() => {});
  }, true);
)JS";

// "r" is being recorded (held as its recorder holds it), with a few words
// in My notes; "d" has notes and a transcript that the search finds.
void add_calls(Harness& h) {
    static std::vector<vobi::MeetingProcessingLock> held;
    const double day = views_fixture::tuesday;
    vobi::Meeting live = views_fixture::meeting({.id = "r", .status = vobi::MeetingStatus::recording, .start = day});
    live.event = "Live";
    live.scratchpad = "[] end";
    ASSERT_TRUE(vobi::create_meeting(h.support(), live).has_value());
    auto lock = vobi::lock_meeting_for_processing(h.support(), "r");
    ASSERT_TRUE(lock.has_value()) << lock.error();
    held.push_back(std::move(*lock));
    vobi::Meeting done = views_fixture::meeting({.id = "d", .start = day - 4000, .seconds = 1800});
    done.model = "fast";
    done.notes = vobi::Notes{.summary = {"Planning"}, .title = "Planning"};
    done.turns = {views_fixture::turn("Me", 1, "the live window is where we type"),
                  views_fixture::turn("Me", 9, "a window for the live call")};
    ASSERT_TRUE(vobi::create_meeting(h.support(), done).has_value());
}

// The voice models' download moved on by `step` hundredths of their size:
// the partly fetched largest file grows (sparse, so nothing is written).
void voice_models_arrive(Harness& h, int step) {
    const kit::fetch::CatalogueModel* row = nullptr;
    const kit::fetch::CatalogueFile* largest = nullptr;
    std::uint64_t total = 0;
    for (const kit::fetch::CatalogueModel* model : vobi::core_bundles()) {
        for (const kit::fetch::CatalogueFile& file : model->files) {
            total += file.size;
            if (largest == nullptr || file.size > largest->size) {
                row = model;
                largest = &file;
            }
        }
    }
    ASSERT_NE(largest, nullptr);
    const fs::path folder = catalogue_model_path(h.support(), *row);
    fs::create_directories(folder);
    fs::path part = folder / largest->name;
    part += ".part";
    if (!fs::exists(part)) testkit::write_file(part, "");
    fs::resize_file(part, std::min<std::uint64_t>(largest->size, total / 100 * static_cast<std::uint64_t>(step)));
}

struct Case {
    const char* field;
    WindowPage page;
    // Page script: the field shown, focused and its caret put at `at`;
    // returns the field's text.
    std::string focus;
    const char* selector;
    std::size_t at;
    std::string_view text;  // typed there
    // Moves the page's world on between two keys; `key` counts them.
    std::function<void(Harness&, MovingClock&, int key)> between;
};

// The page's next pass (its timers moved on by `ms`), answered and drawn:
// the page has set its next timer by then.
void next_pass(Harness& h, const std::string& label, int ms) {
    ASSERT_NE(h.run_js(label, "return window.__advance(" + std::to_string(ms) + ");"), "0");
    ASSERT_TRUE(h.spin_until([&] { return h.run_js(label, "return window.__pending();") != "0"; }));
    ASSERT_EQ(h.run_js(label, "return 0;"), "0");
}

// A pass of the notes window's list and call; the call being recorded has
// grown meanwhile.
void notes_pass(Harness& h, MovingClock& clock, int) {
    clock.move(61);
    next_pass(h, "notes", 5000);
}

// As `notes_pass`, which is also a pause in typing: My notes is saved, and
// the answer asks for everything again.
void notes_pass_saving(Harness& h, MovingClock& clock, int key) {
    const long saves = h.count("notes:save_scratchpad");
    notes_pass(h, clock, key);
    ASSERT_TRUE(h.spin_until([&] { return h.count("notes:save_scratchpad") > saves; }));
    ASSERT_TRUE(h.spin_until([&] { return h.run_js("notes", "return window.__pending();") != "0"; }));
}

TEST(TypingWhileRedrawn, KeysGoInWhereTheCaretWas) {
    const Case cases[] = {
        {"My notes of the call being recorded", WindowPage::notes("r"), R"JS(
            await waitFor(() => document.querySelector('.call-page[data-id="r"] .scratchpad'));
            const pad = document.querySelector('.scratchpad');
            pad.closest('details').open = true;
            pad.focus();
            pad.setSelectionRange(1, 1);
            return pad.value;)JS",
         ".scratchpad", 1, "live 1 typed in the window", notes_pass_saving},
        {"the notes editor", WindowPage::notes("d"), R"JS(
            await waitFor(() => document.querySelector('.call-page[data-id="d"] [data-action="edit-notes"]'));
            document.querySelector('[data-action="edit-notes"]').click();
            await waitFor(() => document.querySelector('.notes-editor'));
            const area = document.querySelector('.notes-editor');
            area.focus();
            area.setSelectionRange(2, 2);
            return area.value;)JS",
         ".notes-editor", 2, "live 1 typed ", notes_pass},
        {"the search field", WindowPage::notes("d"), R"JS(
            await waitFor(() => document.querySelector('.call-page[data-id="d"]') && document.querySelector('.notes-search'));
            const search = document.querySelector('.notes-search');
            search.focus();
            search.value = 'window';
            search.setSelectionRange(0, 0);
            return search.value;)JS",
         ".notes-search", 0, "live ", notes_pass},
        {"the name in the settings' Notes tab", WindowPage::settings(), R"JS(
            await waitFor(() => document.getElementById('your-name'));
            const name = document.getElementById('your-name');
            name.focus();
            name.setSelectionRange(2, 2);
            return name.value;)JS",
         "#your-name", 2, " van der",
         [](Harness& h, MovingClock&, int key) {
             voice_models_arrive(h, 2 + key);
             next_pass(h, "main", 1000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Harness h(WindowTheme::none, {}, page_script);
        auto clock = std::make_shared<MovingClock>(views_fixture::tuesday + 600);
        h.state().clock = clock;
        add_calls(h);
        testkit::write_file(h.support() / "settings.json", R"({"settingsTab":"notes","yourName":"Jo Berg"})");
        const std::string label(window_label(c.page));
        ASSERT_TRUE(h.open_and_wait_for_fit(c.page));
        GtkWindow* window = h.shell().window(label);
        gtk_widget_grab_focus(GTK_WIDGET(h.shell().web_view(label)));
        const std::string before = Json::parse(h.run_js(label, script(c.focus))).get<std::string>();
        int key = 0;
        for (const char ch : c.text) {
            const long typed = h.count(label + ":typed");
            ASSERT_TRUE(uitest::type_keys(window, std::string_view(&ch, 1)));
            ASSERT_TRUE(h.spin_until([&] { return h.count(label + ":typed") > typed; })) << "key " << key;
            c.between(h, *clock, key++);
        }
        const std::string after = before.substr(0, c.at) + std::string(c.text) + before.substr(c.at);
        const std::string selector = Json(std::string(c.selector)).dump();
        EXPECT_EQ(h.run_js(label, "const f = document.querySelector(" + selector +
                                      "); return [f.value, document.activeElement === f, f.selectionStart];"),
                  Json::array({after, true, c.at + c.text.size()}).dump());
    }
}

// A row of the calls list that has the focus (a keyboard user on the list)
// keeps it when the row is drawn anew: the call being recorded has grown.
TEST(TypingWhileRedrawn, AFocusedRowOfTheListKeepsTheFocus) {
    Harness h(WindowTheme::none, {}, page_script);
    auto clock = std::make_shared<MovingClock>(views_fixture::tuesday + 600);
    h.state().clock = clock;
    add_calls(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("d")));
    ASSERT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page[data-id="d"]'));
        window.__row = document.querySelector('.call-row[data-id="r"]');
        window.__row.focus();
        return document.activeElement === window.__row;)JS")),
              "true");
    notes_pass(h, *clock, 0);
    EXPECT_EQ(h.run_js("notes", R"JS(
        const row = document.querySelector('.call-row[data-id="r"]');
        return [row !== window.__row, document.activeElement === row];)JS"),
              "[true,true]");
}

}  // namespace
