/*
 * Builds the JSON behind the welcome page and the settings tabs, and the text of the problem
 * report. The view functions are handed prefs, model readiness and microphones as arguments, while
 * the build functions gather these from the state and the support folder and pass them on. Each
 * build function loads the prefs again, so a page built after a change shows it. The English
 * sentences double as translation keys.
 */
#include "vobi-window/views.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <kit-text/text.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/call_apps.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/product.hpp>
#include <vobi-core/telemetry/usage_events.hpp>
#include <vobi-diagnostics/diagnostics_context.hpp>

#include "vobi-window/desktop.hpp"
#include "vobi-window/pages.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/view_records.hpp"

namespace vobi::window {
namespace {

using kit::words::translate;
using nlohmann::ordered_json;

// Without a text the `text` key is left out altogether, not sent as null.
ordered_json switch_row(std::string title, std::optional<std::string> text, bool on) {
    ordered_json row;
    row["title"] = std::move(title);
    if (text) row["text"] = std::move(*text);
    row["on"] = on;
    return row;
}

// Searches from the start after each cut, so a piece formed by joining the two ends is removed as
// well. `piece` must not be empty: it would be found forever.
void remove_all(std::string& text, std::string_view piece) {
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece)) text.erase(at, piece.size());
}

std::string percent_text(const kit::words::Words& words, int percent) {
    return kit::words::format_percent(words.language, percent);
}

// These sentences are also the keys given to translate(), so rewording one changes the key it is
// looked up by. They are constants because they appear in more than one place, and the places have
// to stay the same.
constexpr std::string_view mic_sentence =
    "Vobi hears your microphone and the Mac's sound. Nobody joins the call; tell the others you take notes.";
constexpr std::string_view privacy_sentence =
    "Vobi hears the words, tells the voices apart and writes the notes on this Mac. No account. Your calls never "
    "go to a server.";
constexpr std::string_view diagnostics_sentence =
    "Crash reports and counts, such as a recording's length: never audio, words or names.";

}  // namespace

// --- Welcome page -----------------------------------------------------------

std::optional<std::string> first_mic_name(const std::vector<Microphone>& mics) {
    // Blank descriptions are passed over: "  " followed by " USB Mic " gives "USB Mic". With no
    // usable name the result is nullopt, which the welcome page shows as no microphone even if the
    // list has entries.
    for (const Microphone& mic : mics) {
        const std::string_view name = kit::text::trim_white_space(mic.description);
        if (!name.empty()) return std::string(name);
    }
    return std::nullopt;
}

ordered_json welcome_status_view(const kit::words::Words& words, const ModelReadiness& models,
                                 const std::optional<std::string>& mic_name, std::string_view your_name) {
    // Formatted once, for both the detail line and the badge.
    const std::string percent = percent_text(words, models.percent);
    ordered_json labels;
    labels["heading"] = kit::words::translate_base(words, "HI, I'M VOBI");
    labels["lead"] = translate(words, "Notes of your calls, on this Mac");
    labels["privacy_title"] = translate(words, "All on this Mac");
    labels["privacy_text"] = translate(words, privacy_sentence);
    labels["models_title"] = translate(words, "Vobi's models, once");
    labels["models_detail"] = models.ready ? translate(words, "The voice models are ready.")
                                           : translate(words, "Downloading the model, %@", percent);
    labels["models_bg_hint"] = translate(words,
                                         "You can go on: it keeps downloading in the background, and you'll get a "
                                         "notification when it's ready.");
    labels["models_badge"] = models.ready ? translate(words, "Done") : percent;
    // Has to come after the lines above, because it overwrites the detail and the hint they set.
    // The badge is left alone, so a download that stopped partway still shows how far it came.
    if (models.failed) {
        // The download stopped: it does not go on in the background.
        labels["models_detail"] = translate(words, "The voice models didn't download. Check your connection.");
        labels["models_bg_hint"] = "";
        labels["models_try_again"] = translate(words, "Try Again");
    }
    labels["mic_title"] = translate(words, "Microphone");
    labels["mic_detail"] =
        mic_name ? translate(words, "System Default (%@)", *mic_name) : translate(words, mic_sentence);
    // "Done" only for a microphone that is there: with none found (no sound
    // server, no input) the card says so instead of promising a recording.
    labels["mic_badge"] = mic_name ? translate(words, "Done") : translate(words, "NO MICROPHONE");
    labels["mic_button"] = translate(words, "Open Settings");
    labels["name_title"] = translate(words, "Your name");
    labels["name_detail"] = translate(words, "In place of “Me” in your notes and in what you share.");
    labels["name_placeholder"] = translate(words, "Me");
    labels["settings_btn"] = translate(words, "Settings…");
    labels["done_btn"] = translate(words, "Done");
    labels["footer"] = fmt::format("Vobi {} · Linux · {}", product_version, translate(words, "All on this Mac"));

    ordered_json status;
    status["lang"] = words.language;
    status["version"] = product_version;
    status["os"] = "Linux";
    status["models_ready"] = models.ready;
    status["models_percent"] = models.percent;
    // Present only after a failure, so a reader must take a missing key as false. The Try Again
    // label follows the same rule.
    if (models.failed) status["models_failed"] = true;
    // Sent as null whatever the microphones are; the page learns about the microphone from
    // `mic_name` and the labels.
    status["mic_allowed"] = nullptr;
    status["mic_name"] = mic_name ? ordered_json(*mic_name) : ordered_json(nullptr);
    status["your_name"] = your_name;
    status["labels"] = std::move(labels);
    return status;
}

