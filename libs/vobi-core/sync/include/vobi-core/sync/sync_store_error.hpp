#pragma once
// The one error type of the sync store and everything built on it. Each kind
// holds the fields that name what went wrong; its text is made in one place
// (`StoreError::message`):
//
//   Sqlite   "sqlite: <SQLite's text>"
//   Message  the bare text: "row origin", "vector origin", "vector digest",
//            a stored row that does not decode ("type 5", "device id", ...)
//   Schema   "store schema <version>, this Vobi knows 1"
//   Io       "io: <the system's text>"

#include <cstdint>
#include <expected>
#include <string>

#include <kit-sql/sqlite.hpp>
#include <kit-text/kind_error.hpp>

namespace vobi::sync {

// The schema version of store.sqlite this program reads and writes.
inline constexpr std::int64_t store_schema_version = 1;

namespace store_error {
struct Sqlite {
    int code = 0;
    std::string message;
    bool operator==(const Sqlite&) const = default;
};  // SQLite's extended result code and text
struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
};
struct Schema {
    std::int64_t version = 0;
    bool operator==(const Schema&) const = default;
};  // the version found in the file
struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
};
}  // namespace store_error

enum class StoreErrorKind : std::uint8_t { Sqlite, Message, Schema, Io };

class StoreError : public kit::text::KindError<StoreErrorKind, store_error::Sqlite, store_error::Message,
                                               store_error::Schema, store_error::Io> {
public:
    // Made from any kind's fields: `return std::unexpected(store_error::Message{"row origin"});`
    using KindError::KindError;

    std::string message() const;
    // Another connection held the write lock past the busy time-out.
    bool busy() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// A failure of the SQLite layer, its "kit-sql: " prefix dropped.
StoreError sqlite_error(const kit::sql::Error& error);

}  // namespace vobi::sync
