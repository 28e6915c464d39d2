/*
 * Searches the memory index and turns the passages it finds into results grouped by call, each hit
 * with a time and a short snippet. The index gives the time of a whole chunk of transcript; the
 * call's own record, reduced to turn offsets and a hash, narrows that to the turn holding the
 * match. SearchSync keeps one connection for typed searches, where a new search stops the one
 * before it, and a worker thread that brings the index up to date on a connection of its own.
 * build_search_view ties these together and takes titles from the call records where they can be
 * loaded.
 */
#include "vobi-window/memory_search.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include <sqlite3.h>

#include <kit-sql/sqlite.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/records/file_identity.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/prefs.hpp>

#include "vobi-window/calls_list.hpp"
#include "vobi-window/memory_access.hpp"
#include "vobi-window/people_views.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

namespace {

using nlohmann::ordered_json;

// These two control characters enclose a match in a passage's text. They count as characters of
// the word they touch, so lengths and offsets have to allow for them.
constexpr char open_mark = '\x01';
constexpr char close_mark = '\x02';

std::shared_ptr<const SearchCall> load_call(const std::filesystem::path& support, std::string_view id);

// --- Snippet -------------------------------------------------------------------------

struct Word {
    // Byte offset in the text, comparable with the turn offsets of a SearchCall. While words_of is
    // between two words it holds npos.
    std::size_t pos = 0;
    std::string_view text;
    std::size_t chars = 0;  // scalar values, marks included
    std::size_t marks_open = 0;
    std::size_t marks_close = 0;
};

// Splits at white space. The words are views into the given text, which must outlive them.
std::vector<Word> words_of(std::string_view text) {
    std::vector<Word> words;
    constexpr std::size_t none = std::string_view::npos;
    Word word{none, {}, 0, 0, 0};
    const auto finish = [&](std::size_t end) {
        if (word.pos == none) return;
        word.text = text.substr(word.pos, end - word.pos);
        words.push_back(word);
        word = Word{none, {}, 0, 0, 0};
    };
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t offset, std::size_t) {
        if (kit::text::is_white_space(c)) {
            finish(offset);
            return;
        }
        if (word.pos == none) word.pos = offset;
        ++word.chars;
        if (c == U'\u0001') ++word.marks_open;
        if (c == U'\u0002') ++word.marks_close;
    });
    finish(text.size());
    return words;
}

// Room before the first marked word: how long the words up to it may be
// before the snippet starts at it instead, and how much of what precedes it
// is then kept.
constexpr std::size_t snippet_lead_chars = 32;
constexpr std::size_t snippet_before_chars = 19;  // reached: no more words before
constexpr std::size_t snippet_before_words = 3;
constexpr std::size_t snippet_words = 14;

// In UTF-8 the bytes inside a character have the form 10xxxxxx, so any other byte starts one. The
// end of the text counts as a boundary, since a last turn with empty text begins there.
bool on_boundary(std::string_view text, std::size_t offset) {
    return offset == text.size() ||
           (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0U) != 0x80U);
}

}  // namespace

// Cuts a passage down to some words around its first match, starting no earlier than start_offset,
// the beginning of the turn that holds the match. Below, i is the first word allowed, f the first
// marked one, and start and end bound the words taken.
std::string search_snippet(std::string_view text, std::size_t start_offset) {
    const std::vector<Word> words = words_of(text);
    if (words.empty()) return {};
    // Stays 0 when no word begins at or after start_offset, so the whole passage is then open to
    // the snippet.
    std::size_t i = 0;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (words[k].pos >= start_offset) {
            i = k;
            break;
        }
    }
    std::size_t f = i;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (words[k].marks_open > 0) {
            // A marked word that lies before i would pull the snippet back into an earlier turn,
            // so i is used instead.
            f = std::max(k, i);
            break;
        }
    }
    const std::size_t n = words[f].chars - words[f].marks_open - words[f].marks_close;
    std::size_t s = 0;
    for (std::size_t k = i; k < f; ++k) s += words[k].chars + 1;
    std::size_t start = i;
    // The marks are left out of n, and s counts one space per word. A 5-letter match after 30
    // characters makes 35, over 32, so the snippet starts near the match; after 20 characters it
    // starts at i.
    if (n + s > snippet_lead_chars) {
        start = f;
        std::size_t total = 0;
        std::size_t taken = 0;
        while (start > i) {
            const std::size_t m = start - 1;
            // Walks back from the match while the words kept stay short. With words of 6, 7 and 5
            // characters before it, the nearest brings the total to 6 and the next to 14; the
            // third would make 21, not below 19, so two are kept.
            if (total + words[m].chars + 1 >= snippet_before_chars) break;
            start = m;
            ++taken;
            if (m == i) break;
            total += words[m].chars + 1;
            if (taken == snippet_before_words) break;
        }
    }
    // The f + 1 matters for very short words: after fifteen one-letter words a two-letter match
    // still fits the 32 characters, yet it is the sixteenth word, and a window of 14 would end
    // before it.
    std::size_t end = std::min(words.size(), std::max(start + snippet_words, f + 1));
    std::size_t opened = 0;
    std::size_t closed = 0;
    for (std::size_t k = start; k < end; ++k) {
        opened += words[k].marks_open;
        closed += words[k].marks_close;
    }
    // A match of several words may be cut by the window. It grows until each opened mark is
    // closed, or to the end of the passage if that does not happen.
    while (end < words.size() && closed < opened) {
        opened += words[end].marks_open;
        closed += words[end].marks_close;
        ++end;
    }
    std::string out;
    // The ellipsis tells of words skipped within the allowed range; words before i belong to
    // earlier turns and leave no sign.
    if (start > i) out += "\u2026";
    for (std::size_t k = start; k < end; ++k) {
        if (k > start) out += ' ';
        out += words[k].text;
    }
    if (end < words.size()) out += "\u2026";
    return out;
}

