#pragma once
// The notes window's list of calls: one row per meeting folder, newest
// folder name first, with its title, start, length and state mark, and the
// texts around the rows. The command `calls` answers it every five seconds
// while a call is unfinished, so it reads the meetings through the summary
// cache of the window state.

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <kit-words/words.hpp>
#include <vobi-core/records/meeting.hpp>

namespace vobi::window {

struct Vobi;

// Declared in this order; the meeting status maps one to one.
enum class CallState : std::uint8_t { recording, processing, failed, ready };

// One call in short.
struct CallHeader {
    std::string id;
    std::string title;
    double start = 0;           // seconds since 1970, to the millisecond
    std::uint64_t minutes = 1;  // whole minutes, at least 1
    CallState state = CallState::recording;
};

// `now` stands in for the end of a call that has not ended.
CallHeader call_header(const Meeting& meeting, const kit::words::Words& words, double now);

// "%@ min" with the number.
std::string minutes_text(const kit::words::Words& words, std::uint64_t minutes);

// Notes written by a model the window does not know ("custom", a test
// build's model): shown as a draft.
bool is_experimental_notes(const Meeting& meeting);

// The local date and time of `start` in the window's language, empty when it
// has no local time.
std::string format_call_day(const kit::words::Words& words, double start, bool hour24);

struct CallsListInput {
    bool memory_on = true;        // the setting `memory` is not false
    bool people_present = false;  // the people memory holds someone
    double now = 0;
    bool hour24 = true;
    // The calls the engine waits to save (`meeting_stranded`): failed, as
    // their pages say, and marked "waiting" so that the page keeps asking
    // until the engine takes them up.
    std::set<std::string, std::less<>> stranded;
};

// The calls list as last answered, with what it was made from: the meeting
// summaries (the summary cache hands out the same one for as long as a
// meeting.json stays as it was), the two settings it shows and the minutes
// of calls without an end, which run with the clock. A poll in which none of
// these changed is answered with the list held, without building a row.
// Safe from any thread.
class CallsListCache {
public:
    CallsListCache();
    ~CallsListCache();
    CallsListCache(const CallsListCache&) = delete;
    CallsListCache& operator=(const CallsListCache&) = delete;

    nlohmann::ordered_json list(const kit::words::Words& words,
                                std::span<const std::shared_ptr<const MeetingSummary>> meetings,
                                const CallsListInput& input);
    // How many lists have been built, not taken from what was held.
    std::size_t built() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// {lang, tabs, empty, pick, search, rows, devices, import_label, hour12, failed};
// each row {id, title, day, minutes, state, device}; a stranded call's state
// {kind: "failed", text, waiting: true}.
nlohmann::ordered_json calls_list_view(const kit::words::Words& words,
                                       std::span<const std::shared_ptr<const MeetingSummary>> meetings,
                                       const CallsListInput& input);

// From the support folder of the state: settings, people and meetings.
nlohmann::ordered_json build_calls_list(const Vobi& state);

}  // namespace vobi::window
