/*
 * Turns the synced library and person rows into one PeopleLibraryView and answers questions
 * against it. The loader reads rows and print blobs in one transaction, then
 * people_library_view_from_rows joins ids linked by same_as rows into groups under their smallest
 * id and files each group as forgotten, removed, living or, without a name row, left out. The
 * lookups go through the view's aliases, so a caller may pass an id that has since been merged.
 * Forgotten names and links are held as salted hashes, so the checks hash the candidate with the
 * stored salts instead of comparing text.
 */
#include "vobi-core/sync/sync_people.hpp"
#include <kit-text/text.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "sync_store_detail.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"

namespace vobi::sync {
namespace {

// Stands in for a since value that is not a number, so such a row loses to any smaller time when
// the earliest is taken.
constexpr double largest_finite = std::numeric_limits<double>::max();

std::string member_text(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A value that is not an object still yields an entry with its key, and the other members keep
// their defaults.
ForgottenName forgotten_name_of(const Row& row) {
    ForgottenName f;
    f.key = row.id.key;
    if (!row.value.is_object()) return f;
    f.salt = member_text(row.value, "salt");
    f.hash = member_text(row.value, "hash");
    if (const auto order = row.value.find("order"); order != row.value.end() && order->is_number()) {
        // Integers are read in their own type before widening, so a stored 5 and 5.0 give the same
        // order; above 2^53 the double rounds.
        if (order->is_number_unsigned())
            f.order = static_cast<double>(order->get<std::uint64_t>());
        else if (order->is_number_integer())
            f.order = static_cast<double>(order->get<std::int64_t>());
        else
            f.order = order->get<double>();
    }
    return f;
}

// The salted links a deletion cell carries: its "salt" with each of its "links".
void append_forgotten_links(const nlohmann::json& value, std::vector<ForgottenLink>& out) {
    if (!value.is_object()) return;
    const std::string salt = member_text(value, "salt");
    const auto links = value.find("links");
    if (links == value.end() || !links->is_array()) return;
    for (const auto& link : *links) out.push_back({salt, link.is_string() ? link.get<std::string>() : std::string()});
}

}  // namespace

StoreResult<PeopleLibraryView> load_people_library_view(SyncStore& store) {
    static const std::string library_sql =
        fmt::format("SELECT {} FROM rows WHERE kind = ?1 AND object = ?2 ORDER BY field, key", row_columns);
    static const std::string people_sql =
        fmt::format("SELECT {} FROM rows WHERE kind = ?1 ORDER BY object, field, key", row_columns);
    // All three reads sit inside one transaction, so a write between them cannot pair person rows
    // with same_as rows or blobs from another moment.
    auto tx = detail::ReadTransaction::begin(store.db);
    if (!tx) return std::unexpected(tx.error());
    auto library_st = detail::query(store.db, library_sql, "library", "library");
    if (!library_st) return std::unexpected(library_st.error());
    auto library = read_row_lines(*library_st);
    if (!library) return std::unexpected(library.error());
    auto blobs = sync_person_print_blobs(store);
    if (!blobs) return std::unexpected(blobs.error());
    auto people_st = detail::query(store.db, people_sql, "person");
    if (!people_st) return std::unexpected(people_st.error());
    auto people = read_row_lines(*people_st);
    if (!people) return std::unexpected(people.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return people_library_view_from_rows(*library, *people, *blobs);
}

// The first pass walks up to the root, the second points every id on that path straight at it.
// With p9 under p5 under p1, a lookup of p9 returns p1 and leaves p9 directly under p1. An unknown
// id is added as its own root, so a lookup can grow the map.
std::string alias_root_find(ParentMap& parents, std::string_view id) {
    // Iterative, so a long chain of merges from a peer cannot exhaust the stack.
    std::string root(id);
    for (;;) {
        auto it = parents.find(root);
        if (it == parents.end()) {
            parents.emplace(root, root);
            break;
        }
        if (it->second == root) break;
        root = it->second;
    }
    std::string at(id);
    while (at != root) {
        auto it = parents.find(at);
        // The exchange hands back the old parent while writing the root, so the walk can go on up
        // the path it is rewriting.
        std::string next = std::exchange(it->second, root);
        at = std::move(next);
    }
    return root;
}

PeopleLibraryView people_library_view_from_rows(std::span<const Row> library_rows, std::span<const Row> person_rows,
                                                const PrintBlobs& print_blobs) {
    PeopleLibraryView view;

    // The first me row ends the search even when its value is not text.
    for (const Row& row : library_rows) {
        if (row.id.field != "me") continue;
        if (row.value.is_string()) view.me = row.value.get<std::string>();
        break;
    }
    for (const Row& row : library_rows) {
        if (row.id.field == "memory_reset" && !row.value.is_null()) {
            view.memory_reset = row.stamp;
            break;
        }
    }
    for (const Row& row : library_rows) {
        if (row.id.field != "forgotten" || row.value.is_null()) continue;
        // A memory reset voids the forgotten names stamped before it; an equal or later stamp
        // stays.
        if (view.memory_reset && row.stamp < *view.memory_reset) continue;
        view.forgotten_names.push_back(forgotten_name_of(row));
    }
    // Sorted through total_order_key because plain < on doubles stops being a valid ordering once
    // a NaN appears; equal orders are settled by the key.
    std::stable_sort(view.forgotten_names.begin(), view.forgotten_names.end(),
                     [](const ForgottenName& a, const ForgottenName& b) {
                         const auto ka = total_order_key(a.order);
                         const auto kb = total_order_key(b.order);
                         if (ka != kb) return ka < kb;
                         return a.key < b.key;
                     });

    // Person rows by object id, each group in row order.
    std::map<std::string, std::vector<Row>, std::less<>> rows_of;
    for (const Row& row : person_rows) rows_of[row.id.object].push_back(row);

    ParentMap parents;
    // Every person id starts as its own root, so somebody with no same_as row still forms a group
    // of one.
    for (const auto& [id, rows] : rows_of) parents.emplace(id, id);
    for (const Row& row : library_rows) {
        if (row.id.field != "same_as" || row.value.is_null()) continue;
        const std::size_t plus = row.id.key.find('+');
        if (plus == std::string::npos) continue;
        const std::string a = alias_root_find(parents, std::string_view(row.id.key).substr(0, plus));
        const std::string b = alias_root_find(parents, std::string_view(row.id.key).substr(plus + 1));
        // Equal roots are already one group. Example: p2+p5 puts p5 under p2; p1+p5 then finds the
        // roots p1 and p2 and puts p2 under p1, so all three share p1.
        if (a == b) continue;
        // The smaller root stays, so the smallest id of a group is canonical.
        if (a < b)
            parents[b] = a;
        else
            parents[a] = b;
    }
    std::map<std::string, std::vector<std::string>, std::less<>> members_of;
    // The ids are copied out first because alias_root_find may change the map while the loop runs.
    std::vector<std::string> ids;
    ids.reserve(parents.size());
    for (const auto& [id, parent] : parents) ids.push_back(id);
    for (const std::string& id : ids) {
        std::string root = alias_root_find(parents, id);
        view.aliases.emplace(id, root);
        members_of[root].push_back(id);
    }

    for (const auto& [canonical, members] : members_of) {
        bool deleted = false;
        bool forgotten = false;
        for (const std::string& member : members) {
            // An id known only from a same_as row has no person rows, yet it stays a member and an
            // alias of the group.
            const auto it = rows_of.find(member);
            if (it == rows_of.end()) continue;
            for (const Row& row : it->second) {
                // A deleted row counts whatever its value, and one is enough to take the whole
                // group out of the library.
                if (row.id.field != "deleted") continue;
                deleted = true;
                view.deleted_ids.insert(member);
                if (is_reset_deletion(row.value)) continue;
                forgotten = true;
                append_forgotten_links(row.value, view.forgotten_links);
            }
        }
        if (deleted) {
            // One forgetting makes the whole group forgotten; a memory reset
            // alone only takes it out of the library.
            (forgotten ? view.forgotten_ids : view.removed_ids).insert(members.begin(), members.end());
            continue;
        }
        std::vector<Row> rows;
        for (const std::string& member : members) {
            const auto it = rows_of.find(member);
            if (it != rows_of.end()) rows.insert(rows.end(), it->second.begin(), it->second.end());
        }
        // A group without a name row gets no entry in people, though its aliases are already
        // recorded.
        const bool named = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.id.field == "name"; });
        if (!named) continue;
        LibraryPerson person = person_from_rows(canonical, members, rows);
        // A print whose blob is absent or does not decode stays in prints but not in
        // decoded_prints; has_print_without_vector looks for that gap.
        for (const auto& [key, cell] : person.prints) {
            const auto blob = print_blobs.find(key);
            if (blob == print_blobs.end()) continue;
            if (auto samples = decode_print_blob(cell.value, blob->second)) {
                person.decoded_prints.emplace(key, std::move(*samples));
            }
        }
        view.people.emplace(canonical, std::move(person));
    }

