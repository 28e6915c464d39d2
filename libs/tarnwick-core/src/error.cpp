/*
 * Turns the store's error values into readable text and builds the common ones. Each error is one
 * alternative of a variant, and message visits it with one handler per alternative, then adds the
 * program's prefix. The io_error overloads add the system's description while the message is
 * built, so the text is complete before it is stored.
 */
#include "tarnwick-core/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tarnwick {

namespace {

// Merges several lambdas into one callable for std::visit. There is no catch-all handler, so a new
// error alternative fails to compile until it gets its own text.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string StoreError::message() const {
    using namespace store_error;
    const std::string text = std::visit(
        Overload{
            [](const Io& e) { return e.message; },
            [](const Sqlite& e) { return fmt::format("registry: {}", e.message); },
            [](const Incompatible& e) {
                return fmt::format("incompatible store (found {}, minimum {}, supported {})", e.found, e.minimum,
                                   e.supported);
            },
            [](const NotFound& e) { return fmt::format("model '{}' not found", e.name); },
            [](const Ambiguous& e) { return fmt::format("'{}' names {} models, use a model uid", e.name, e.count); },
            [](const Invalid& e) { return e.message; },
            [](const Json& e) { return fmt::format("json: {}", e.message); },
            [](const Missing& e) { return fmt::format("missing {}", e.path); },
            [](const SizeMismatch& e) {
                return fmt::format("size mismatch for {}: {} bytes, expected {}", e.path, e.actual, e.expected);
            },
            [](const HashMismatch& e) {
                return fmt::format("sha256 mismatch for {}: {}, expected {}", e.path, e.actual, e.expected);
            },
            [](const Busy& e) { return fmt::format("model '{}' is busy", e.uid); },
            [](const Request& e) { return fmt::format("{}: {}", e.url, e.message); },
            [](const Cancelled&) { return std::string("cancelled"); },
            [](const UnsafeFile& e) { return fmt::format("unsafe weight file '{}' refused", e.path); },
            [](const ModelLeased& e) { return fmt::format("model '{}' is in use", e.uid); },
            [](const ModelPinned& e) { return fmt::format("model '{}' is pinned by {}", e.uid, e.apps); },
            [](const ModelHasDependents& e) { return fmt::format("model '{}' is needed by {}", e.uid, e.dependents); },
        },
        detail());
    return "tarnwick: " + text;
}

StoreError io_error(int os_error, std::string message) {
    // Code 0 marks a failure without a system error, and the message then stays as given.
    if (os_error != 0) message = fmt::format("{}: {}", message, std::strerror(os_error));
    return store_error::Io{os_error, std::move(message)};
}

StoreError io_error(const std::error_code& ec, std::string message) {
    // Only values of these two categories can be read as errno numbers; other categories become 0.
    const int code =
        ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : 0;
    // The other overload adds no description for 0, so it is added here; for other codes it would
    // appear twice.
    if (code == 0) message = fmt::format("{}: {}", message, ec.message());
    return io_error(code, std::move(message));
}

StoreError invalid(std::string message) { return store_error::Invalid{std::move(message)}; }

}  // namespace tarnwick
