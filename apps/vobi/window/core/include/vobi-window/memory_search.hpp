#pragma once
// Searching every past call from the notes page: the memory index's best
// passages for the typed text, grouped by call, each shaped into a hit (the
// moment its first match is said and a snippet around it), and the view the
// command `search` answers.
//
//   memory_index_search          groups of hits, best call first
//   SearchSync                   the window's kept connection and sync thread
//   shape_search_hit             one passage as a hit
//   search_snippet               a dozen or two words around the first match
//   search_results_view          {found, none, notes, hour12}
//   build_search_view            the command's answer from the window state
//
// Matches are marked in passages and snippets with U+0001 before and U+0002
// after each matched word; the page draws what lies between in bold.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <kit-words/words.hpp>
#include <vobi-core/memory/memory_index.hpp>
#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/meeting_utils.hpp>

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

// What a search needs of a call's record, taken from its meeting.json once:
// what the call's title is made of, and for each transcript passage where
// its turns begin, so a hit can point at the turn its first match is in
// without the turns' texts.
struct SearchCall {
    SpeakerContext context;  // meeting_call_context
    std::optional<std::string> event;
    std::string app;
    struct Chunk {
        double at = 0;                 // its first turn's start, the passage's `at`
        std::size_t size = 0;          // bytes of its turns' texts joined by spaces
        std::size_t hash = 0;          // std::hash of that text
        // Each turn's start and byte offset in that text; empty when an offset
        // falls inside a character (the hit then keeps the passage's time).
        std::vector<std::pair<double, std::size_t>> turns;
    };
    std::vector<Chunk> chunks;  // in the order transcript_chunks gives them
};
SearchCall search_call_of(const Meeting& meeting);
// The title the window shows for the call (meeting_title).
std::string search_call_title(const SearchCall& call, const kit::words::Words& words);

struct SearchGroup {
    std::string id;
    std::string title;              // as the index holds it
    std::optional<double> started;  // seconds since 1970; none when the index has none
    std::vector<CallHit> hits;      // notes first, then the transcript in time order
    // The call's record when the hits needed it (so it is read once).
    std::shared_ptr<const SearchCall> call;
};

// The calls a typed search read, kept under their meeting.json's identity
// (device, inode, size, modification and change times): the keystrokes of
// one search find mostly the same calls, and reading their meeting.json
// again each time would cost most of a keystroke. A record is kept only
// when its file was last changed `settle` before it was read, as file times
// advance in steps and two writes within one step could share an identity.
// At most `most` records are kept (each a few hundred bytes). One cache may
// serve threads.
class SearchMeetings {
public:
    struct Options {
        std::chrono::nanoseconds settle = std::chrono::seconds(3);
        std::size_t most = 20000;
    };
    SearchMeetings() = default;
    explicit SearchMeetings(Options options) : options_(options) {}
    // None when the record does not load.
    std::shared_ptr<const SearchCall> load(const std::filesystem::path& support, std::string_view id);
    // Reads every call folder's record not kept yet (or changed), until the
    // cache is full or a stop is asked for: behind the keystrokes, so that
    // they find their calls read.
    void warm(const std::filesystem::path& support, std::stop_token stop);

private:
    struct Entry;
    Options options_;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
};

// The groups of the `limit` best passages for the user's text
// (search_passages), in the order of each call's best passage; never a call
// left out of memory. A text without words gives none without touching the
// database.
// `meetings`: where the calls' records are read through (none: from disk).
// `stop`: a stop asked for ends the search with an interrupted error.
IndexResult<std::vector<SearchGroup>> memory_index_search(MemoryIndex& index, std::string_view text, std::size_t limit,
                                                          SearchMeetings* meetings = nullptr,
                                                          std::stop_token stop = {});

// `call`: the passage's call when it was loaded; a transcript passage is
// then mapped onto its turns, so the hit points at the turn in which its
// first match begins.
CallHit shape_search_hit(const SearchHit& passage, const SearchCall* call);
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
// device's sync, a file edited by hand). So a typed search asks for a sync
// when none began within the notes page's refresh period, and that sync
// runs on a thread of its own (with its own connection) while every
// keystroke searches the index as it stands.
inline constexpr std::chrono::milliseconds search_sync_interval{5000};

// What the keystrokes of the window's typed searches share: the sync thread,
// one index connection kept open from one keystroke to the next (opened
// again when the index file is replaced or made anew), and the calls' records.
// Destroying it stops a sync that runs (between two meetings) and joins the
// thread.
class SearchSync {
public:
    struct Options {
        std::chrono::milliseconds interval = search_sync_interval;
        SearchMeetings::Options meetings = {};
        // Run on the sync thread as each sync begins, with its stop token.
        std::function<void(std::stop_token)> on_sync = {};
        // Run as each search begins on the kept connection, with the stop
        // token that a newer search asks.
        std::function<void(std::stop_token)> on_search = {};
    };
    SearchSync();
    explicit SearchSync(Options options);
    ~SearchSync();
    SearchSync(const SearchSync&) = delete;
    SearchSync& operator=(const SearchSync&) = delete;

    // Asks for a sync of `support`'s index, which then also reads the calls'
    // records behind (SearchMeetings::warm), when one is due: none began
    // within the interval, or the last one failed. Never waits for it.
    // `now`: the wall time the sync writes with.
    void sync_when_due(const std::filesystem::path& support, double now);
    // The syncs asked for so far, and waiting until the sync that answers
    // the `asked`-th (or a later one) has ended; false when `timeout` passed.
    std::uint64_t asked() const;
    bool wait_for_sync(std::uint64_t asked, std::chrono::milliseconds timeout);

    // memory_index_search on the kept connection. Each call replaces the
    // searches asked before it: one that runs is stopped, one that waits
    // for the connection gives up; both end with an interrupted error
    // (MemoryIndexError::interrupted), as the page keeps only the answer to
    // its latest question. An index that gives an error other than a busy
    // or interrupted one is opened again (made anew when it does not open)
    // and searched once more; whenever the connection is opened, a sync is
    // asked for at once. Safe from any thread.
    IndexResult<std::vector<SearchGroup>> search(const std::filesystem::path& support, std::string_view text,
                                                 double now);
    // Closes the kept connection (memory was turned off).
    void close_index();

    SearchMeetings meetings;

private:
    struct Request {
        std::filesystem::path support;
        double now = 0;
    };
    void ask(const std::filesystem::path& support, double now);
    void run(const std::stop_token& stop);
    bool sync(const Request& request, const std::stop_token& stop);
    bool kept_is_current(const std::filesystem::path& support) const;

    Options options_;
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::optional<Request> pending_;
    std::uint64_t asked_ = 0;
    std::uint64_t answered_ = 0;

    std::mutex latest_lock_;
    std::stop_source latest_;  // of the latest search asked for

    std::mutex search_lock_;  // the kept connection: one keystroke at a time
    std::optional<MemoryIndex> index_;
    dev_t index_device_ = 0;
    ino_t index_inode_ = 0;

    std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The command `search`: the index opened and brought up to date (none when
// memory is off), searched for the trimmed text; its error's text on
// failure. With the state's SearchSync the sync runs behind instead and the
// kept connection is searched; a search that a later one replaced answers
// null, which is no failure.
std::expected<nlohmann::ordered_json, std::string> build_search_view(const Vobi& state, std::string_view text);

}  // namespace vobi::window