// Reduces a call to what placing a hit needs: for each chunk its time, the byte offset of each
// turn, and the size and hash of the joined text. The text itself is not kept, which keeps cached
// calls small.
SearchCall search_call_of(const Meeting& meeting) {
    SearchCall call{meeting_call_context(meeting), meeting.event, meeting.app, {}};
    for (const auto& chunk : transcript_chunks(meeting, transcript_passage_seconds)) {
        SearchCall::Chunk out{chunk.front()->start, 0, 0, {}};
        std::string joined;
        for (const Turn* turn : chunk) {
            // The joined text is later compared with the indexed passage by size and hash, so the
            // single space and the turn text must match how passages are written. If they differ,
            // hits fall back to the time of their chunk. With a first turn of 10 bytes, the second
            // has offset 11.
            if (turn != chunk.front()) joined += ' ';
            out.turns.emplace_back(turn->start, joined.size());
            joined += turn_index_text(*turn);
        }
        // A turn whose text starts inside a character (not whole UTF-8)
        // gives no offsets to trust.
        if (!std::ranges::all_of(out.turns, [&](const auto& t) { return on_boundary(joined, t.second); }))
            out.turns.clear();
        out.size = joined.size();
        out.hash = std::hash<std::string_view>{}(joined);
        call.chunks.push_back(std::move(out));
    }
    return call;
}

std::string search_call_title(const SearchCall& call, const kit::words::Words& words) {
    return meeting_title(call.context, call.event, call.app, words);
}

namespace {

std::shared_ptr<const SearchCall> load_call(const std::filesystem::path& support, std::string_view id) {
    auto meeting = load_meeting(support, id);
    return meeting ? std::make_shared<const SearchCall>(search_call_of(*meeting)) : nullptr;
}

}  // namespace

// Starts from the passage's own time and moves it to a later turn when the call's record still
// holds the same text. Without a call, a time, a mark or a matching chunk, the passage keeps its
// time and the snippet may start at its first word.
CallHit shape_search_hit(const SearchHit& passage, const SearchCall* call) {
    std::optional<double> time = passage.at;
    std::size_t start = 0;
    const std::size_t first_mark = passage.text.find(open_mark);
    if (call != nullptr && passage.at && first_mark != std::string::npos) {
        const auto chunk = std::ranges::find_if(call->chunks, [&](const auto& c) { return c.at == *passage.at; });
        if (chunk != call->chunks.end() && !chunk->turns.empty()) {
            std::string plain;
            plain.reserve(passage.text.size());
            for (const char c : passage.text)
                if (c != open_mark && c != close_mark) plain += c;
            // The passage as the call's turns now read: else it was written
            // from an older record, and keeps its own time.
            if (plain.size() == chunk->size && std::hash<std::string_view>{}(plain) == chunk->hash) {
                for (const auto& [turn_start, offset] : chunk->turns) {
                    // No open mark comes before first_mark, so its offset is the same with the
                    // marks removed and can be compared with the turn offsets. For turns at 0, 40
                    // and 90 and a mark at 55, the turn at 40 gives both the time and the
                    // snippet's start.
                    if (offset > first_mark) break;
                    time = turn_start;
                    start = offset;
                }
            }
        }
    }
    return CallHit{time, passage.kind, search_snippet(passage.text, start)};
}

