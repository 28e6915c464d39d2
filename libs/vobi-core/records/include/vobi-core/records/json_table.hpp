#pragma once
// Records read and written through one table of fields.
//
// A record's table has one line per field, in the order of the record's array
// form:
//
//     constexpr auto turn_table = json::table<Turn>("struct Turn", {
//         json::field<&Turn::speaker, json::AsText>("speaker", json::required),
//         json::field<&Turn::words, AsWordTimes>("words", json::optional | json::may_end),
//         ...
//     });
//
// giving the key, how the key must appear, the member it reads into and
// writes from, and the codec of its value. The `RecordShape` that
// `read_record` walks is built from the same lines (its array text, "struct
// Turn with 6 elements", from the name and the count), so a field is added in
// one place and the reader's wording stays that of `read_record`.
//
// A codec is a struct of static functions over a value type V:
//
//     Read<V> read(const Node&, Path);  // or std::optional<V>: lenient, see below
//     X write(const V&);                // X: anything a nlohmann::json is made from
//     bool skip(const V&);              // optional: true leaves the key out
//
// V is the member's type, or the type inside a member's `std::optional`: then
// null reads as none and none is left out when writing, and the codec sees
// only present values. A lenient codec never fails: when it gives none, the
// member takes its value in a default-made record. A codec without `write`
// makes the field read-only: it is never written.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/records/field_traits.hpp"
#include "vobi-core/records/json_record.hpp"

namespace vobi::json {

template <class R>
struct Field {
    FieldRule rule;
    Status (*read)(const Node& value, Path path, R& into);
    std::optional<nlohmann::json> (*write)(const R& from);  // none: the key is left out; null: read-only
};

namespace table_detail {

template <class Codec>
using read_result = decltype(Codec::read(std::declval<const Node&>(), Path::text));
template <class Codec>
using value_of = std::remove_cvref_t<typename read_result<Codec>::value_type>;
template <class Codec>
inline constexpr bool lenient = is_optional<read_result<Codec>>::value;
template <class Codec>
inline constexpr bool writes = requires(const value_of<Codec>& v) {
    Codec::write(v);
};

// Whether the codec reads the whole member or what its `std::optional` holds.
template <auto M, class Codec>
inline constexpr bool whole = std::is_same_v<value_of<Codec>, type_of<M>>;

template <auto M, class Codec>
Status read_member(const Node& value, Path path, record_of<M>& into) {
    using T = type_of<M>;
    static_assert(whole<M, Codec> || std::is_same_v<std::optional<value_of<Codec>>, T>,
                  "the codec reads neither the member's type nor what its optional holds");
    if constexpr (!whole<M, Codec>) {
        if (value.kind == Kind::null) {
            into.*M = std::nullopt;
            return {};
        }
    }
    auto read = Codec::read(value, path);
    if constexpr (lenient<Codec>) {
        static const record_of<M> defaults{};
        if (read)
            into.*M = std::move(*read);
        else
            into.*M = defaults.*M;
    } else {
        if (!read) return std::unexpected(std::move(read.error()));
        into.*M = std::move(*read);
    }
    return {};
}

template <class Codec>
std::optional<nlohmann::json> write_value(const value_of<Codec>& value) {
    if constexpr (requires { Codec::skip(value); }) {
        if (Codec::skip(value)) return std::nullopt;
    }
    return nlohmann::json(Codec::write(value));
}

template <auto M, class Codec>
std::optional<nlohmann::json> write_member(const record_of<M>& from) {
    if constexpr (whole<M, Codec>) {
        return write_value<Codec>(from.*M);
    } else {
        if (!(from.*M)) return std::nullopt;
        return write_value<Codec>(*(from.*M));
    }
}

// "struct Turn with 6 elements", made at compile time.
struct ArrayText {
    std::array<char, 64> chars{};
    std::size_t size = 0;
    constexpr void append(std::string_view s) {
        for (const char c : s) chars[size++] = c;
    }
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

constexpr ArrayText array_text(std::string_view name, std::size_t count) {
    const bool one = count == 1;
    ArrayText t;
    t.append(name);
    t.append(" with ");
    char digits[20]{};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count > 0);
    while (n > 0) t.append(std::string_view(&digits[--n], 1));
    t.append(one ? " element" : " elements");
    return t;
}

}  // namespace table_detail

// One line of a table: `field<&Turn::speaker, AsText>("speaker", required)`.
template <auto M, class Codec>
constexpr Field<record_of<M>> field(std::string_view key, Presence presence) {
    using R = record_of<M>;
    std::optional<nlohmann::json> (*write)(const R&) = nullptr;
    if constexpr (table_detail::writes<Codec>) write = &table_detail::write_member<M, Codec>;
    return {FieldRule{key, is_required(presence), (presence & may_end) != 0}, &table_detail::read_member<M, Codec>,
            write};
}

template <class R, std::size_t N>
struct Table {
    std::string_view name;  // "struct Turn"
    std::array<Field<R>, N> fields;
    std::array<FieldRule, N> rules;  // the fields' rules, for `read_record`
    table_detail::ArrayText array_text;

