/*
 * Runs the real shell inside the test process and turns its asynchronous page work into calls that
 * block until an event arrives. The constructor prepares the environment, the state and the
 * shell's callbacks, and builds the shell last. Page calls then land in one list, which counting
 * and waiting for a page's fit both read. Loading, running scripts and taking snapshots start a
 * request on a window's web view and hand the wait to spin_until, which runs the GLib main loop on
 * the calling thread. The three script texts are the page's side of the same idea.
 */
#include "harness.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace uitest {

// The waiters are taken out of the list before they run, so a check that is still short can queue
// itself again for the next violation without being run twice for this one. With one violation
// seen, __violationCount(2) waits and resolves to 2 at the second.
const char* const violation_recorder = R"JS(
(() => {
  const seen = [];
  const waiters = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    seen.push(e.effectiveDirective);
    for (const w of waiters.splice(0)) w();
  });
  Object.defineProperty(window, '__violations', { value: seen });
  Object.defineProperty(window, '__violationCount', {
    value: (n) => new Promise((resolve) => {
      const check = () => (seen.length >= n ? resolve(seen.length) : waiters.push(check));
      check();
    }),
  });
})();
)JS";

// The clock moves only in __advance, which picks the due timers before running them. With timers
// at 500 and 1000, __advance(1000) runs both in that order and returns 2; a zero-delay timer set
// by one of them is due at 1000 but waits for the next __advance.
const char* const fake_timers = R"JS(
(() => {
  const waiting = [];
  let now = 0;
  let next = 1;
  window.setTimeout = (fn, ms = 0, ...args) => {
    const id = next++;
    waiting.push({ id, at: now + Math.max(0, Number(ms) || 0), fn, args });
    return id;
  };
  window.clearTimeout = (id) => {
    const at = waiting.findIndex((t) => t.id === id);
    if (at >= 0) waiting.splice(at, 1);
  };
  Object.defineProperty(window, '__advance', {
    value: (ms) => {
      now += ms;
      const due = waiting.filter((t) => t.at <= now).sort((a, b) => a.at - b.at);
      for (const t of due) {
        waiting.splice(waiting.indexOf(t), 1);
        t.fn(...t.args);
      }
      return due.length;
    },
  });
  Object.defineProperty(window, '__pending', { value: () => waiting.length });
})();
)JS";

// The condition is tried once before observing, because a document that already satisfies it may
// never change again. A condition that rests on something outside the document is tried again only
// when the document next changes.
const char* const wait_for_script = R"JS(
  const waitFor = (condition) => new Promise((resolve) => {
    if (condition()) return resolve(true);
    const o = new MutationObserver(() => { if (condition()) { o.disconnect(); resolve(true); } });
    o.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
)JS";

Harness::Harness(vobi::window::WindowTheme theme, std::map<std::string, vobi::window::Asset> replaced,
                 std::string extra_script, std::shared_ptr<vobi::window::PrintService> printing) {
    // ADD_FAILURE records the failure and goes on, since the ASSERT macros return from the
    // function and cannot be used in a constructor.
    if (!gtk_init_check(nullptr, nullptr)) ADD_FAILURE() << "no display: run under uitests/own-display.sh";
    env_.set("PATH", tools_.path());
    env_.set("KIT_SILENT", "1");
    for (const char* tool : {"vobi-app", "pactl", "wpctl", "wl-copy", "xclip", "xsel", "zenity"}) {
        tools_.answer(tool, "", 1);
    }
    state_.support = support_.path();
    // The pages' first answers name the stand-ins' microphones however
    // loaded the machine is; a test of the bounded wait sets its own.
    state_.sound_sources =
        std::make_shared<vobi::window::SoundSources>(vobi::window::SoundSources::Options{.first_wait = std::chrono::seconds(20)});
    state_.words = kit::words::load_words(kit::words::kProductSet, "en");
    state_.theme = theme;
    vobi::window::ShellOptions options;
    // The recorder comes first, so it is already listening when the extra script runs.
    options.user_script = std::string(violation_recorder) + extra_script;
    options.on_call = [this](std::string_view label, std::string_view name) {
        calls.push_back(std::string(label) + ":" + std::string(name));
    };
    options.on_refused = [this](std::string_view uri) { refused.emplace_back(uri); };
    // The callback owns the map and returns a copy of the asset, so the same path can be asked for
    // again.
    options.extra_asset = [replaced =
                               std::move(replaced)](std::string_view path) -> std::optional<vobi::window::Asset> {
        const auto found = replaced.find(std::string(path));
        if (found == replaced.end()) return std::nullopt;
        return found->second;
    };
    options.print_service = std::move(printing);
    shell_ = std::make_unique<vobi::window::Shell>(state_, nullptr, std::move(options));
}

// The shell goes first, while the lists its callbacks write to and the support folder still exist.
Harness::~Harness() { shell_.reset(); }

bool Harness::spin_until(const std::function<bool()>& done, double seconds) {
    bool timed_out = false;
    // The timer also wakes the loop: the iteration below blocks until some event comes, so without
    // it a quiet loop would never see the time-out. 0.5 seconds becomes 500 ms.
    const guint timer = g_timeout_add(
        static_cast<guint>(seconds * 1000),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
    // A timer that fired has already removed itself; one that has not must go now, as it points at
    // a local variable.
    if (!timed_out) g_source_remove(timer);
    // Asked once more, so a condition met in the same turn as the time-out still counts. `done`
    // therefore has to stay true and bear being called repeatedly.
    return done();
}

bool Harness::open_and_wait_for_fit(const vobi::window::WindowPage& page) {
    const std::string want = std::string(vobi::window::window_label(page)) + ":fit";
    // Counted before opening, so a fit call from an earlier opening of the same window does not
    // end the wait.
    const auto before = std::count(calls.begin(), calls.end(), want);
    shell_->open_window(page);
    return spin_until([&] { return std::count(calls.begin(), calls.end(), want) > before; });
}

bool Harness::load(std::string_view label, std::string_view path) {
    WebKitWebView* view = shell_->web_view(label);
    if (view == nullptr) return false;
    bool finished = false;
    // Connected before the load starts so its end cannot be missed, and disconnected after the
    // wait because the handler writes to a local. WebKit also reports a failed load as finished,
    // so true means the load ended, not that it succeeded.
    const gulong id =
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                         }),
                         &finished);
    const std::string uri = std::string(vobi::window::page_origin) + std::string(path);
    webkit_web_view_load_uri(view, uri.c_str());
    const bool ok = spin_until([&] { return finished; });
    g_signal_handler_disconnect(view, id);
    return ok;
}

