#pragma once
// An error that is one of several kinds, each a struct of the fields that
// name the fault. The owner derives from it, lists its kinds in an enum of
// the same order, and makes the text of every kind in one place:
//
//     enum class StoreErrorKind : std::uint8_t { Io, Sqlite };
//     class StoreError : public kit::text::KindError<StoreErrorKind, store_error::Io, store_error::Sqlite> {
//     public:
//         using KindError::KindError;
//         std::string message() const;  // the one place that words each kind
//     };
//
//     return std::unexpected(store_error::Io{...});  // made from any kind's fields
//
// Two errors are equal when their kinds and fields are (where every kind
// compares).

#include <type_traits>
#include <utility>
#include <variant>

namespace kit::text {

template <class Kind, class... Kinds>
class KindError {
public:
    using Detail = std::variant<Kinds...>;

    template <class T>
    requires(!std::is_base_of_v<KindError, std::remove_cvref_t<T>> && std::is_constructible_v<Detail, T>)
        KindError(T&& detail)
        : detail_(std::forward<T>(detail)) {}  // NOLINT: implicit on purpose

    Kind kind() const { return static_cast<Kind>(detail_.index()); }
    const Detail& detail() const { return detail_; }
    template <class T>
    const T& as() const {
        return std::get<T>(detail_);
    }

    bool operator==(const KindError&) const = default;

private:
    Detail detail_;
};

}  // namespace kit::text
