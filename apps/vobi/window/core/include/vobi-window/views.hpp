#pragma once
// The view models of the welcome page and of the settings window's frame,
// Calls tab and General tab: JSON objects with their keys in a fixed order
// and every text already in the window's language. Each has a builder from
// what it reads (tested as tables) and one from the window state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <kit-words/words.hpp>
#include <vobi-core/records/prefs.hpp>

#include "vobi-window/engine_bridge.hpp"
#include "vobi-window/microphones.hpp"

namespace vobi::window {

struct Vobi;

// --- Welcome page -----------------------------------------------------------

// {lang, version, os, models_ready, models_percent, mic_allowed, mic_name,
// your_name, labels{18 texts}}.
nlohmann::ordered_json welcome_status_view(const kit::words::Words& words, const ModelReadiness& models,
                                           const std::optional<std::string>& mic_name, std::string_view your_name);
// The first microphone whose trimmed description is not empty, trimmed.
std::optional<std::string> first_mic_name(const std::vector<Microphone>& mics);
nlohmann::ordered_json build_welcome_status(const Vobi& state);

// --- Settings frame ---------------------------------------------------------

// {tabs: [{key, title}...], opening}.
nlohmann::ordered_json tabs_view(const kit::words::Words& words, const Prefs& prefs);

// --- Calls tab --------------------------------------------------------------

nlohmann::ordered_json calls_pane_view(const kit::words::Words& words, const Prefs& prefs,
                                       const std::vector<Microphone>& mics, const ModelReadiness& models);
// From settings.json (defaults when it does not read), the microphones and
// the models on disk; writes nothing.
nlohmann::ordered_json build_calls_pane(const Vobi& state);

// --- General tab ------------------------------------------------------------

// Whether an autostart entry's text leaves it active: no line, trimmed and
// ASCII case ignored, equal to "X-GNOME-Autostart-enabled=false" or
// "hidden=true".
bool autostart_entry_active(std::string_view text);

nlohmann::ordered_json general_pane_view(const kit::words::Words& words, const Prefs& prefs, bool login_on,
                                         bool beta_channel);
nlohmann::ordered_json build_general_pane(const Vobi& state);

// The application id of the window's usage events and crash reports (the
// test variant in test mode).
std::string diagnostics_application_id(const Vobi& state);

// --- Problem report ---------------------------------------------------------

struct ReportFact {
    std::string label;
    std::string value;
};

// vobi.log as text: invalid UTF-8 replaced, "\r\n" made "\n"; empty when it
// cannot be read.
std::string read_log_file(const std::filesystem::path& support);

// "Vobi <version>", the system word, the facts sorted by label, an empty
// line, "Log:" and the last 300 pieces of the log cut at every "\n".
std::string problem_report_text(std::string_view version, std::string_view system, std::vector<ReportFact> facts,
                                std::string_view log);

// The report of the support folder at `now`: known voices, meetings, memory.
std::string build_problem_report(const std::filesystem::path& support, double now);

}  // namespace vobi::window
