#pragma once
// Searching every past call from the notes page: the memory index's best
// passages for the typed text, grouped by call, each shaped into a hit (the
// moment its first match is said and a snippet around it), and the view the
// command `search` answers.
//
//   memory_index_search          groups of hits, best call first
//   memory_index_title_and_start the title and start the index holds
//   shape_search_hit             one passage as a hit
//   search_snippet               a dozen or two words around the first match
//   search_results_view          {found, none, notes, hour12}
//   build_search_view            the command's answer from the window state
//
// Matches are marked in passages and snippets with U+0001 before and U+0002
// after each matched word; the page draws what lies between in bold.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <kit-words/words.hpp>
#include <vobi-core/memory/memory_index.hpp>
#include <vobi-core/records/meeting.hpp>

namespace vobi::window {

struct Vobi;

// Passages asked of the index per search: a page of results, and a bound on
// the work of each keystroke.
inline constexpr std::size_t search_passage_limit = 80;

// One hit: the time in the call (the seconds turns use), none for a passage
// of the notes; the passage's kind; the snippet with its marks.
struct CallHit {
    std::optional<double> time;
    std::string kind;
    std::string snippet;
    bool operator==(const CallHit&) const = default;
};

struct SearchGroup {
    std::string id;
    std::string title;              // as the index holds it
    std::optional<double> started;  // seconds since 1970; none when the index has none
    std::vector<CallHit> hits;      // notes first, then the transcript in time order
    // The call's record when the hits needed it (so it is read once).
    std::shared_ptr<const Meeting> meeting;
};

// The meeting records a typed search read, kept under their file's
// identity (device, inode, size, modification and change times): the
// keystrokes of one search find mostly the same calls, and reading their
// meeting.json again each time would cost most of a keystroke. A record is
// kept only when its file was last changed `settle` before it was read, as
// file times advance in steps and two writes within one step could share an
// identity. At most `most` records are kept. One cache may serve threads.
class SearchMeetings {
public:
    struct Options {
        std::chrono::nanoseconds settle = std::chrono::seconds(3);
        std::size_t most = 400;
    };
    SearchMeetings() = default;
    explicit SearchMeetings(Options options) : options_(options) {}
    // None when the record does not load.
    std::shared_ptr<const Meeting> load(const std::filesystem::path& support, std::string_view id);

private:
    struct Entry;
    Options options_;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
};

// The groups for the user's text, in the order of each call's best passage;
// never a call left out of memory. A text without words gives none without
// touching the database.
// `meetings`: where the calls' records are read through (none: from disk).
IndexResult<std::vector<SearchGroup>> memory_index_search(MemoryIndex& index, std::string_view text,
                                                          std::size_t limit, SearchMeetings* meetings = nullptr);

struct TitleAndStart {
    std::string title;
    std::optional<double> started;
};
IndexResult<std::optional<TitleAndStart>> memory_index_title_and_start(MemoryIndex& index, std::string_view id);

// `meeting`: the passage's call when it was loaded; a transcript passage is
// then mapped onto its turns, so the hit points at the turn in which its
// first match begins.
CallHit shape_search_hit(const SearchHit& passage, const Meeting* meeting);

// The words of `text` from about the first word at or after byte `start`,
// through its first marked word: at most 3 short words before that one, at
// least 14 words when there are, never cutting a marked phrase; "…" where
// words were left out.
std::string search_snippet(std::string_view text, std::size_t start);

// "7:05" under an hour, "1:02:09" from an hour on (whole seconds).
std::string clock_text(double seconds);

// `titles`: each group's title as the page shows it, in the groups' order.
nlohmann::ordered_json search_results_view(const kit::words::Words& words, std::span<const SearchGroup> groups,
                                           std::span<const std::string> titles, bool hour24);

// Bringing the index up to date looks at every call folder (a file time
// each), which over years of calls costs many times a keystroke's budget.
// The engine and the window's own edits write the index as they change a
// call; the sync only catches what came another way (a call copied in by a
// device's sync, a file edited by hand). So a typed search syncs when the
// last sync is older than the notes page's refresh period, and each
// keystroke in between searches the index as it is.
inline constexpr std::chrono::milliseconds search_sync_interval{5000};

struct SearchSyncGate {
    std::mutex lock;
    std::optional<std::chrono::steady_clock::time_point> last;
    SearchMeetings meetings;
    // True when a sync is due now; it then counts as done.
    bool due(std::chrono::steady_clock::time_point now);
    // A sync that failed is tried again by the next search.
    void failed();
};

// The command `search`: the index opened and brought up to date (none when
// memory is off; see SearchSyncGate), searched for the trimmed text; its
// error's text on failure.
std::expected<nlohmann::ordered_json, std::string> build_search_view(const Vobi& state, std::string_view text);

}  // namespace vobi::window
