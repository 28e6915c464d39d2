#pragma once
// The desktop's secret store, where the cloud API key of the preferences
// lives (never in settings.json). `DesktopSecretStore` speaks the freedesktop
// Secret Service over the session D-Bus through libsecret; the item is found
// by the attributes application "vobi" and setting "cloudApiKey".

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

class DesktopSecretStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, Error> lookup() override;
    std::expected<void, Error> store(std::string_view secret) override;
    std::expected<void, Error> clear() override;
};

}  // namespace vobi
