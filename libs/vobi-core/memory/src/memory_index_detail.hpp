#pragma once
// The parts of the meeting index that its own files share and its tests
// reach: the rows one meeting gives, deleting a meeting's rows inside a
// transaction the caller holds and the full-text query of a search text.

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

// The full-text query of a user's search text (memory_fts_query) with or
// without the prefix asterisk after the last word; empty when it holds no
// word.
std::string fts_query_from_text(std::string_view text, bool prefix_last = false);

namespace memory_detail {

MemoryIndexError sql_error(const kit::sql::Error& e);

}  // namespace memory_detail

}  // namespace vobi
