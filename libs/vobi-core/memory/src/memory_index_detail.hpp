#pragma once
// The parts of the meeting index that its own files share and its tests
// reach: the rows one meeting gives, deleting a meeting's rows inside a
// transaction the caller holds, the full-text query of a search text and the
// numbers that bound a search.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kit-sql/sqlite.hpp>

#include "vobi-core/memory/memory_index.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/meeting.hpp"

namespace vobi {

// --- Rows of one meeting ---------------------------------------------------------

struct IndexParticipant {
    std::optional<std::string> label;
    std::optional<std::string> person;
    std::optional<std::string> name;
    std::string_view source;  // "you", "voice", "app", "calendar"
    double seconds = 0.0;
    bool operator==(const IndexParticipant&) const = default;
};

struct IndexPassage {
    std::optional<double> at;
    std::string text;
    std::string_view kind;  // "title", "summary", "decision", "action", "transcript"
    bool operator==(const IndexPassage&) const = default;
};

std::vector<IndexParticipant> index_participants(const Meeting& meeting, const std::vector<Person>& people,
                                                 const ForgottenNameFilter& forgotten, std::string_view known_voice);
std::string resolve_speaker_labels(const Meeting& meeting, std::string_view text, std::string_view me_name);
std::vector<IndexPassage> index_passages(const Meeting& meeting, double window_seconds);
std::optional<Person> find_person_by_unique_name(std::string_view name, const std::vector<Person>& people);
// The call-on pattern with "%@" and "%1$@" replaced by the app, "%%" by "%".
std::string fill_call_on(std::string_view pattern, std::string_view app);

// --- Writing ---------------------------------------------------------------------

// Inside a transaction the caller holds; never opens one itself.
kit::sql::Result<void> index_delete_meeting_rows(kit::sql::Database& db, std::string_view meeting_id,
                                                 bool delete_passages);

// --- Searching -------------------------------------------------------------------

// The full-text query of a user's search text: its words (maximal runs of
// letters, marks and numbers; everything else only separates them) each in
// double quotes, joined by blanks, so every word must occur; with
// `prefix_last` a "*" after the last one matches the word being typed. No
// word gives an empty query. No user text can change the query's syntax.
std::string fts_query_from_text(std::string_view text, bool prefix_last = false);

// The most recently written passages that match are the candidates of a
// search; more are not ranked.
inline constexpr std::int64_t search_candidates = 200;

// A word being typed (`prefix_last`) matches the terms of the index that
// begin with it: the first `search_prefix_terms` of them in the index's term
// order (byte order of the folded terms; `search_prefix_terms_after_words`
// when other words come before it), which is every such term unless the
// prefix is short. Each term costs about as much as the rest of a search
// after other words, so fewer are tried there; a word typed further narrows
// the terms again. When the words before it are in no more than twice
// `search_candidates` passages, every term that begins with the prefix
// counts: those passages are read instead.
inline constexpr std::int64_t search_prefix_terms = 16;
inline constexpr std::int64_t search_prefix_terms_after_words = 8;

namespace memory_detail {

MemoryIndexError sql_error(const kit::sql::Error& e);

// Adds the rank functions of a search (vobi_rank, vobi_prefix_rank), the
// typed word's term (vobi_prefix_term), the marking of a search's matches
// (vobi_marked) and the TEMP table of the passages'
// terms to the connection.
IndexResult<void> register_search_functions(kit::sql::Database& db);

}  // namespace memory_detail

}  // namespace vobi
