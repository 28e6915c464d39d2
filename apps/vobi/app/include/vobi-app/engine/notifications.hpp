#pragma once
// Desktop notifications with buttons: the call prompt and the auto-start
// notice, each shown by `notify-send` on a thread of its own, whose chosen
// button comes back to the run loop as `NotificationAction`. Where
// `notify-send` cannot show it, the notice goes to the tray thread as a
// `Notify` request instead, without buttons.
//
//   call_prompt_texts, auto_start_notice_texts   the two notices' texts
//   NoticeAction, notice_action_text, notice_action_of   the buttons and their texts
//   NotificationChoice, NotificationRequest      a button; a whole notice
//   show_notification                            the thread body
//   NoticeThreads                                one thread per notice, joined at shutdown

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include <kit-words/words.hpp>
#include <vobi-core/records/call_apps.hpp>

#include "vobi-app/engine/run_events.hpp"
#include "vobi-app/tray/tray_model.hpp"

namespace vobi::app {

struct NoticeTexts {
    std::string title{};
    std::string body{};
};

// "A CALL ON %@?" with the app's name, and "Vobi can take notes".
NoticeTexts call_prompt_texts(const kit::words::Words& words, std::string_view app_name);
// "NOTES ON %@" with the app's name, and "Vobi started on its own".
NoticeTexts auto_start_notice_texts(const kit::words::Words& words, std::string_view app_name);

// The buttons a notice can carry. Their texts ("take", "stop", "ignore")
// are the keys `notify-send` is given and prints back for the chosen one;
// one table holds them.
enum class NoticeAction : std::uint8_t { take, stop, ignore };
std::string_view notice_action_text(NoticeAction action);
// None for any other text.
std::optional<NoticeAction> notice_action_of(std::string_view text);

struct NotificationChoice {
    NoticeAction action{};  // its text comes back when the button is chosen
    std::string label{};    // shown
};

struct NotificationRequest {
    std::string summary{};
    std::string body{};
    std::vector<NotificationChoice> actions{};  // in display order
    CallApp app;                                // returned with the choice
    std::uint32_t timeout_ms = 0;
    RunSender events;
    TraySender tray;
};

// Runs `notify-send` (from PATH) with "-a Vobi", "-i" and the application
// id, "-t" and the time-out, one "--action=<key>=<label>" per button, then
// the summary and the body (after "--" when either begins with "-", so
// neither is read as an option), and waits for it. Its trimmed output, when
// not empty, is the chosen button's key. A program that cannot start or
// ends with anything but status 0 gives the fall-back Notify request. A
// stop kills and reaps `notify-send` and ends with no answer.
void show_notification(NotificationRequest request, std::stop_token stop = {});

// The notices shown, each on a thread of its own, kept by the run state:
// dropping them (or `stop_all`) ends every `notify-send` still waiting for
// an answer and joins its thread.
class NoticeThreads {
public:
    // Starts `show_notification`; the program ends with "failed to spawn
    // thread" when the thread cannot be made.
    void show(NotificationRequest request);
    void stop_all() { notices_.clear(); }

private:
    struct Notice {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::list<Notice> notices_;
};

}  // namespace vobi::app
