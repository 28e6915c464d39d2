#pragma once
// The desktop's secret store, where the cloud API key of the preferences
// lives (never in settings.json). `DesktopSecretStore` speaks the freedesktop
// Secret Service over the session D-Bus through libsecret; the item is found
// by the attributes application "vobi" and setting "cloudApiKey".
//
// A secret service that holds its bus name but never answers would keep
// each call waiting for D-Bus's own time-out (25 s, and libsecret makes two
// calls): every call gives up after `answer_within` instead, as a store that
// cannot be reached.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vobi-core/records/error.hpp"

namespace vobi {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored key, none when there is no item; an error when the store
    // cannot be reached.
    virtual std::expected<std::optional<std::string>, Error> lookup() = 0;
    // Stores the key, replacing the item.
    virtual std::expected<void, Error> store(std::string_view secret) = 0;
    // Removes the item; no item is no error.
    virtual std::expected<void, Error> clear() = 0;
};

// How long the desktop's secret store may take to answer one call. A store
// that is up answers in milliseconds; one that is not should cost the user
// no more than a moment.
inline constexpr std::chrono::milliseconds secret_store_answer_time{3000};

class DesktopSecretStore final : public SecretStore {
public:
    struct Options {
        std::chrono::milliseconds answer_within = secret_store_answer_time;
    };
    DesktopSecretStore() = default;
    explicit DesktopSecretStore(Options options) : options_(options) {}
    std::expected<std::optional<std::string>, Error> lookup() override;
    std::expected<void, Error> store(std::string_view secret) override;
    std::expected<void, Error> clear() override;

private:
    Options options_;
};

}  // namespace vobi
