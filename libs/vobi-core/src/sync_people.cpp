/*
 * Resolves person ids through an alias map, checks ids, names and links against the forgotten
 * lists, merges a person's rows into one record and turns stored print bytes into floats. Lookups
 * by id go through people_canonical_id, so an alias and its canonical id reach the same person. No
 * state is kept between calls.
 */
#include "vobi-core/sync_people.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "vobi-core/memory_names.hpp"

namespace vobi::sync {
namespace {

constexpr double largest_finite = std::numeric_limits<double>::max();

}  // namespace

// Follows one alias step only, so the map must lead straight to the final id. An id without an
// alias comes back unchanged.
std::string people_canonical_id(const PeopleLibraryView& view, std::string_view id) {
    if (const auto it = view.aliases.find(id); it != view.aliases.end()) return it->second;
    return std::string(id);
}

const LibraryPerson* people_view_person(const PeopleLibraryView& view, std::string_view id) {
    const auto it = view.people.find(people_canonical_id(view, id));
    // The pointer refers to an entry of view.people and is valid only while that entry lives.
    return it == view.people.end() ? nullptr : &it->second;
}

bool is_forgotten_person(const PeopleLibraryView& view, std::string_view id) {
    if (view.forgotten_ids.empty()) return false;
    // Both forms are checked, so an entry for either the alias or its canonical id matches.
    return view.forgotten_ids.contains(id) || view.forgotten_ids.contains(people_canonical_id(view, id));
}

bool is_forgotten_name(const PeopleLibraryView& view, std::string_view name) {
    const std::string folded = fold_name(name);
    if (folded.empty()) return false;
    bool matched = false;
    for (const ForgottenName& f : view.forgotten_names) {
        // Each entry carries its own salt, so the name is hashed anew for each comparison.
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
    std::string lowered(link);
    for (char& c : lowered) {
        // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const ForgottenLink& f : view.forgotten_links) {
        if (salted_name_hash(f.salt, lowered) == f.hash) return true;
    }
    return false;
}

LibraryPerson person_from_rows(std::string_view canonical_id, std::span<const std::string> members,
                               std::span<const Row> rows) {
    LibraryPerson person;
    person.id = std::string(canonical_id);
    person.aliases.assign(members.begin(), members.end());
    const Row* name_row = nullptr;
    for (const Row& row : rows) {
        const std::string& field = row.id.field;
        if (field == "name") {
            // On equal stamps the earlier row stays. Values that are not strings compete too, so a
            // newest null leaves the name unset.
            if (name_row == nullptr || row.stamp > name_row->stamp) name_row = &row;
        } else if (field == "since") {
            const double x = row.value.is_number() ? row.value.get<double>() : largest_finite;
            // The smallest time wins: after 300, a row of 120 replaces it and a row of 200 does
            // not.
            if (x < person.since) person.since = x;  // NaN never replaces
        } else if (field == "lastHeard") {
            const double x = row.value.is_number() ? row.value.get<double>() : 0.0;
            if (x > person.last_heard) person.last_heard = x;  // NaN never replaces
        } else if (field == "links" || field == "prints") {
            if (row.value.is_null()) continue;
            auto& cells = field == "links" ? person.links : person.prints;
            // For a repeated key the later row in the span wins; stamps are not compared here.
            cells.insert_or_assign(row.id.key, MemberCell{row.id.object, row.value});
        } else if (field == "agentsOut") {
            if (row.value.is_boolean() && row.value.get<bool>()) person.agents_out = true;
        }
    }
    if (name_row != nullptr && name_row->value.is_string()) person.name = name_row->value.get<std::string>();
    return person;
}

std::optional<std::vector<float>> decode_print_blob(const nlohmann::json& value, std::span<const std::uint8_t> bytes) {
    if (!value.is_object()) return std::nullopt;
    const auto model = value.find("model");
    if (model == value.end() || !model->is_string()) return std::nullopt;
    const auto& model_name = model->get_ref<const std::string&>();
    if (bytes.size() < model_name.size() || std::memcmp(bytes.data(), model_name.data(), model_name.size()) != 0) {
        return std::nullopt;
    }
    const auto dims_it = value.find("dims");
    if (dims_it == value.end() || !dims_it->is_number_integer()) return std::nullopt;
    // A negative count must go before the unsigned conversion below, which would wrap it to a huge
    // number.
    if (!dims_it->is_number_unsigned() && dims_it->get<std::int64_t>() < 0) return std::nullopt;
    const auto dims = dims_it->get<std::uint64_t>();
    const std::span<const std::uint8_t> rest = bytes.subspan(model_name.size());
    // The blob is the model name followed by four bytes per sample: name "abc" with dims 2 needs 3
    // + 8 = 11 bytes. Dividing the size avoids the overflow that multiplying dims could cause.
    if (rest.size() % 4 != 0 || rest.size() / 4 != dims) return std::nullopt;
    std::vector<float> samples(rest.size() / 4);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const std::uint8_t* p = rest.data() + 4 * k;
        // Built low byte first, whatever the host's byte order: 00 00 80 3F gives 0x3F800000,
        // which is 1.0.
        const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        samples[k] = std::bit_cast<float>(bits);
    }
    return samples;
}

}  // namespace vobi::sync