CallHit shape_search_hit(const SearchHit& passage, const Meeting* meeting) {
    if (meeting == nullptr) return shape_search_hit(passage, static_cast<const SearchCall*>(nullptr));
    const SearchCall call = search_call_of(*meeting);
    return shape_search_hit(passage, &call);
}

struct SearchMeetings::Entry {
    FileIdentity identity;
    std::shared_ptr<const SearchCall> call;
};

// Returns the reduced call, from the cache while the file's identity is unchanged. The file is
// examined before it is read: if it is replaced in between, the entry carries the older identity
// and the next lookup reads again. The lock is not held while reading, so two threads may load the
// same call at once.
std::shared_ptr<const SearchCall> SearchMeetings::load(const std::filesystem::path& support, std::string_view id) {
    struct stat st {};
    const bool known = ::stat(meeting_json_path(support, id).c_str(), &st) == 0;
    if (known) {
        const std::lock_guard guard(lock_);
        if (auto it = entries_.find(id); it != entries_.end() && it->second->identity == file_identity_of(st)) return it->second->call;
    }
    auto meeting = load_meeting(support, id);
    if (!meeting) return nullptr;
    auto shared = std::make_shared<const SearchCall>(search_call_of(*meeting));
    if (!known) return shared;
    const auto changed = std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
    const auto read = std::chrono::system_clock::now().time_since_epoch();
    // A record changed less than the settle time ago is returned but not cached, because another
    // write may follow so closely that the file's identity would not show it.
    if (read - changed < options_.settle) return shared;
    auto entry = std::make_shared<Entry>(Entry{file_identity_of(st), shared});
    const std::lock_guard guard(lock_);
    // A full cache is emptied as a whole when a new id comes. Results already handed out stay
    // valid, as they share ownership of their call.
    if (entries_.size() >= options_.most && !entries_.contains(id)) entries_.clear();
    entries_.insert_or_assign(std::string(id), std::move(entry));
    return shared;
}

void SearchMeetings::warm(const std::filesystem::path& support, std::stop_token stop) {
    for (const std::string& id : meeting_folder_ids(support)) {
        if (stop.stop_requested()) return;
        {
            const std::lock_guard guard(lock_);
            // Warming stops at a full cache; loading one more call would empty it and throw away
            // what was just warmed.
            if (entries_.size() >= options_.most && !entries_.contains(id)) return;
        }
        load(support, id);
    }
}

IndexResult<std::vector<SearchGroup>> memory_index_search(MemoryIndex& index, std::string_view text, std::size_t limit,
                                                          SearchMeetings* meetings, std::stop_token stop) {
    auto passages = search_passages(index, text, limit, std::move(stop));
    if (!passages) return std::unexpected(passages.error());
    std::vector<std::string> order;
    std::map<std::string, std::vector<const SearchHit*>, std::less<>> by_meeting;
    for (const SearchHit& p : *passages) {
        // Groups keep the order in which their calls first appear among the passages: hits from
        // calls B, A, B give B with two hits, then A with one. The pointers stay good because the
        // passages are not changed afterwards.
        auto [it, fresh] = by_meeting.try_emplace(p.meeting);
        if (fresh) order.push_back(p.meeting);
        it->second.push_back(&p);
    }
    std::vector<SearchGroup> groups;
    for (const std::string& id : order) {
        auto title = memory_index_title_and_start(index, id);
        if (!title) return std::unexpected(title.error());
        // Gone from the index since the search: left out.
        if (!*title) continue;
        const auto& found = by_meeting.find(id)->second;
        SearchGroup group{id, std::move((*title)->title), (*title)->started, {}, nullptr};
        // Only a timed passage whose first match is not at its very start
        // can point at a later turn than its chunk's first.
        const bool needs_turns = std::ranges::any_of(
            found, [](const SearchHit* p) { return p->at && (p->text.empty() || p->text.front() != open_mark); });
        // For other groups the call stays null, and build_search_view loads it later for the
        // title.
        if (needs_turns)
            group.call = meetings != nullptr ? meetings->load(index.root(), id) : load_call(index.root(), id);
        for (const SearchHit* p : found) group.hits.push_back(shape_search_hit(*p, group.call.get()));
        // Hits without a time count as -1 and so come before those at 0 or later; equal times keep
        // the order of the search.
        std::ranges::stable_sort(group.hits, {}, [](const CallHit& h) { return h.time.value_or(-1.0); });
        groups.push_back(std::move(group));
    }
    return groups;
}

