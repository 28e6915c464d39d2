/*
 * Translates between the people file's Person records and the synced rows, in both directions.
 * people_file_changes compares a file with the view: new people become full sets of cells, known
 * ones give their differences, and people gone from the file become tombstones. people_from_view
 * goes the other way and builds the file's list from the view. Both pick prints through
 * newest_prints_of_model, so a print left out of the file for its age is not mistaken for one
 * removed from it. The functions return LocalChange lists and leave writing them to the caller.
 */
#include "vobi-core/sync/sync_people_rows.hpp"
#include <kit-text/text.hpp>

#include <algorithm>
#include <cmath>

#include "sync_values_detail.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/person_rows.hpp"
#include "vobi-core/records/text_helpers.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_notes.hpp"
#include "vobi-core/sync/sync_voice_prints.hpp"

namespace vobi::sync {
namespace {

using detail::finite_or_null;
using detail::number_as_f64;

// The caller picks the row type, and it must stay the same for a field wherever it is written:
// register_ for name, since and agentsOut, max for lastHeard, set for links and prints, tombstone
// for deleted.
LocalChange person_change(std::string_view id, std::string_view field, std::string_view key, nlohmann::json value,
                          RowType ty) {
    return LocalChange{.id = make_row_id("person", id, field, key), .value = std::move(value), .ty = ty};
}

// The hash keys the print's cell, and people_library_view_from_rows looks up the blob under the
// same key.
std::string print_hash(std::string_view model, const VoicePrint& samples) {
    return blob_hash_hex(print_blob_bytes(model, samples));
}

// Lowercased so that two spellings of a url that differ in ASCII case share one cell.
std::string link_key(std::string_view url) {
    return kit::text::ascii_lower(url);
}

// Drops which member holds each cell; code that writes back to a cell takes the owner from the
// original map.
nlohmann::json cells_object(const std::map<std::string, MemberCell, std::less<>>& cells) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, cell] : cells) out[key] = cell.value;
    return out;
}

void append(std::vector<LocalChange>& out, std::vector<LocalChange> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The changes that bring the stored person `v` in line with the file's `p`.
void person_differences(const Person& p, const LibraryPerson& v, std::string_view model,
                        const PrintDeviceLookup& lookup, double now_ms, std::vector<LocalChange>& out) {
    if (p.name != v.name) out.push_back(person_change(p.id, "name", "", p.name, RowType::register_));

    const bool kept_out = p.agents_out.value_or(false);
    if (kept_out && !v.agents_out) {
        out.push_back(person_change(p.id, "agentsOut", "", true, RowType::register_));
    } else if (!kept_out && v.agents_out) {
        // Any member may hold the true; every one of them is cleared.
        for (const std::string& alias : v.aliases)
            out.push_back(person_change(alias, "agentsOut", "", nullptr, RowType::register_));
    }

    // Only a later time is written, so a stale file cannot move lastHeard back.
    if (p.last_heard > v.last_heard)
        out.push_back(person_change(p.id, "lastHeard", "", finite_or_null(p.last_heard), RowType::max));

    std::vector<VoicePrint> fresh;
    for (const VoicePrint& samples : p.prints) {
        // Checked against all stored print cells, including those with no decoded vector and those
        // too old for the file, so none of them is written again.
        if (!v.prints.contains(print_hash(model, samples))) fresh.push_back(samples);
    }
    append(out, person_print_cells(p.id, fresh, model, p.last_heard, lookup));
    // Only the prints the file was written from can have been removed from
    // it: an older one was never in the file.
    for (const auto& [hash, samples] : newest_prints_of_model(v, model)) {
        const bool kept =
            std::any_of(p.prints.begin(), p.prints.end(), [&](const VoicePrint& mine) { return mine == samples; });
        // The null goes to the member that holds the cell; written under p.id it could miss the
        // row and leave the print in place.
        if (!kept) out.push_back(person_change(v.prints.at(hash).object, "prints", hash, nullptr, RowType::set));
    }

    IdSet keys;
    for (std::size_t i = 0; i < p.links.size(); ++i) {
        const Link& link = p.links[i];
        std::string key = link_key(link.url);
        keys.insert(key);
        // A link keeps the place it was given; a new one goes after the others.
        double order = now_ms + static_cast<double>(i);
        // With now at 5 seconds, a new third link gets 5000 + 2 = 5002, while a link stored with
        // order 7 keeps 7 and its place in the list.
        const auto stored = v.links.find(key);
        if (stored != v.links.end() && stored->second.value.is_object()) {
            const auto o = stored->second.value.find("order");
            if (o != stored->second.value.end() && o->is_number()) order = number_as_f64(*o);
        }
        nlohmann::json value = {{"link", link_to_value(link)}, {"order", finite_or_null(order)}};
        if (stored != v.links.end() && json_equal_strict(stored->second.value, value)) continue;
        out.push_back(person_change(p.id, "links", key, std::move(value), RowType::set));
    }
    // Links are not cut to the newest few as prints are, so a stored key missing from the file
    // means the link was removed.
    for (const auto& [key, cell] : v.links) {
        if (!keys.contains(key)) out.push_back(person_change(cell.object, "links", key, nullptr, RowType::set));
    }
}

}  // namespace