ordered_json build_welcome_status(const Vobi& state) {
    const ModelReadiness models = catalogue_models_readiness(state.support);
    // Can block for up to `first_wait` while no microphone list is known yet; later calls return
    // the last known list. `sound_sources` must be in place by now, and make_state() does not
    // assign it.
    const auto mic = first_mic_name(state.sound_sources->microphones());
    return welcome_status_view(state.words, models, mic, load_prefs_without_key(state.support).your_name);
}

// --- Settings frame ---------------------------------------------------------

ordered_json tabs_view(const kit::words::Words& words, const Prefs& prefs) {
    // The tabs and the one to open come from the same list, so `opening` is taken together with
    // the tabs it refers to.
    const SettingsTabs list = settings_tab_list(words, prefs);
    ordered_json tabs = ordered_json::array();
    for (const SettingsTab& tab : list.tabs) tabs.push_back(key_title(tab.key, tab.title));
    ordered_json view;
    view["tabs"] = std::move(tabs);
    view["opening"] = list.opening;
    view["failed"] = translate(words, action_failed_text);
    return view;
}

// --- Calls tab --------------------------------------------------------------

ordered_json calls_pane_view(const kit::words::Words& words, const Prefs& prefs, const std::vector<Microphone>& mics,
                             const ModelReadiness& models) {
    ordered_json pane;
    pane["lang"] = words.language;
    // Null tells the page there is no download to show. A record is sent in any other case,
    // whether the download is running or has failed.
    if (models.ready) {
        pane["download"] = nullptr;
    } else {
        ordered_json download;
        download["line"] = translate(words, "Downloading the model, %@", percent_text(words, models.percent));
        // A fraction rather than a percentage: 42 becomes 0.42. The 100.0 keeps the division from
        // being done in whole numbers.
        download["share"] = models.percent / 100.0;
        download["hint"] =
            translate(words, "It keeps downloading in the background, and you'll get a notification when it's ready.");
        download["try_again"] = translate(words, "Try Again");
        if (models.failed) {
            // The fetch stopped: nothing goes on in the background, and
            // trying again is offered however far it had come.
            download["line"] = translate(words, "The voice models didn't download. Check your connection.");
            download["hint"] = "";
            // Set only when the download stopped. `try_again` is sent in both cases, so this key
            // is what tells them apart.
            download["failed"] = true;
        }
        pane["download"] = std::move(download);
    }
    pane["blocked"] = nullptr;
    pane["when"] = translate(words, "When a call starts");
    // The calendar choice needs a calendar the engine can watch, which this
    // platform does not have: it is never offered, and shown as "ask".
    ordered_json starts = ordered_json::array();
    starts.push_back(key_title(word_of(StartMode::ask), translate(words, "Ask me")));
    starts.push_back(key_title(word_of(StartMode::always), translate(words, "Start for every call")));
    starts.push_back(key_title(word_of(StartMode::never), translate(words, "Only when I ask")));
    pane["starts"] = std::move(starts);
    // A stored calendar choice has no row in `starts`, so it is shown as "ask". Only the view
    // changes; the prefs keep their value.
    pane["start"] = word_of(prefs.start == StartMode::calendar ? StartMode::ask : prefs.start);
    pane["consent"] =
        translate(words,
                  "Let the others know you take notes, and ask first where the law wants everyone's consent "
                  "to a recording.");
    pane["pill"] = title_text(translate(words, "Recording pill"),
                              translate(words, "When Vobi starts on its own, with Not This One"));
    ordered_json pills = ordered_json::array();
    pills.push_back(key_title(word_of(PillMode::few_seconds), translate(words, "A few seconds")));
    pills.push_back(key_title(word_of(PillMode::whole_call), translate(words, "The whole call")));
    pills.push_back(key_title(word_of(PillMode::never), translate(words, "Never")));
    pane["pills"] = std::move(pills);
    pane["pill_setting"] = word_of(prefs.recording_pill);
    pane["microphone"] = translate(words, "Microphone");

    std::string default_title =
        translate(words, "System Default (%@)",
                  mics.empty() ? std::string() : std::string(kit::text::trim_white_space(mics.front().description)));
    // With no name to fill in, "System Default (%@)" becomes "System Default ()", and the empty
    // brackets are cut to leave "System Default". The piece with the leading space goes first, or
    // removing "()" would leave that space behind. The full-width pair covers translations that
    // use such brackets.
    if (mics.empty() || kit::text::trim_white_space(mics.front().description).empty()) {
        for (const std::string_view empty : {" ()", "（）", "()"}) remove_all(default_title, empty);
        default_title = std::string(kit::text::trim_white_space(default_title));
    }
    ordered_json microphones = ordered_json::array();
    // The default takes row 0, with a null key. Every microphone therefore sits one row below its
    // place in `mics`, hence the `i + 1` in the loop.
    microphones.push_back(key_title(nullptr, std::move(default_title)));
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < mics.size(); ++i) {
        microphones.push_back(key_title(mics[i].name, mics[i].description));
        // The first match wins if two names differ only in ASCII case. The comparison uses the
        // name, which is also the row's key, and not the description the user sees.
        if (!chosen && prefs.microphone && kit::text::ascii_iequal(mics[i].name, *prefs.microphone)) {
            chosen = i + 1;
        }
    }
    // A chosen microphone that isn't connected keeps a row, so the choice stays visible. The index
    // is read before the push: with two microphones the list has three rows, so the new one is row
    // 3.
    if (prefs.microphone && !chosen) {
        chosen = microphones.size();
        microphones.push_back(key_title(*prefs.microphone, translate(words, "Unplugged microphone")));
    }
    pane["microphones"] = std::move(microphones);
    // An index into `microphones`, not a key. With no stored choice it is 0, the system default.
    pane["mic_chosen"] = chosen.value_or(0);

    pane["call_apps"] = translate(words, "Call apps");
    pane["no_apps"] = translate(words, "Vobi lists each call app here after its first call.");
    ordered_json apps = ordered_json::array();
    const auto not_calls = call_app_profile().not_calls;
    for (const SeenApp& app : prefs.call_apps) {
        // Apps the profile lists as not being call apps are hidden here even if the prefs still
        // hold them.
        if (list_contains_name(not_calls, app.id)) continue;
        ordered_json row;
        row["id"] = app.id;
        row["name"] = app.name;
        const auto policy = prefs.call_policies.find(app.id);
        // An app without a stored policy is shown as "Default", the same as one that has it set.
        row["policy"] = word_of(policy == prefs.call_policies.end() ? CallPolicy::default_ : policy->second);
        if (prefs.no_pill.contains(app.id)) {
            // Two texts in a fixed order: the notice first, then the title of the action that
            // brings the pill back.
            row["no_pill"] =
                ordered_json::array({translate(words, "No recording pill"), translate(words, "Show Again")});
        } else {
            row["no_pill"] = nullptr;
        }
        apps.push_back(std::move(row));
    }
    pane["apps"] = std::move(apps);
    ordered_json policies = ordered_json::array();
    policies.push_back(key_title(word_of(CallPolicy::default_), translate(words, "Default")));
    policies.push_back(key_title(word_of(CallPolicy::take_notes), translate(words, "Take notes")));
    policies.push_back(key_title(word_of(CallPolicy::ask), translate(words, "Ask")));
    policies.push_back(key_title(word_of(CallPolicy::never), translate(words, "Never")));
    pane["policies"] = std::move(policies);
    pane["other_apps"] = translate(words, "Other apps");
    // Sent only when other apps are set to never; null means there is no such line to show.
    pane["only_listed"] = prefs.other_apps == OtherAppsMode::never
                              ? ordered_json(translate(words, "Only the apps set to Take notes or Ask."))
                              : ordered_json(nullptr);
    ordered_json others = ordered_json::array();
    others.push_back(key_title(word_of(OtherAppsMode::default_), translate(words, "Default")));
    others.push_back(key_title(word_of(OtherAppsMode::never), translate(words, "Never")));
    pane["others"] = std::move(others);
    pane["other"] = word_of(prefs.other_apps);
    pane["footer"] =
        translate(words,
                  "Default: as “When a call starts” says. Never: Vobi stays quiet there, but the menu still "
                  "takes notes.");
    return pane;
}