// 75 seconds give 1:15 and 3725 give 1:02:05. Negative values and NaN give 0:00, and the cap keeps
// the cast to an integer in range.
std::string clock_text(double seconds) {
    const auto whole = seconds > 0 ? static_cast<std::int64_t>(std::min(seconds, 9.0e15)) : std::int64_t{0};
    if (whole < 3600) return fmt::format("{}:{:02}", whole / 60, whole % 60);
    return fmt::format("{}:{:02}:{:02}", whole / 3600, (whole / 60) % 60, whole % 60);
}

// Titles are matched to groups by position; a group beyond the end of the list shows the title
// from the index.
ordered_json search_results_view(const kit::words::Words& words, std::span<const SearchGroup> groups,
                                 std::span<const std::string> titles, bool hour24) {
    ordered_json found = ordered_json::array();
    for (std::size_t k = 0; k < groups.size(); ++k) {
        const SearchGroup& g = groups[k];
        ordered_json hits = ordered_json::array();
        for (const CallHit& h : g.hits) {
            hits.push_back({{"at", h.time ? ordered_json(*h.time) : ordered_json(nullptr)},
                            {"clock", h.time ? ordered_json(clock_text(*h.time)) : ordered_json(nullptr)},
                            {"snippet", h.snippet}});
        }
        found.push_back({{"id", g.id},
                         {"title", k < titles.size() ? titles[k] : g.title},
                         {"day", g.started ? format_call_day(words, *g.started, hour24) : std::string()},
                         {"hits", std::move(hits)}});
    }
    return ordered_json{{"found", std::move(found)},
                        {"none", kit::words::translate(words, "Nothing in your calls says that.")},
                        {"notes", kit::words::translate(words, "Notes")},
                        {"hour12", !hour24}};
}

// --- The window's typed search ----------------------------------------------------------

namespace {

MemoryIndexError superseded_search_error() {
    return MemoryIndexError{MemoryIndexError::Kind::sqlite, "search: stopped", 0, SQLITE_INTERRUPT};
}

}  // namespace

SearchSync::SearchSync() : SearchSync(Options{}) {}

// The worker may run before the constructor returns, so thread_ has to be declared after the
// members that run uses. Likewise meetings has to come before options_, as it reads options before
// they are moved away.
SearchSync::SearchSync(Options options)
    : meetings(options.meetings), options_(std::move(options)),
      thread_([this](const std::stop_token& stop) {
          pthread_setname_np(pthread_self(), "vobi-search");
          run(stop);
      }) {}

// The stop request wakes a waiting worker and reaches a running sync through its token; the join
// keeps the members alive until the worker has left them.
SearchSync::~SearchSync() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void SearchSync::ask(const std::filesystem::path& support, double now) {
    // Called with lock_ held.
    last_ = std::chrono::steady_clock::now();
    // Replaces a request not yet taken up, so asks that come in while a sync runs are answered by
    // one further sync.
    pending_ = Request{support, now};
    ++asked_;
    changed_.notify_all();
}

void SearchSync::sync_when_due(const std::filesystem::path& support, double now) {
    const std::lock_guard guard(lock_);
    const auto at = std::chrono::steady_clock::now();
    // The interval counts from the last ask, not from the end of its sync.
    if (last_ && at - *last_ < options_.interval && at >= *last_) return;
    ask(support, now);
}

std::uint64_t SearchSync::asked() const {
    const std::lock_guard guard(lock_);
    return asked_;
}

// Waits until the ask with this number, as read from asked(), has been answered; a failed sync
// answers it too. Gives false when the time runs out.
bool SearchSync::wait_for_sync(std::uint64_t asked, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return answered_ >= asked; });
}

void SearchSync::run(const std::stop_token& stop) {
    while (true) {
        std::unique_lock guard(lock_);
        if (!changed_.wait(guard, stop, [&] { return pending_.has_value(); })) return;
        const Request request = std::move(*pending_);
        pending_.reset();
        // Read under the same lock as the request. If asks 1 to 3 came before the worker woke, one
        // sync answers all three; an ask 4 arriving during it stays pending for the next round.
        const std::uint64_t answering = asked_;
        guard.unlock();
        if (options_.on_sync) options_.on_sync(stop);
        const bool synced = sync(request, stop);
        if (synced && !stop.stop_requested()) meetings.warm(request.support, stop);
        guard.lock();
        // A failed sync is tried again by the next keystroke.
        if (!synced) last_.reset();
        answered_ = answering;
        changed_.notify_all();
    }
}

