#pragma once
// What every table of record fields needs to know about a line of it, whatever
// JSON value type it reads: how the key must appear, and which record and
// member type a member pointer names. The record tables (json_table.hpp) and
// the grants file's own tables read through these; neither needs the other's
// value type.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace vobi::json {

// How a field's key must appear. `may_end` joins one of the other two.
enum Presence : std::uint8_t {
    optional = 0,  // object form: a missing key leaves the member at its default
    required = 1,  // object form: a missing key is an error
    may_end = 2,   // array form: the array may end before this field
};
constexpr Presence operator|(Presence a, Presence b) {
    return static_cast<Presence>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool is_required(Presence p) { return (p & required) != 0; }

// Whether a member holds a `std::optional`: null then reads as none.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// `record_of<&Turn::speaker>` is `Turn`, `type_of<&Turn::speaker>` the member's type.
template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
    using record = R;
    using type = T;
};
template <auto M>
using record_of = typename member_of<decltype(M)>::record;
template <auto M>
using type_of = typename member_of<decltype(M)>::type;

// Reads `value` into member M through a strict codec, one whose
// `read(value)` gives none for a value it refuses; `null` (the value is JSON
// null) makes an optional member none. False: the value was refused.
template <auto M, class Codec, class Value>
bool read_strict_member(Value& value, bool null, record_of<M>& into) {
    if constexpr (is_optional<type_of<M>>::value) {
        if (null) {
            into.*M = std::nullopt;
            return true;
        }
    }
    auto read = Codec::read(value);
    if (!read) return false;
    into.*M = std::move(*read);
    return true;
}

}  // namespace vobi::json
