#pragma once
// The one error type of the model store. Every operation of the store (and
// every program that removes or releases models) reports one of these kinds,
// each with the fields that name what went wrong.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include <kit-text/kind_error.hpp>

namespace tarnwick {

namespace store_error {
struct Io {
    int os_error = 0;
    std::string message;
};  // os_error 0: message only
struct Sqlite {
    int code = 0;
    std::string message;
};
struct Incompatible {
    std::int64_t found = 0, minimum = 0, supported = 0;
};
struct NotFound {
    std::string name;
};
struct Ambiguous {
    std::string name;
    std::size_t count = 0;
};
struct Invalid {
    std::string message;
};
struct Json {
    std::string message;
};
struct Missing {
    std::string path;
};
struct SizeMismatch {
    std::string path;
    std::uint64_t actual = 0, expected = 0;
};
struct HashMismatch {
    std::string path, actual, expected;
};
struct Busy {
    std::string uid;
};
struct Request {
    std::string url, message;
};  // url already normalised
struct Cancelled {};
struct UnsafeFile {
    std::string path;
};
// Removal and release of models.
struct ModelLeased {
    std::string uid;
};
struct ModelPinned {
    std::string uid, apps;
};  // apps joined with ", "
struct ModelHasDependents {
    std::string uid, dependents;
};  // uids joined with ", "
}  // namespace store_error

enum class StoreErrorKind {
    Io,
    Sqlite,
    Incompatible,
    NotFound,
    Ambiguous,
    Invalid,
    Json,
    Missing,
    SizeMismatch,
    HashMismatch,
    Busy,
    Request,
    Cancelled,
    UnsafeFile,
    ModelLeased,
    ModelPinned,
    ModelHasDependents,
};

class StoreError
    : public kit::text::KindError<StoreErrorKind, store_error::Io, store_error::Sqlite, store_error::Incompatible,
                                  store_error::NotFound, store_error::Ambiguous, store_error::Invalid,
                                  store_error::Json, store_error::Missing, store_error::SizeMismatch,
                                  store_error::HashMismatch, store_error::Busy, store_error::Request,
                                  store_error::Cancelled, store_error::UnsafeFile, store_error::ModelLeased,
                                  store_error::ModelPinned, store_error::ModelHasDependents> {
public:
    // Made from any kind's fields: `return std::unexpected(store_error::Busy{uid});`
    using KindError::KindError;

    // "tarnwick: <what>", for logs and error texts. Never holds a secret.
    std::string message() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Shorthands used throughout the store.
StoreError io_error(int os_error, std::string message);  // "<message>: <strerror>"
StoreError io_error(const std::error_code& ec, std::string message);
StoreError invalid(std::string message);

}  // namespace tarnwick