std::vector<LocalChange> people_file_changes(std::span<const Person> persons, const PeopleLibraryView& view,
                                             std::string_view model, std::string_view salt,
                                             const PrintDeviceLookup& lookup, double now, const IdSet& listed_before) {
    // now comes in seconds, while since and the link order are kept in milliseconds: 12.5 becomes
    // 12500.
    const double now_ms = now * 1000.0;
    std::vector<LocalChange> out;
    for (const Person& p : persons) {
        // A stale file listing a person who left the library brings nobody back.
        if (is_deleted_person(view, p.id)) continue;
        // Looked up through the aliases, so a file that still lists a merged id is compared with
        // the whole merged person.
        const LibraryPerson* v = people_view_person(view, p.id);
        if (v == nullptr)
            append(out, person_cells(p, model, lookup, now_ms));
        else
            person_differences(p, *v, model, lookup, now_ms, out);
    }
    for (const auto& [id, person] : view.people) {
        // people_from_view leaves me out of the file, so its absence there says nothing.
        if (view.me && *view.me == id) continue;
        const bool in_file = std::any_of(persons.begin(), persons.end(),
                                         [&](const Person& p) { return people_canonical_id(view, p.id) == id; });
        if (in_file) continue;
        // Somebody who came into the view after the file was written is missing from it without
        // having been removed, so only people in listed_before are deleted. If that set holds p5,
        // an alias of p1, the deletion covers both ids.
        const bool listed = std::any_of(person.aliases.begin(), person.aliases.end(),
                                        [&](const std::string& alias) { return listed_before.contains(alias); });
        if (listed) append(out, person_deletion_changes(person, salt));
    }
    return out;
}

std::vector<LocalChange> person_cells(const Person& person, std::string_view model, const PrintDeviceLookup& lookup,
                                      double since_ms) {
    std::vector<LocalChange> out;
    out.push_back(person_change(person.id, "since", "", finite_or_null(since_ms), RowType::register_));
    out.push_back(person_change(person.id, "name", "", person.name, RowType::register_));
    out.push_back(person_change(person.id, "lastHeard", "", finite_or_null(person.last_heard), RowType::max));
    // Written only when true, since no other value has an effect when person_from_rows reads it.
    if (person.agents_out.value_or(false))
        out.push_back(person_change(person.id, "agentsOut", "", true, RowType::register_));
    append(out, person_print_cells(person.id, person.prints, model, person.last_heard, lookup));
    for (std::size_t i = 0; i < person.links.size(); ++i) {
        const Link& link = person.links[i];
        // The positions 0, 1, 2 serve as order here; a link added later gets a millisecond clock
        // value in person_differences and so sorts behind them.
        nlohmann::json value = {{"link", link_to_value(link)}, {"order", static_cast<std::uint64_t>(i)}};
        out.push_back(person_change(person.id, "links", link_key(link.url), std::move(value), RowType::set));
    }
    return out;
}

std::vector<LocalChange> person_print_cells(std::string_view id, std::span<const VoicePrint> prints,
                                            std::string_view model, double heard, const PrintDeviceLookup& lookup) {
    std::vector<LocalChange> out;
    const std::size_t n = prints.size();
    for (std::size_t j = 0; j < n; ++j) {
        const std::string hash = print_hash(model, prints[j]);
        // The prints are expected oldest first. Each step back from the end lowers the time by
        // 0.001, so three prints heard at 100 get 99.998, 99.999 and 100 and keep their order when
        // sorted by heard_at.
        const double heard_at = heard - static_cast<double>(n - 1 - j) * 0.001;
        // An empty lookup is allowed and leaves the device text empty.
        const std::string device = lookup ? lookup(hash) : std::string();
        out.push_back(person_change(id, "prints", hash, print_cell_value(model, prints[j].size(), device, heard_at),
                                    RowType::set));
    }
    return out;
}

// model and dims must describe the blob exactly, because decode_print_blob turns down a cell that
// disagrees with its bytes.
nlohmann::json print_cell_value(std::string_view model, std::size_t dims, std::string_view device_hex,
                                double heard_at) {
    return nlohmann::json{{"model", model},
                          {"dims", static_cast<std::uint64_t>(dims)},
                          {"heard_at", finite_or_null(heard_at)},
                          {"by", device_hex}};
}