    // Views into the table: valid while it is.
    constexpr RecordShape shape() const { return {name, array_text.view(), rules}; }
};

template <class R, std::size_t N>
constexpr Table<R, N> table(std::string_view name, const Field<R> (&fields)[N]) {
    Table<R, N> t{name, {}, {}, table_detail::array_text(name, N)};
    for (std::size_t k = 0; k < N; ++k) {
        t.fields[k] = fields[k];
        t.rules[k] = fields[k].rule;
    }
    return t;
}

// The record as `read_record` walks it with the table's shape.
template <class R, std::size_t N>
Read<R> read_table(const Node& node, Path path, const Table<R, N>& table) {
    struct Target {
        const Table<R, N>& table;
        Path path;
        R record{};
    } target{table, path};
    // One reference captured: the reader stays within `std::function`'s own storage.
    auto st = read_record(node, path, table.shape(), [&target](std::size_t k, const Node& value) {
        return target.table.fields[k].read(value, target.path, target.record);
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return std::move(target.record);
}

// The object of the fields that are written, keys in the table's order (a
// `nlohmann::json` then holds them in byte order).
template <class Json = nlohmann::json, class R, std::size_t N>
Json write_table(const R& record, const Table<R, N>& table) {
    Json out = Json::object();
    for (const Field<R>& f : table.fields) {
        if (f.write == nullptr) continue;
        if (auto value = f.write(record)) out[std::string(f.rule.key)] = Json(std::move(*value));
    }
    return out;
}

// --- Codecs --------------------------------------------------------------------

struct AsText {
    static Read<std::string> read(const Node& v, Path) { return read_text(v); }
    static const std::string& write(const std::string& s) { return s; }
};

struct AsBool {
    static Read<bool> read(const Node& v, Path) { return read_bool(v); }
    static bool write(bool b) { return b; }
};

struct AsF64 {
    static Read<double> read(const Node& v, Path) { return read_f64(v); }
    static double write(double x) { return x; }
};

// A value that is not finite is written as null, which the optional members
// read back as none.
struct AsFiniteF64 {
    static Read<double> read(const Node& v, Path) { return read_f64(v); }
    static nlohmann::json write(double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); }
};

struct AsI64 {
    static Read<std::int64_t> read(const Node& v, Path) { return read_i64(v); }
    static std::int64_t write(std::int64_t n) { return n; }
};

struct AsU64 {
    static Read<std::uint64_t> read(const Node& v, Path) { return read_u64(v); }
    static std::uint64_t write(std::uint64_t n) { return n; }
};

struct AsU32 {
    static Read<std::uint32_t> read(const Node& v, Path) { return read_u32(v); }
    static std::uint32_t write(std::uint32_t n) { return n; }
};

// Any JSON value, kept as it came (repeated keys collapsed, the last wins).
struct AsJson {
    static Read<nlohmann::json> read(const Node& v, Path) { return node_to_value(v); }
    static const nlohmann::json& write(const nlohmann::json& v) { return v; }
};

// A codec from a reader `(const Node&, Path) -> Read<V>` (or one without the
// path) and, for a written field, a writer `(const V&) -> X`.
template <auto Reader, auto Writer = nullptr>
struct Via {
    static auto read(const Node& v, Path path) {
        if constexpr (std::is_invocable_v<decltype(Reader), const Node&, Path>)
            return Reader(v, path);
        else
            return Reader(v);
    }
    template <class V>
    static auto write(const V& v) requires(!std::is_null_pointer_v<decltype(Writer)>) {
        return Writer(v);
    }
};

// A record of its own table.
template <const auto& T>
struct AsRecord {
    static auto read(const Node& v, Path path) { return read_table(v, path, T); }
    template <class R>
    static nlohmann::json write(const R& r) {
        return write_table(r, T);
    }
};

// A JSON array whose every element reads as `Item`.
template <class Item>
struct AsListOf {
    using T = table_detail::value_of<Item>;
    static Read<std::vector<T>> read(const Node& v, Path path) {
        return read_list<T>(v, [path](const Node& item) { return Item::read(item, path); });
    }
    static nlohmann::json write(const std::vector<T>& list) requires table_detail::writes<Item> {
        nlohmann::json out = nlohmann::json::array();
        out.get_ref<nlohmann::json::array_t&>().reserve(list.size());
        for (const T& one : list) out.push_back(nlohmann::json(Item::write(one)));
        return out;
    }
};

// A JSON object of `Item` values; a key given twice keeps its last value.
template <class Item>
struct AsMapOf {
    using T = table_detail::value_of<Item>;
    static Read<std::map<std::string, T>> read(const Node& v, Path path) {
        if (v.kind != Kind::object) return std::unexpected(type_error(v, "a map"));
        std::map<std::string, T> out;
        for (const Member& m : v.members) {
            auto value = Item::read(m.value, path);
            if (!value) return std::unexpected(std::move(value.error()));
            out.insert_or_assign(m.key, std::move(*value));
        }
        return out;
    }
    static nlohmann::json write(const std::map<std::string, T>& map) requires table_detail::writes<Item> {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, value] : map) out[key] = nlohmann::json(Item::write(value));
        return out;
    }
};

// An optional member whose key is always written: none as null.
template <class Item>
struct OrNull {
    using T = table_detail::value_of<Item>;
    static Read<std::optional<T>> read(const Node& v, Path path) {
        return read_optional<T>(v, [path](const Node& n) { return Item::read(n, path); });
    }
    static nlohmann::json write(const std::optional<T>& v) {
        if (!v) return nullptr;
        return nlohmann::json(Item::write(*v));
    }
};

// A list or text that is left out when empty.
template <class Item>
struct SkipEmpty : Item {
    template <class V>
    static bool skip(const V& v) {
        return v.empty();
    }
};

// Read as `Item`, never written.
template <class Item>
struct ReadOnly {
    static auto read(const Node& v, Path path) { return Item::read(v, path); }
};

}  // namespace vobi::json
