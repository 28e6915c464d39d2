/*
 * Shows desktop notices by running notify-send and turns the chosen button back into an event for
 * the run loop. The words in one table name the buttons on the command line and decode the answer
 * later, so both directions must use the same order. Showing a notice blocks its thread until the
 * program ends, which is why NoticeThreads starts a thread for each. If the program can't be
 * started or fails, the notice goes to the tray instead, without its buttons.
 */
#include "vobi-app/engine/notifications.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <utility>

#include <kit-process/process.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/records/product.hpp>

#include "vobi-app/engine/engine_threads.hpp"

namespace vobi::app {

namespace {

// By the actions' values in order.
constexpr std::array<std::string_view, 3> notice_action_texts{"take", "stop", "ignore"};

NoticeTexts notice_texts(const kit::words::Words& words, std::string_view title_key, std::string_view body_key,
                         std::string_view app_name) {
    // Only the title receives the app's name; the body is translated without arguments.
    const std::array<kit::words::PlaceholderArg, 1> name = {std::string(app_name)};
    return NoticeTexts{.title = kit::words::translate(words, title_key, name),
                       .body = kit::words::translate(words, body_key)};
}

kit::process::Command notify_send_command(const NotificationRequest& request) {
    kit::process::Command command{.program = "notify-send"};
    command.args = {"-a", std::string(product_name),         "-i", std::string(vobi_application_id),
                    "-t", std::to_string(request.timeout_ms)};
    for (const NotificationChoice& choice : request.actions) {
        // An action reads "--action=take=Label": the part before the second equals sign is what
        // the program prints when that button is pressed, the rest is what the user sees.
        command.args.push_back("--action=" + std::string(notice_action_text(choice.action)) + "=" + choice.label);
    }
    // A title that begins with "-" (an app whose name does, in a language
    // whose title starts with the name) must stay text, never an option.
    if (request.summary.starts_with('-') || request.body.starts_with('-')) command.args.emplace_back("--");
    command.args.push_back(request.summary);
    command.args.push_back(request.body);
    command.stdout_mode = kit::process::Stdio::pipe;
    return command;
}

}  // namespace

// The enumerator's value is the index, so a new action needs its word at the same position in the
// table; at() throws for a value past the end.
std::string_view notice_action_text(NoticeAction action) {
    return notice_action_texts.at(static_cast<std::size_t>(action));
}

std::optional<NoticeAction> notice_action_of(std::string_view text) {
    const auto found = std::find(notice_action_texts.begin(), notice_action_texts.end(), text);
    if (found == notice_action_texts.end()) return std::nullopt;
    return static_cast<NoticeAction>(found - notice_action_texts.begin());
}

NoticeTexts call_prompt_texts(const kit::words::Words& words, std::string_view app_name) {
    return notice_texts(words, "A CALL ON %@?", "Vobi can take notes", app_name);
}

NoticeTexts auto_start_notice_texts(const kit::words::Words& words, std::string_view app_name) {
    return notice_texts(words, "NOTES ON %@", "Vobi started on its own", app_name);
}

void show_notification(NotificationRequest request, std::stop_token stop) {
    // No time limit: a prompt stays until the user answers, dismisses it or
    // the desktop lets it expire, or the engine quits.
    const auto fall_back = [&request] {
        (void)request.tray.send(Notify{
            .summary = std::move(request.summary), .body = std::move(request.body), .timeout_ms = request.timeout_ms});
    };
    kit::process::Command command = notify_send_command(request);
    // A prompt left on screen by an engine that died would answer no one.
    command.parent_death_signal = SIGKILL;
    auto child = kit::process::spawn(command);
    if (!child) return fall_back();
    std::string output;
    {
        // Killing the child ends the blocking read and wait below. A stop requested before this
        // line runs the callback at once, and the callback's destructor waits for a call in
        // progress, so child is still alive whenever it is used.
        const std::stop_callback end_prompt(stop, [&child] { (void)child->kill(SIGKILL); });
        // Read before waiting, so the child can't get stuck on a full pipe.
        if (auto out = child->take_stdout()) output = out->read_to_end().value_or(std::string());
        const auto status = child->wait();
        // Checked before the exit status: a child killed by the stop would otherwise count as a
        // failure and bring up the tray notice during shutdown.
        if (stop.stop_requested()) return;
        if (!status || !status->success()) return fall_back();
    }
    output = kit::text::lossy_utf8(output);
    const std::string_view chosen = kit::text::trim_white_space(output);
    if (chosen.empty()) return;  // dismissed or expired
    (void)send_run_event(request.events,
                         NotificationAction{.app = std::move(request.app), .action = std::string(chosen)});
}

void NoticeThreads::show(NotificationRequest request) {
    // Erasing a notice destroys its jthread, which joins. Only finished ones are picked, so this
    // doesn't wait for a prompt still on screen.
    std::erase_if(notices_, [](const Notice& notice) { return notice.done->load(); });  // each joined
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread = start_engine_jthread(
        [request = std::move(request), done](std::stop_token stop) mutable {
            show_notification(std::move(request), std::move(stop));
            done->store(true);
        },
        {});
    notices_.push_back(Notice{.done = std::move(done), .thread = std::move(thread)});
}

}  // namespace vobi::app
