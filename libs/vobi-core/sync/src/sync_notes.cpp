/*
 * Turns a notes body into a JSON value and compares such values. Numbers are brought to one
 * canonical form by writing them as text and parsing them again, because the strict comparison
 * tells integers from floating numbers. To compare two bodies, both are converted, passed through
 * the meeting reader and writer, stripped of their done marks and then compared strictly.
 */
#include "vobi-core/sync/sync_notes.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "sync_values_detail.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/records/notes_record.hpp"
#include "vobi-core/records/small_utils.hpp"

namespace vobi::sync {
namespace {

enum class NumberKind : std::uint8_t { unsigned_int, negative_int, floating };

NumberKind number_kind(const nlohmann::json& v) {
    if (v.is_number_float()) return NumberKind::floating;
    // Unsigned is tested first, since a value above the int64 range would turn negative when read
    // as int64. A signed 5 and an unsigned 5 are the same kind.
    if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) return NumberKind::unsigned_int;
    return NumberKind::negative_int;
}

double number_as_f64(const nlohmann::json& v) {
    // is_number_integer is also true for unsigned values, so this test has to come first.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

nlohmann::json texts_of(const std::vector<Bullet>& bullets) {
    nlohmann::json out = nlohmann::json::array();
    for (const Bullet& b : bullets) out.push_back(b.text);
    return out;
}

}  // namespace

nlohmann::json canonical_json_value(nlohmann::json value) {
    if (value.is_number()) {
        // Integers pass through a double as well, so beyond 2^53 they may be rounded.
        auto back = json::parse_json_value(json::sorted_json_number_text(number_as_f64(value)));
        if (back && back->is_number()) return std::move(*back);
        return value;  // nan and inf have no JSON number text
    }
    if (value.is_array() || value.is_object()) {
        for (auto& item : value) item = canonical_json_value(std::move(item));
    }
    return value;
}

// Unlike the library's own ==, which finds 1 and 1.0 equal, this tells them apart, at every depth
// of arrays and objects.
bool json_equal_strict(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number() && b.is_number()) {
        const NumberKind kind = number_kind(a);
        if (kind != number_kind(b)) return false;
        switch (kind) {
            case NumberKind::unsigned_int:
                return a.get<std::uint64_t>() == b.get<std::uint64_t>();
            case NumberKind::negative_int:
                return a.get<std::int64_t>() == b.get<std::int64_t>();
            case NumberKind::floating:
                return a.get<double>() == b.get<double>();
        }
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (!json_equal_strict(a[k], b[k])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        auto ia = a.begin();
        auto ib = b.begin();
        // Both objects iterate in sorted key order and have the same size, so equal objects line
        // up key by key.
        for (; ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !json_equal_strict(*ia, *ib)) return false;
        }
        return true;
    }
    return a == b;
}

// Absent optional members are left out, not written as null. Items of the summary, decisions and
// actions lose their ids here.
nlohmann::json notes_view_to_value(const Body& body) {
    nlohmann::json actions = nlohmann::json::array();
    for (const Step& step : body.actions) {
        nlohmann::json o = nlohmann::json::object();
        if (step.at) {
            // A time that is not finite has no JSON number: null.
            o["at"] = std::isfinite(*step.at) ? canonical_json_value(*step.at) : nlohmann::json(nullptr);
        }
        if (step.deadline) o["deadline"] = *step.deadline;
        if (step.done) o["done"] = *step.done;
        o["owner"] = step.owner;
        o["task"] = step.task;
        actions.push_back(std::move(o));
    }
    nlohmann::json out = nlohmann::json::object();
    out["actions"] = std::move(actions);
    out["decisions"] = texts_of(body.decisions);
    if (body.names) out["names"] = *body.names;
    if (body.sections) out["sections"] = canonical_json_value(*body.sections);
    out["summary"] = texts_of(body.summary);
    out["title"] = body.title;
    return out;
}

namespace detail {

// The meeting writer leaves out what is empty (a "sections" list, an item's
// "details"). A file read back then equals the version it was written from,
// so a tick in it is a tick and not a new version.
nlohmann::json notes_as_written(nlohmann::json notes) {
    // Notes the reader cannot take are passed on unchanged.
    auto record = json::read_value<Notes>(notes, read_notes);
    if (!record) return notes;
    return notes_to_json(*record);
}

}  // namespace detail

// Since the converted items carry no ids, two bodies whose items differ only in id or in done
// count as equal.
bool notes_equal_ignoring_done(const Body& a, const Body& b) {
    return json_equal_strict(notes_value_without_done(detail::notes_as_written(notes_view_to_value(a))),
                             notes_value_without_done(detail::notes_as_written(notes_view_to_value(b))));
}

}  // namespace vobi::sync