    // Done last because it needs the finished aliases: a me of p5 that was merged into p1 becomes
    // p1.
    if (view.me) view.me = people_canonical_id(view, *view.me);
    return view;
}

std::string people_canonical_id(const PeopleLibraryView& view, std::string_view id) {
    if (const auto it = view.aliases.find(id); it != view.aliases.end()) return it->second;
    return std::string(id);
}

// The pointer aims into the view and must not outlive it; null also covers deleted and unnamed
// people.
const LibraryPerson* people_view_person(const PeopleLibraryView& view, std::string_view id) {
    const auto it = view.people.find(people_canonical_id(view, id));
    return it == view.people.end() ? nullptr : &it->second;
}

// Only a boolean true counts, so a deletion without a proper reset flag is treated as forgetting
// the person.
bool is_reset_deletion(const nlohmann::json& value) {
    if (!value.is_object()) return false;
    const auto reset = value.find("reset");
    return reset != value.end() && reset->is_boolean() && reset->get<bool>();
}

bool is_forgotten_person(const PeopleLibraryView& view, std::string_view id) {
    if (view.forgotten_ids.empty()) return false;
    return view.forgotten_ids.contains(id) || view.forgotten_ids.contains(people_canonical_id(view, id));
}

bool is_deleted_person(const PeopleLibraryView& view, std::string_view id) {
    if (is_forgotten_person(view, id)) return true;
    if (view.removed_ids.empty()) return false;
    return view.removed_ids.contains(id) || view.removed_ids.contains(people_canonical_id(view, id));
}

// The name is hashed with each stored salt first; living people are looked through only after a
// match. A name that folds to nothing does not count as forgotten.
bool is_forgotten_name(const PeopleLibraryView& view, std::string_view name) {
    const std::string folded = fold_name(name);
    if (folded.empty()) return false;
    bool matched = false;
    for (const ForgottenName& f : view.forgotten_names) {
        if (f.hash == salted_name_hash(f.salt, name)) {
            matched = true;
            break;
        }
    }
    if (!matched) return false;
    // A living person who still bears the name keeps it in use.
    for (const auto& [id, person] : view.people) {
        if (fold_name(person.name) == folded) return false;
    }
    return true;
}

bool is_forgotten_link(const PeopleLibraryView& view, std::string_view link) {
    // Lowercased to match the link keys, which link_key lowercases before person_deletion_changes
    // hashes them.
    const std::string lowered = kit::text::ascii_lower(link);
    for (const ForgottenLink& f : view.forgotten_links) {
        if (salted_name_hash(f.salt, lowered) == f.hash) return true;
    }
    return false;
}

// Folds the rows of all members into one person: the newest stamp wins for the name, the smallest
// value for since, the largest for lastHeard, and one true is enough for agentsOut. On equal name
// stamps the row met first stays.
LibraryPerson person_from_rows(std::string_view canonical_id, std::span<const std::string> members,
                               std::span<const Row> rows) {
    LibraryPerson person;
    person.id = std::string(canonical_id);
    person.aliases.assign(members.begin(), members.end());
    const Row* name_row = nullptr;
    for (const Row& row : rows) {
        const std::string& field = row.id.field;
        if (field == "name") {
            if (name_row == nullptr || row.stamp > name_row->stamp) name_row = &row;
        } else if (field == "since") {
            const double x = row.value.is_number() ? row.value.get<double>() : largest_finite;
            if (x < person.since) person.since = x;  // NaN never replaces
        } else if (field == "lastHeard") {
            const double x = row.value.is_number() ? row.value.get<double>() : 0.0;
            if (x > person.last_heard) person.last_heard = x;  // NaN never replaces
        } else if (field == "links" || field == "prints") {
            if (row.value.is_null()) continue;
            auto& cells = field == "links" ? person.links : person.prints;
            // The cell remembers which member holds it, because a removal has to be written to
            // that same object. When two members share a key, the later row replaces the earlier
            // one.
            cells.insert_or_assign(row.id.key, MemberCell{row.id.object, row.value});
        } else if (field == "agentsOut") {
            if (row.value.is_boolean() && row.value.get<bool>()) person.agents_out = true;
        }
    }
    // If the newest name row is not text, the name stays unset rather than falling back to an
    // older row.
    if (name_row != nullptr && name_row->value.is_string()) person.name = name_row->value.get<std::string>();
    return person;
}

// The blob is the model name followed directly by the samples, four bytes each. For model m1 and
// dims 3 it must be exactly 2 + 12 = 14 bytes; a mismatch gives nullopt.
std::optional<std::vector<float>> decode_print_blob(const nlohmann::json& value, std::span<const std::uint8_t> bytes) {
    if (!value.is_object()) return std::nullopt;
    const auto model = value.find("model");
    if (model == value.end() || !model->is_string()) return std::nullopt;
    const auto& model_name = model->get_ref<const std::string&>();
    // An empty blob has no data pointer to compare, so lengths are checked first.
    if (bytes.size() < model_name.size()) return std::nullopt;
    if (!model_name.empty() && std::memcmp(bytes.data(), model_name.data(), model_name.size()) != 0) {
        return std::nullopt;
    }
    const auto dims_it = value.find("dims");
    if (dims_it == value.end() || !dims_it->is_number_integer()) return std::nullopt;
    // Negative dims are turned away before the unsigned read, where -1 would become a huge count.
    if (!dims_it->is_number_unsigned() && dims_it->get<std::int64_t>() < 0) return std::nullopt;
    const auto dims = dims_it->get<std::uint64_t>();
    const std::span<const std::uint8_t> rest = bytes.subspan(model_name.size());
    // Dividing the size, rather than multiplying dims, keeps a huge dims from overflowing into a
    // match.
    if (rest.size() % 4 != 0 || rest.size() / 4 != dims) return std::nullopt;
    std::vector<float> samples(rest.size() / 4);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const std::uint8_t* p = rest.data() + 4 * k;
        // The bytes are joined lowest first whatever the host's byte order: 00 00 80 3F gives
        // 0x3F800000, which is 1.0.
        const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        samples[k] = std::bit_cast<float>(bits);
    }
    return samples;
}

}  // namespace vobi::sync