bool SearchSync::sync(const Request& request, const std::stop_token& stop) {
    // Memory turned off counts as success, so the failure path does not ask for a retry at the
    // next keystroke.
    if (load_prefs_without_key(request.support).memory == false) return true;
    // A connection of its own: the keystrokes go on reading while it writes.
    auto index = memory_index_open_or_reset(request.support);
    if (!index) return false;
    return memory_index_sync_meetings(*index, request.now, stop).has_value();
}

// Compares device and inode because a deleted and newly made index keeps its path, while the old
// connection would go on reading the removed file.
bool SearchSync::kept_is_current(const std::filesystem::path& support) const {
    struct stat st {};
    return index_ && ::stat(memory_index_path(support).c_str(), &st) == 0 && st.st_dev == index_device_ &&
           st.st_ino == index_inode_ && index_->root() == support;
}

IndexResult<std::vector<SearchGroup>> SearchSync::search(const std::filesystem::path& support, std::string_view text,
                                                         double now) {
    // This search replaces every one asked before it: a search that runs
    // gives up its connection at once, one still waiting never starts.
    std::stop_source mine;
    {
        const std::lock_guard guard(latest_lock_);
        latest_.request_stop();
        // Copies of a stop source share one state, so the next search's request on latest_ reaches
        // this one.
        latest_ = mine;
    }
    const std::lock_guard guard(search_lock_);
    for (int attempt = 0;; ++attempt) {
        // Checked after waiting for search_lock_, since a newer search may have come in meanwhile.
        if (mine.stop_requested()) return std::unexpected(superseded_search_error());
        if (!kept_is_current(support)) {
            index_.reset();
            auto opened = memory_index_open_or_reset(support);
            if (!opened) return std::unexpected(opened.error());
            struct stat st {};
            if (::stat(memory_index_path(support).c_str(), &st) == 0) {
                index_device_ = st.st_dev;
                index_inode_ = st.st_ino;
            }
            index_.emplace(std::move(*opened));
            // Another index than the one synced last (or none synced yet).
            const std::lock_guard asking(lock_);
            // Here lock_ is taken while search_lock_ is held. Code that needs both must keep this
            // order, or two threads could block each other.
            ask(support, now);
        }
        if (options_.on_search) options_.on_search(mine.get_token());
        auto found = memory_index_search(*index_, text, search_passage_limit, &meetings, mine.get_token());
        // Other errors get one more try on a freshly opened index; a second failure is returned.
        if (found || attempt > 0 || found.error().busy() || found.error().interrupted()) return found;
        index_.reset();
    }
}

// Does not stop a running search but waits for it to finish, as that search holds the same lock.
void SearchSync::close_index() {
    const std::lock_guard guard(search_lock_);
    index_.reset();
}

// Gives the view, an error text, or a JSON null when a newer search took this one's place. Blank
// text gives a view without results and asks nothing of the index.
std::expected<ordered_json, std::string> build_search_view(const Vobi& state, std::string_view text) {
    const std::string_view trimmed = kit::text::trim_white_space(text);
    std::vector<SearchGroup> groups;
    SearchSync* const kept = state.search_sync.get();
    if (!trimmed.empty()) {
        if (kept == nullptr) {
            auto index = memory_index_ready(state);
            if (!index) return std::unexpected(index.error());
            if (*index) {
                auto searched = memory_index_search(**index, trimmed, search_passage_limit, nullptr);
                if (!searched) return std::unexpected(memory_index_error_text(searched.error()));
                groups = std::move(*searched);
            }
        } else if (load_prefs_without_key(state.support).memory == false) {
            kept->close_index();
        } else {
            const double now = wall_now(state);
            auto searched = kept->search(state.support, trimmed, now);
            // Asked after the search, and even when it failed, so typing does not wait for a sync;
            // newly indexed calls show up in a later search.
            kept->sync_when_due(state.support, now);
            // A later search took its place: that is no failure, and this
            // one has nothing to answer (the page draws only the latest).
            if (!searched && searched.error().interrupted()) return ordered_json(nullptr);
            if (!searched) return std::unexpected(memory_index_error_text(searched.error()));
            groups = std::move(*searched);
        }
    }
    std::vector<std::string> titles;
    titles.reserve(groups.size());
    for (SearchGroup& g : groups) {
        if (!g.call) g.call = kept != nullptr ? kept->meetings.load(state.support, g.id) : load_call(state.support, g.id);
        titles.push_back(g.call ? search_call_title(*g.call, state.words) : g.title);
    }
    return search_results_view(state.words, groups, titles, state.hour24);
}

}  // namespace vobi::window