ordered_json build_calls_pane(const Vobi& state) {
    return calls_pane_view(state.words, load_prefs_without_key(state.support), state.sound_sources->microphones(),
                           catalogue_models_readiness(state.support));
}

// --- General tab ------------------------------------------------------------

bool autostart_entry_active(std::string_view text) {
    // Goes through the text line by line. `end` is capped at the text's size for a last line
    // without a newline; `start` then lands past the end and stops the loop.
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = kit::text::trim_white_space(line);
        // The whole trimmed line has to match, with ASCII case ignored: " Hidden=TRUE" switches
        // the entry off, "# hidden=true" does not. One such line anywhere is enough, and a text
        // without any, even an empty one, counts as active.
        if (kit::text::ascii_iequal(line, "X-GNOME-Autostart-enabled=false") ||
            kit::text::ascii_iequal(line, "hidden=true")) {
            return false;
        }
    }
    return true;
}

ordered_json general_pane_view(const kit::words::Words& words, const Prefs& prefs, bool login_on, bool beta_channel) {
    std::string diagnostics_text = translate(words, diagnostics_sentence);
    if (beta_channel) diagnostics_text += " " + translate(words, "On in the beta, to help fix Vobi.");
    // A choice the user made wins on either channel. With none made, sharing is on in the beta and
    // off in a release.
    const bool diagnostics_on = prefs.share_diagnostics.value_or(beta_channel);

    ordered_json pane;
    pane["lang"] = words.language;
    pane["version"] = fmt::format("v{}", product_version);
    pane["tagline"] = translate(words, "Notes of your calls, on this Mac");
    // The prefs store the negative here and for updates, so both are turned round: `muted` true
    // shows Sound as off.
    pane["sound"] = switch_row(translate(words, "Sound"), std::nullopt, !prefs.muted);
    pane["login"] = switch_row(translate(words, "Open at Login"), std::nullopt, login_on);
    pane["updates"] = switch_row(translate(words, "Update Automatically"), std::nullopt, !prefs.no_auto_update);
    pane["check_updates"] = translate(words, "Check for Updates");
    pane["checking_updates"] = translate(words, "Checking for Updates…");
    pane["up_to_date"] = translate(words, "Vobi %@ is up to date", std::string(product_version));
    pane["cant_check"] = translate(words, "Can't check now, try later");
    // No value is passed for the placeholder in this title and the next, as this function is told
    // only the running version.
    pane["update_to"] = translate(words, "Update to Vobi %@");
    pane["updating_to"] = translate(words, "Updating to Vobi %@…");
    pane["diagnostics"] =
        switch_row(translate(words, "Share Diagnostics Automatically"), diagnostics_text, diagnostics_on);
    pane["something_wrong"] =
        title_text(translate(words, "Something wrong?"), translate(words, "No words from your calls are in it"));
    pane["copy_report"] = translate(words, "Copy Diagnostic Report");
    pane["report_copied"] = translate(words, "REPORT COPIED");
    pane["how"] = translate(words, "How Vobi works");
    ordered_json how = ordered_json::array();
    how.push_back(title_text(translate(words, "No bot in the call"), translate(words, mic_sentence)));
    how.push_back(title_text(translate(words, "All on this Mac"), translate(words, privacy_sentence)));
    // The title follows the channel, because it describes the default rather than the current
    // position of the switch.
    how.push_back(title_text(
        translate(words, beta_channel ? "Diagnostics, unless you turn them off" : "Diagnostics, if you turn them on"),
        translate(words, diagnostics_sentence)));
    how.push_back(title_text(translate(words, "Voices it knows"),
                             translate(words,
                                       "Name a voice once; Vobi keeps a print of it on this Mac and knows it in the "
                                       "next call.")));
    pane["how_lines"] = std::move(how);
    pane["acknowledgements"] = translate(words, "Acknowledgements…");
    return pane;
}

