/*
 * Moves memory settings and forgotten names between the local preferences and the rows of the
 * synced library. Outgoing, the settings are compared with a previous state, and the forgotten
 * names with the library view, so that only differences become cells; a null value marks a
 * removal. Incoming, rows are turned back into a settings value, which is then merged into the
 * preferences file. Words and forgotten names are set rows with an "order" number, while single
 * values such as the pause are register rows. A damaged preferences file is neither read as
 * settings nor overwritten.
 */
#include "vobi-core/sync/sync_memory_settings.hpp"

#include <algorithm>
#include <utility>

#include "sync_values_detail.hpp"
#include "vobi-core/records/prefs.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_queries.hpp"

namespace vobi::sync {
namespace {

using detail::finite_or_null;
using detail::number_as_f64;

// All these cells sit on the one object "library" of kind "library", so field and key alone tell
// them apart. Single values use an empty key.
LocalChange library_change(std::string_view field, std::string_view key, nlohmann::json value, RowType ty) {
    return LocalChange{.id = make_row_id("library", "library", field, key), .value = std::move(value), .ty = ty};
}

MemorySettings settings_of(const Prefs& prefs) {
    return MemorySettings{.paused_until = prefs.memory_paused_until,
                          .your_name = prefs.your_name,
                          .words = prefs.words,
                          .memory = prefs.memory};
}

// Two absent pauses are the same; an absent and a present one differ.
bool same_pause(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;  // NaN is never the same
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

struct SaltedHash {
    std::string salt;
    std::string hash;
    bool operator==(const SaltedHash&) const = default;
};

// "<salt>:<hash>", or a plain hash made with the record's own salt.
SaltedHash split_forgotten_name(const Forgotten& record, const std::string& name) {
    // Only the first colon splits. With record salt "s1", "s2:k" gives {"s2", "k"} and a bare "h"
    // gives {"s1", "h"}.
    const std::size_t colon = name.find(':');
    if (colon == std::string::npos) return {record.salt, name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

}  // namespace

std::optional<MemorySettings> load_memory_settings(const std::filesystem::path& support) {
    PrefsLoad load = load_prefs_checked(support);
    // Nothing is returned for a damaged file, so that a caller cannot mistake whatever was loaded
    // for the user's real settings and sync it.
    if (load.state == PrefsFileState::damaged) return std::nullopt;
    return settings_of(load.prefs);
}

// Fields without a usable row keep the defaults of MemorySettings. The rows give the words, the
// memory switch and the pause, but the name comes from the person the view marks as "me".
StoreResult<MemorySettings> memory_settings_from_rows(SyncStore& store, const PeopleLibraryView& view) {
    auto rows = sync_rows_of_object(store, "library", "library");
    if (!rows) return std::unexpected(rows.error());

    struct Word {
        std::string word;
        double order;
    };
    std::vector<Word> words;
    for (const Row& r : *rows) {
        // A null value is what memory_settings_to_cells writes for a removed word.
        if (r.id.field != "dictionary" || r.value.is_null()) continue;
        // A word without a numeric order counts as 0, which puts it ahead of words ordered by a
        // positive time.
        double order = 0.0;
        if (r.value.is_object()) {
            const auto o = r.value.find("order");
            if (o != r.value.end() && o->is_number()) order = number_as_f64(*o);
        }
        words.push_back({r.id.key, order});
    }
    // Equal orders fall back to the word itself, so the resulting list does not depend on the
    // order in which the rows arrive.
    std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) {
        const auto ka = total_order_key(a.order);
        const auto kb = total_order_key(b.order);
        if (ka != kb) return ka < kb;
        return a.word < b.word;
    });

    MemorySettings out;
    for (Word& w : words) out.words.push_back(std::move(w.word));
    if (view.me) {
        if (const LibraryPerson* me = people_view_person(view, *view.me)) out.your_name = me->name;
    }
    if (auto memory = find_named_value(*rows, "memory"); memory && memory->is_boolean())
        out.memory = memory->get<bool>();
    if (auto pause = find_named_value(*rows, "memoryPausedUntil"); pause && pause->is_number())
        out.paused_until = number_as_f64(*pause);
    return out;
}

// Words are compared by membership only: moving a word within the list yields no cell. The fresh
// id is used only when the name changed and the view has no "me" yet.
std::vector<LocalChange> memory_settings_to_cells(const MemorySettings& next, const MemorySettings& previous,
                                                  const PeopleLibraryView& view, std::string_view fresh_id,
                                                  double now) {
    std::vector<LocalChange> out;
    if (next.your_name != previous.your_name) {
        std::string id;
        if (view.me) {
            id = *view.me;
        } else {
            // Without a "me" the person has to be made first: the library points to the new id,
            // and the person gets a "since" and, below, the name.
            id = std::string(fresh_id);
            out.push_back(library_change("me", "", id, RowType::register_));
            out.push_back(
                LocalChange{.id = make_row_id("person", id, "since", ""), .value = 0, .ty = RowType::register_});
        }
        out.push_back(LocalChange{
            .id = make_row_id("person", id, "name", ""), .value = next.your_name, .ty = RowType::register_});
    }
    if (next.memory != previous.memory) {
        out.push_back(library_change("memory", "", next.memory ? nlohmann::json(*next.memory) : nlohmann::json(nullptr),
                                     RowType::register_));
    }
    if (!same_pause(next.paused_until, previous.paused_until)) {
        out.push_back(library_change("memoryPausedUntil", "",
                                     next.paused_until ? finite_or_null(*next.paused_until) : nlohmann::json(nullptr),
                                     RowType::register_));
    }
    // The order is the scaled time plus the word's index in the whole new list. With now = 5,
    // previous {a} and next {a, b}, b gets 5001, and words added together keep their sequence.
    const double base = now * 1000.0;
    for (std::size_t i = 0; i < next.words.size(); ++i) {
        const std::string& word = next.words[i];
        if (contains(previous.words, word)) continue;
        out.push_back(library_change("dictionary", word, {{"order", finite_or_null(base + static_cast<double>(i))}},
                                     RowType::set));
    }
    for (const std::string& word : previous.words) {
        if (!contains(next.words, word)) out.push_back(library_change("dictionary", word, nullptr, RowType::set));
    }
    return out;
}

// True means the file was written. False means that nothing differed or that the file is damaged;
// an error comes only from a failed save.
std::expected<bool, Error> apply_memory_settings(const std::filesystem::path& support, const MemorySettings& settings) {
    const PrefsLoad load = load_prefs_checked(support);
    if (load.state == PrefsFileState::damaged) return false;
    // Starting from a copy of the loaded preferences preserves every setting that is not synced
    // here.
    Prefs prefs = load.prefs;
    prefs.your_name = settings.your_name;
    prefs.memory = settings.memory;
    prefs.memory_paused_until = settings.paused_until;
    prefs.words = settings.words;
    if (prefs == load.prefs) return false;
    if (auto saved = save_prefs(support, prefs); !saved) return std::unexpected(std::move(saved.error()));
    return true;
}

LocalChange memory_reset_change(double now) {
    return library_change("memory_reset", "", finite_or_null(now), RowType::register_);
}

// Compares the local record with the view: names missing from the view are added, and names the
// record no longer holds are removed.
std::vector<LocalChange> forgotten_to_cells(const std::optional<Forgotten>& record, const PeopleLibraryView& view,
                                            bool zero_order, double now) {
    std::vector<LocalChange> out;
    if (!record) {
        // With no record at all, one reset cell is sent instead of a removal for each name, and
        // none if the view has no names either.
        if (!view.forgotten_names.empty()) out.push_back(memory_reset_change(now));
        return out;
    }
    std::vector<SaltedHash> pairs;
    pairs.reserve(record->names.size());
    for (const std::string& name : record->names) pairs.push_back(split_forgotten_name(*record, name));

    // With zero_order the names are numbered by their index, 0, 1, 2 and so on, instead of
    // counting up from the scaled time.
    const double base = zero_order ? -0.0 : now * 1000.0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const SaltedHash& pair = pairs[i];
        const bool known =
            std::any_of(view.forgotten_names.begin(), view.forgotten_names.end(),
                        [&](const ForgottenName& f) { return f.salt == pair.salt && f.hash == pair.hash; });
        // A name already in the view is not sent again and so keeps its order there.
        if (known) continue;
        out.push_back(library_change(
            "forgotten", pair.salt + ":" + pair.hash,
            {{"salt", pair.salt}, {"hash", pair.hash}, {"order", finite_or_null(base + static_cast<double>(i))}},
            RowType::set));
    }
    for (const ForgottenName& f : view.forgotten_names) {
        const bool kept = std::find(pairs.begin(), pairs.end(), SaltedHash{f.salt, f.hash}) != pairs.end();
        // The removal uses the key the view carries for this name, not one rebuilt from salt and
        // hash, so it hits the existing row.
        if (!kept) out.push_back(library_change("forgotten", f.key, nullptr, RowType::set));
    }
    return out;
}

// The reverse of split_forgotten_name: hashes made with the given salt are written bare, others
// with their salt in front. For salt "s1", the pair s2 and k becomes "s2:k".
Forgotten forgotten_from_view(const PeopleLibraryView& view, std::string_view salt) {
    Forgotten out{.salt = std::string(salt)};
    for (const ForgottenName& f : view.forgotten_names)
        out.names.push_back(f.salt == salt ? f.hash : f.salt + ":" + f.hash);
    return out;
}

}  // namespace vobi::sync