// Returns at most newest_prints_kept prints, oldest first, which is the order person_print_cells
// expects; equal times are settled by the key.
std::vector<std::pair<std::string, VoicePrint>> newest_prints_of_model(const LibraryPerson& person,
                                                                       std::string_view model) {
    std::vector<ModelPrint> found = find_print_of_model(cells_object(person.prints), person.decoded_prints, model);
    std::stable_sort(found.begin(), found.end(), [](const ModelPrint& a, const ModelPrint& b) {
        const auto ka = total_order_key(a.heard_at);
        const auto kb = total_order_key(b.heard_at);
        if (ka != kb) return ka < kb;
        return a.key < b.key;
    });
    // The oldest are skipped from the front: with a limit of 5 and 8 found, indices 3 to 7 stay.
    // The size test keeps the unsigned subtraction from wrapping.
    const std::size_t first = found.size() > newest_prints_kept ? found.size() - newest_prints_kept : 0;
    std::vector<std::pair<std::string, VoicePrint>> out;
    for (std::size_t k = first; k < found.size(); ++k)
        out.emplace_back(std::move(found[k].key), std::move(found[k].samples));
    return out;
}

std::vector<Person> people_from_view(const PeopleLibraryView& view, std::string_view model) {
    std::vector<const LibraryPerson*> chosen;
    for (const auto& [id, person] : view.people) {
        if (!(view.me && *view.me == id)) chosen.push_back(&person);
    }
    // Smallest since first, with the id settling ties, so the same view gives the file the same
    // order each time.
    std::stable_sort(chosen.begin(), chosen.end(), [](const LibraryPerson* a, const LibraryPerson* b) {
        const auto ka = total_order_key(a->since);
        const auto kb = total_order_key(b->since);
        if (ka != kb) return ka < kb;
        return a->id < b->id;
    });
    std::vector<Person> out;
    out.reserve(chosen.size());
    for (const LibraryPerson* lp : chosen) {
        Person p{.id = lp->id, .name = lp->name, .last_heard = lp->last_heard};
        for (auto& [hash, samples] : newest_prints_of_model(*lp, model)) p.prints.push_back(std::move(samples));
        std::vector<PersonLinkEntry> links = read_person_links_value(cells_object(lp->links));
        // This sort is where the order kept by person_differences takes effect; equal orders fall
        // back to the link key.
        std::stable_sort(links.begin(), links.end(), [](const PersonLinkEntry& a, const PersonLinkEntry& b) {
            const auto ka = total_order_key(a.order);
            const auto kb = total_order_key(b.order);
            if (ka != kb) return ka < kb;
            return a.key < b.key;
        });
        for (PersonLinkEntry& e : links) p.links.push_back(std::move(e.link));
        // Left unset otherwise, which people_file_changes reads as false.
        if (lp->agents_out) p.agents_out = true;
        out.push_back(std::move(p));
    }
    return out;
}

// Every alias gets a tombstone, so each id reads as deleted even where the same_as rows that join
// them are absent. The hashed link keys let is_forgotten_link recognise a link without the
// tombstone holding its text.
std::vector<LocalChange> person_deletion_changes(const LibraryPerson& person, std::string_view salt) {
    nlohmann::json links = nlohmann::json::array();
    for (const auto& [key, cell] : person.links) links.push_back(salted_name_hash(salt, key));
    const nlohmann::json value = {{"links", std::move(links)}, {"salt", salt}};
    std::vector<LocalChange> out;
    for (const std::string& id : person.aliases)
        out.push_back(person_change(id, "deleted", "", value, RowType::tombstone));
    return out;
}

// The reset flag sends the group to removed_ids instead of forgotten_ids, and with no link hashes
// its links are not treated as forgotten.
std::vector<LocalChange> person_removal_changes(const LibraryPerson& person, std::string_view salt) {
    const nlohmann::json value = {{"links", nlohmann::json::array()}, {"reset", true}, {"salt", salt}};
    std::vector<LocalChange> out;
    for (const std::string& id : person.aliases)
        out.push_back(person_change(id, "deleted", "", value, RowType::tombstone));
    return out;
}

std::optional<LocalChange> forgotten_name_change(const PeopleLibraryView& view, const LibraryPerson& person,
                                                 std::string_view salt, double now) {
    const std::string folded = fold_name(person.name);
    for (const auto& [id, other] : view.people) {
        // The person's own entry is passed over, or it would count as somebody else bearing the
        // name.
        const bool member = std::find(person.aliases.begin(), person.aliases.end(), id) != person.aliases.end();
        if (!member && fold_name(other.name) == folded) return std::nullopt;  // the name still belongs to somebody
    }
    if (folded.empty()) return std::nullopt;
    const std::string hash = salted_name_hash(salt, person.name);
    // Salt and hash together form the key, so forgetting a name twice with one salt hits the same
    // row, while another salt makes a separate entry.
    std::string key(salt);
    key += ':';
    key += hash;
    return LocalChange{
        .id = make_row_id("library", "library", "forgotten", key),
        .value = {{"hash", hash}, {"order", finite_or_null(now * 1000.0)}, {"salt", salt}},
        .ty = RowType::set,
    };
}

}  // namespace vobi::sync
