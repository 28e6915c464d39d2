#pragma once
// What the builders of cell values share: numbers as JSON writes them and
// lookups among the stored rows of one object.

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vobi-core/sync/sync_rows.hpp"

namespace vobi::sync::detail {

// JSON has no number for NaN and the infinities.
inline nlohmann::json finite_or_null(double x) {
    return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr);
}

// Any JSON number as the nearest 64-bit float.
inline double number_as_f64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

// The first stored row of the field, or null.
inline const Row* first_row(std::span<const Row> rows, std::string_view field) {
    for (const Row& r : rows) {
        if (r.id.field == field) return &r;
    }
    return nullptr;
}

// The first stored row of the field whose value is not null, or null.
inline const Row* first_present_row(std::span<const Row> rows, std::string_view field) {
    for (const Row& r : rows) {
        if (r.id.field == field && !r.value.is_null()) return &r;
    }
    return nullptr;
}

// The text member of an object value, or null.
inline const std::string* text_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Notes (meeting.json's "notes") as meeting.json holds them once the meeting
// writer has written them; notes the record does not read stay as they are.
nlohmann::json notes_as_written(nlohmann::json notes);

}  // namespace vobi::sync::detail