long Harness::count(std::string_view call) const { return std::count(calls.begin(), calls.end(), call); }

std::filesystem::path Harness::snapshot(std::string_view label, std::string_view name) {
    const char* folder = std::getenv("VOBI_WINDOW_SNAPSHOTS");
    // An empty variable counts as unset.
    const std::filesystem::path dir = folder != nullptr && *folder != '\0' ? folder : "window-snapshots";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / (std::string(name) + ".png");
    WebKitWebView* view = shell_->web_view(label);
    if (view == nullptr) return {};
    // What was put in the page since the last frame is drawn at the next
    // one; a list whose parts out of view are skipped decides which are near
    // the view only then, and would show blank before it.
    (void)run_js(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;");
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    };
    auto* shot = new Shot;  // left to the callback when the view never answers
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Shot*>(data);
            // A failed snapshot gives a null surface, which ends as an empty path.
            out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            out->done = true;
        },
        shot);
    if (!spin_until([&] { return shot->done; })) return {};
    bool written = false;
    if (shot->surface != nullptr) {
        written = cairo_surface_write_to_png(shot->surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(shot->surface);
    }
    delete shot;
    return written ? file : std::filesystem::path();
}

// Failures come back as plain text ("no window", "timed out", "error: ..."), none of it valid
// JSON, so a comparison with an expected JSON value fails and shows the reason.
std::string Harness::run_js(std::string_view label, std::string_view body) {
    WebKitWebView* view = shell_->web_view(label);
    if (view == nullptr) return "no window";
    struct Outcome {
        bool done = false;
        std::string text;
    };
    // Left to the callback when the page never answers.
    auto* outcome_ptr = new Outcome;
    Outcome& outcome = *outcome_ptr;
    // The body becomes an async function, so it may await. `return 0;` gives 0, a returned string
    // keeps its quotes, and a body that returns nothing gives null, because
    // JSON.stringify(undefined) yields no text.
    const std::string script =
        "return (async () => {" + std::string(body) + "})().then((v) => JSON.stringify(v === undefined ? null : v));";
    // The null world name selects the page's own script world, where the helpers set on window,
    // such as __advance, can be reached.
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) {
                gchar* text = jsc_value_to_string(value);
                out->text = text;
                g_free(text);
                g_object_unref(value);
            } else {
                // A script that throws or whose promise is rejected ends here with its message.
                out->text = std::string("error: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            out->done = true;
        },
        outcome_ptr);
    if (!spin_until([&] { return outcome.done; })) return "timed out";
    // Moved out first, since `outcome` refers to the object deleted next.
    std::string text = std::move(outcome.text);
    delete outcome_ptr;
    return text;
}

}  // namespace uitest
