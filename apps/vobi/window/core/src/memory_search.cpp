#include "vobi-window/memory_search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include <kit-sql/sqlite.hpp>
#include <kit-text/text.hpp>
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

constexpr char open_mark = '\x01';
constexpr char close_mark = '\x02';

std::shared_ptr<const Meeting> load_meeting_shared(const std::filesystem::path& support, std::string_view id) {
    auto meeting = load_meeting(support, id);
    return meeting ? std::make_shared<const Meeting>(std::move(*meeting)) : nullptr;
}

MemoryIndexError sql_failure(const kit::sql::Error& e) {
    return MemoryIndexError{MemoryIndexError::Kind::sqlite, e.message, 0, e.code};
}

// --- Snippet -------------------------------------------------------------------------

struct Word {
    std::size_t pos = 0;
    std::string_view text;
    std::size_t chars = 0;  // scalar values, marks included
    std::size_t marks_open = 0;
    std::size_t marks_close = 0;
};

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

bool on_boundary(std::string_view text, std::size_t offset) {
    return offset == text.size() ||
           (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0U) != 0x80U);
}

}  // namespace

std::string search_snippet(std::string_view text, std::size_t start_offset) {
    const std::vector<Word> words = words_of(text);
    if (words.empty()) return {};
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
            f = std::max(k, i);
            break;
        }
    }
    const std::size_t n = words[f].chars - words[f].marks_open - words[f].marks_close;
    std::size_t s = 0;
    for (std::size_t k = i; k < f; ++k) s += words[k].chars + 1;
    std::size_t start = i;
    if (n + s > snippet_lead_chars) {
        start = f;
        std::size_t total = 0;
        std::size_t taken = 0;
        while (start > i) {
            const std::size_t m = start - 1;
            if (total + words[m].chars + 1 >= snippet_before_chars) break;
            start = m;
            ++taken;
            if (m == i) break;
            total += words[m].chars + 1;
            if (taken == snippet_before_words) break;
        }
    }
    std::size_t end = std::min(words.size(), std::max(start + snippet_words, f + 1));
    std::size_t opened = 0;
    std::size_t closed = 0;
    for (std::size_t k = start; k < end; ++k) {
        opened += words[k].marks_open;
        closed += words[k].marks_close;
    }
    while (end < words.size() && closed < opened) {
        opened += words[end].marks_open;
        closed += words[end].marks_close;
        ++end;
    }
    std::string out;
    if (start > i) out += "\u2026";
    for (std::size_t k = start; k < end; ++k) {
        if (k > start) out += ' ';
        out += words[k].text;
    }
    if (end < words.size()) out += "\u2026";
    return out;
}

CallHit shape_search_hit(const SearchHit& passage, const Meeting* meeting) {
    std::optional<double> time = passage.at;
    std::size_t start = 0;
    const std::size_t first_mark = passage.text.find(open_mark);
    if (meeting != nullptr && passage.at && first_mark != std::string::npos) {
        const auto chunks = transcript_chunks(*meeting, transcript_passage_seconds);
        const auto chunk = std::ranges::find_if(chunks, [&](const auto& c) { return c.front()->start == *passage.at; });
        if (chunk != chunks.end()) {
            std::string plain;
            plain.reserve(passage.text.size());
            for (const char c : passage.text)
                if (c != open_mark && c != close_mark) plain += c;
            std::size_t offset = 0;
            std::optional<std::pair<double, std::size_t>> found;
            bool failed = false;
            for (const Turn* turn : *chunk) {
                if (turn != chunk->front()) ++offset;
                const std::string text = turn_index_text(*turn);
                if (offset > plain.size() || !on_boundary(plain, offset) || plain.size() - offset < text.size() ||
                    plain.compare(offset, text.size(), text) != 0) {
                    failed = true;
                    break;
                }
                if (offset <= first_mark) found = {turn->start, offset};
                offset += text.size();
            }
            if (!failed && offset == plain.size() && found) {
                time = found->first;
                start = found->second;
            }
        }
    }
    return CallHit{time, passage.kind, search_snippet(passage.text, start)};
}

IndexResult<std::optional<TitleAndStart>> memory_index_title_and_start(MemoryIndex& index, std::string_view id) {
    return index.with_connection([&](kit::sql::Database& db) -> IndexResult<std::optional<TitleAndStart>> {
        auto st = db.prepare_cached("SELECT title, started FROM meetings WHERE id = ?");
        if (!st) return std::unexpected(sql_failure(st.error()));
        if (auto b = st->bind(1, id); !b) return std::unexpected(sql_failure(b.error()));
        std::optional<TitleAndStart> found;
        while (true) {
            auto row = st->step();
            if (!row) {
                st->reset();
                return std::unexpected(sql_failure(row.error()));
            }
            if (!*row) break;
            found = TitleAndStart{st->column_optional_text(0).value_or(""), std::nullopt};
            if (!st->is_null(1)) found->started = st->column_double(1);
        }
        st->reset();
        return found;
    });
}