std::string diagnostics_application_id(const Vobi& state) {
    // The suffix gives test mode an id of its own. build_general_pane() derives the channel from
    // this id, so a change here can also change the diagnostics default shown there.
    return std::string(vobi_application_id) + (state.test_mode ? ".test" : "");
}

ordered_json build_general_pane(const Vobi& state) {
    // Stays false when there is no autostart path, the file can't be read or its bytes aren't
    // valid UTF-8. Only a readable entry that isn't switched off counts as on.
    bool login_on = false;
    if (const auto path = autostart_path()) {
        if (const auto text = read_whole_file(*path); text && kit::text::valid_utf8(*text)) {
            login_on = autostart_entry_active(*text);
        }
    }
    const AppChannel channel = telemetry_channel_of_app_id(diagnostics_application_id(state), Distribution::direct);
    // Every channel other than release is treated as the beta.
    const bool beta = channel.channel != Channel::release;
    return general_pane_view(state.words, load_prefs_without_key(state.support), login_on, beta);
}

// --- Problem report ---------------------------------------------------------

std::string read_log_file(const std::filesystem::path& support) {
    const auto bytes = read_whole_file(support / "vobi.log");
    // A log that can't be read gives an empty text, so the report is still built without it.
    if (!bytes) return {};
    std::string text = kit::text::lossy_utf8(*bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a carriage return only when a newline follows: "a\r\nb\rc" becomes "a\nb\rc".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::string problem_report_text(std::string_view version, std::string_view system, std::vector<ReportFact> facts,
                                std::string_view log) {
    // The last lines of the log are where a fault shows; older ones only
    // lengthen the report.
    constexpr std::size_t log_pieces_kept = 300;
    // Facts come out in byte order of their labels, whatever order the caller used. `facts` is
    // taken by value, so sorting leaves the caller's list alone.
    std::sort(facts.begin(), facts.end(), [](const ReportFact& a, const ReportFact& b) { return a.label < b.label; });
    std::string text = fmt::format("{} {}\n{}", product_name, version, system);
    for (const ReportFact& fact : facts) text += fmt::format("\n{}: {}", fact.label, fact.value);
    text += "\n\nLog:";
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Splits at each newline and keeps empty pieces. "a\nb\n" gives "a", "b" and an empty third
    // piece, which counts towards the limit; an empty log gives one empty piece, so the report
    // then ends with a newline after "Log:".
    for (;;) {
        const auto end = log.find('\n', start);
        pieces.push_back(log.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // With 302 pieces this is 2, so the first two are left out. The check comes before the
    // subtraction because these are unsigned numbers, and a short log would wrap round to a huge
    // start.
    const std::size_t from = pieces.size() > log_pieces_kept ? pieces.size() - log_pieces_kept : 0;
    for (std::size_t i = from; i < pieces.size(); ++i) {
        text += '\n';
        text += pieces[i];
    }
    return text;
}

std::string build_problem_report(const std::filesystem::path& support, double now) {
    // Only the number of meetings and of people goes into the facts, not their names or contents.
    const std::size_t meetings = MeetingSummaryCache(support).list().size();
    const std::size_t people = load_people(support).size();
    const Prefs prefs = load_prefs_without_key(support);
    std::string memory = "on";
    // Being switched off comes before a pause, so a pause time left in the prefs can't hide it. A
    // pause that has run out by `now` counts as "on" again.
    if (prefs.memory == false) {
        memory = "off";
    } else if (prefs.memory_paused_until && *prefs.memory_paused_until > now) {
        memory = "paused";
    }
    return problem_report_text(
        product_version, "linux",
        {{"known voices", std::to_string(people)}, {"meetings", std::to_string(meetings)}, {"memory", memory}},
        read_log_file(support));
}

}  // namespace vobi::window
