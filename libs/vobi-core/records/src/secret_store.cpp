/*
 * Keeps one secret, the cloud API key, in the desktop's secret service through libsecret's
 * blocking calls, with a time limit on each. Lookup, store and clear take the same path: start a
 * TimeLimit, make the call with its cancellable, call finish() to end the watch thread, then turn
 * a failure into an Error. finish() has to come before the error is built, because its result
 * decides between timed_out and io_error.
 */
#include "vobi-core/records/secret_store.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <libsecret/secret.h>

namespace vobi {

namespace {

// The two attributes identify the item, so lookup, store and clear must pass the same pair to
// reach the same one. The flag makes libsecret match by attributes alone, without the schema's
// name, and the null name ends the list.
const SecretSchema* schema() {
    static const SecretSchema s = {"org.vobi.Settings",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// A call's cancellable, cancelled by a watch thread once `limit` has passed
// without the call having returned.
class TimeLimit {
public:
    explicit TimeLimit(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), watch_([this, limit] {
              // Waiting on a predicate covers a call that returns before this thread first takes
              // the mutex: done_ is then already true and the wait ends at once.
              std::unique_lock guard(mutex_);
              if (!returned_.wait_for(guard, limit, [this] { return done_; })) {
                  expired_ = true;
                  g_cancellable_cancel(cancellable_.get());
              }
          }) {}
    // Needed when a scope is left without finish(), as by an exception: destroying a thread that
    // is still joinable ends the process.
    ~TimeLimit() { finish(); }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }
    // Ends the watch; whether the limit passed before.
    bool finish() {
        {
            // Set under the mutex, so the watcher cannot test the flag, miss the notify and then
            // sleep on until the limit.
            const std::lock_guard guard(mutex_);
            done_ = true;
        }
        returned_.notify_all();
        // After the join no other thread touches expired_, so it is read without the lock. The
        // joinable test lets the destructor call this a second time.
        if (watch_.joinable()) watch_.join();
        return expired_;
    }

private:
    std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
    std::mutex mutex_;
    std::condition_variable returned_;
    bool done_ = false;
    bool expired_ = false;
    std::thread watch_;  // last: started once the rest is set
};

// `expired`: the call was given up after `within`.
Error store_error(GError* raw, const char* what, bool expired, std::chrono::milliseconds within) {
    // Takes ownership of `raw`, which may be null when a call reports failure without an error.
    std::unique_ptr<GError, GErrorFree> e(raw);
    // Checked first, since after a cancellation the GError would only say that the operation was
    // cancelled.
    if (expired)
        return Error{std::make_error_code(std::errc::timed_out),
                     fmt::format("vobi-core: secret store: {}: no answer within {} ms", what, within.count())};
    return Error{std::make_error_code(std::errc::io_error),
                 std::string("vobi-core: secret store: ") + what + ": " + (e ? e->message : "unknown error")};
}

constexpr const char* application = "vobi";
constexpr const char* setting = "cloudApiKey";

}  // namespace

std::expected<std::optional<std::string>, Error> DesktopSecretStore::lookup() {
    GError* error = nullptr;
    TimeLimit limit(options_.answer_within);
    gchar* value = secret_password_lookup_sync(schema(), limit.cancellable(), &error, "application", application,
                                               "setting", setting, nullptr);
    const bool expired = limit.finish();
    // Expiry alone is no failure: a value that arrived just as the limit ran out comes without an
    // error and is returned.
    if (error != nullptr)
        return std::unexpected(store_error(error, "cannot read the cloud API key", expired, options_.answer_within));
    // Null without an error means that no item matches.
    if (value == nullptr) return std::optional<std::string>{};
    std::string out(value);
    secret_password_free(value);
    return std::optional<std::string>{std::move(out)};
}

std::expected<void, Error> DesktopSecretStore::store(std::string_view secret) {
    // c_str() below needs a terminating zero, which a string_view does not promise.
    const std::string text(secret);
    GError* error = nullptr;
    TimeLimit limit(options_.answer_within);
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Vobi cloud API key",
                                                   text.c_str(), limit.cancellable(), &error, "application",
                                                   application, "setting", setting, nullptr);
    const bool expired = limit.finish();
    if (error != nullptr || !ok)
        return std::unexpected(store_error(error, "cannot store the cloud API key", expired, options_.answer_within));
    return {};
}

std::expected<void, Error> DesktopSecretStore::clear() {
    GError* error = nullptr;
    TimeLimit limit(options_.answer_within);
    // The result is not looked at: with no item to remove, `error` stays null and the clear counts
    // as done.
    secret_password_clear_sync(schema(), limit.cancellable(), &error, "application", application, "setting", setting,
                               nullptr);
    const bool expired = limit.finish();
    if (error != nullptr)
        return std::unexpected(store_error(error, "cannot remove the cloud API key", expired, options_.answer_within));
    return {};
}

}  // namespace vobi