struct SearchMeetings::Entry {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    std::shared_ptr<const Meeting> meeting;
    bool same(const struct stat& st) const {
        return device == st.st_dev && inode == st.st_ino && size == st.st_size &&
               modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec &&
               changed.tv_sec == st.st_ctim.tv_sec && changed.tv_nsec == st.st_ctim.tv_nsec;
    }
};

std::shared_ptr<const Meeting> SearchMeetings::load(const std::filesystem::path& support, std::string_view id) {
    struct stat st {};
    const bool known = ::stat(meeting_json_path(support, id).c_str(), &st) == 0;
    if (known) {
        const std::lock_guard guard(lock_);
        if (auto it = entries_.find(id); it != entries_.end() && it->second->same(st)) return it->second->meeting;
    }
    auto meeting = load_meeting(support, id);
    if (!meeting) return nullptr;
    auto shared = std::make_shared<const Meeting>(std::move(*meeting));
    if (!known) return shared;
    const auto changed = std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
    const auto read = std::chrono::system_clock::now().time_since_epoch();
    if (read - changed < options_.settle) return shared;
    auto entry = std::make_shared<Entry>(Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, shared});
    const std::lock_guard guard(lock_);
    if (entries_.size() >= options_.most && !entries_.contains(id)) entries_.clear();
    entries_.insert_or_assign(std::string(id), std::move(entry));
    return shared;
}

IndexResult<std::vector<SearchGroup>> memory_index_search(MemoryIndex& index, std::string_view text,
                                                          std::size_t limit, SearchMeetings* meetings) {
    // The last word is the one being typed: it matches as a prefix.
    auto passages = search_passages(index, text, limit, true);
    if (!passages) return std::unexpected(passages.error());
    if (auto marked = mark_search_matches(index, text, *passages, true); !marked)
        return std::unexpected(marked.error());
    std::vector<std::string> order;
    std::map<std::string, std::vector<const SearchHit*>, std::less<>> by_meeting;
    for (const SearchHit& p : *passages) {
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
        if (needs_turns)
            group.meeting = meetings != nullptr ? meetings->load(index.root(), id)
                                                : std::shared_ptr<const Meeting>(load_meeting_shared(index.root(), id));
        for (const SearchHit* p : found) group.hits.push_back(shape_search_hit(*p, group.meeting.get()));
        std::ranges::stable_sort(group.hits, {}, [](const CallHit& h) { return h.time.value_or(-1.0); });
        groups.push_back(std::move(group));
    }
    return groups;
}

std::string clock_text(double seconds) {
    const auto whole = seconds > 0 ? static_cast<std::int64_t>(std::min(seconds, 9.0e15)) : std::int64_t{0};
    if (whole < 3600) return fmt::format("{}:{:02}", whole / 60, whole % 60);
    return fmt::format("{}:{:02}:{:02}", whole / 3600, (whole / 60) % 60, whole % 60);
}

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

bool SearchSyncGate::due(std::chrono::steady_clock::time_point now) {
    const std::lock_guard guard(lock);
    if (last && now - *last < search_sync_interval && now >= *last) return false;
    last = now;
    return true;
}

void SearchSyncGate::failed() {
    const std::lock_guard guard(lock);
    last.reset();
}

namespace {

// memory_index_ready, with the sync left out while the gate says so.
std::expected<std::optional<MemoryIndex>, std::string> search_index(const Vobi& state) {
    if (!state.search_sync || state.search_sync->due(std::chrono::steady_clock::now())) {
        auto ready = memory_index_ready(state);
        if (!ready && state.search_sync) state.search_sync->failed();
        return ready;
    }
    if (load_prefs_without_key(state.support).memory == false) return std::optional<MemoryIndex>();
    auto index = memory_index_open_or_reset(state.support);
    if (!index) return std::unexpected(memory_index_error_text(index.error()));
    return std::optional<MemoryIndex>(std::move(*index));
}

}  // namespace

std::expected<ordered_json, std::string> build_search_view(const Vobi& state, std::string_view text) {
    const std::string_view trimmed = kit::text::trim_white_space(text);
    std::vector<SearchGroup> groups;
    if (!trimmed.empty()) {
        auto index = search_index(state);
        if (!index) return std::unexpected(index.error());
        if (*index) {
            auto searched = memory_index_search(**index, trimmed, search_passage_limit,
                                                state.search_sync ? &state.search_sync->meetings : nullptr);
            if (!searched) return std::unexpected(memory_index_error_text(searched.error()));
            groups = std::move(*searched);
        }
    }
    std::vector<std::string> titles;
    titles.reserve(groups.size());
    for (SearchGroup& g : groups) {
        if (!g.meeting)
            g.meeting = state.search_sync ? state.search_sync->meetings.load(state.support, g.id)
                                          : load_meeting_shared(state.support, g.id);
        titles.push_back(g.meeting ? meeting_title(meeting_call_context(*g.meeting), g.meeting->event, g.meeting->app,
                                                   state.words)
                                   : g.title);
    }
    return search_results_view(state.words, groups, titles, state.hour24);
}

}  // namespace vobi::window
