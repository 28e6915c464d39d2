#include "vobi-core/records/secret_store.hpp"

#include <memory>

#include <libsecret/secret.h>

namespace vobi {

namespace {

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

Error store_error(GError* raw, const char* what) {
    std::unique_ptr<GError, GErrorFree> e(raw);
    return Error{std::make_error_code(std::errc::io_error),
                 std::string("vobi-core: secret store: ") + what + ": " + (e ? e->message : "unknown error")};
}

constexpr const char* application = "vobi";
constexpr const char* setting = "cloudApiKey";

}  // namespace

std::expected<std::optional<std::string>, Error> DesktopSecretStore::lookup() {
    GError* error = nullptr;
    gchar* value =
        secret_password_lookup_sync(schema(), nullptr, &error, "application", application, "setting", setting, nullptr);
    if (error != nullptr) return std::unexpected(store_error(error, "cannot read the cloud API key"));
    if (value == nullptr) return std::optional<std::string>{};
    std::string out(value);
    secret_password_free(value);
    return std::optional<std::string>{std::move(out)};
}

std::expected<void, Error> DesktopSecretStore::store(std::string_view secret) {
    const std::string text(secret);
    GError* error = nullptr;
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Vobi cloud API key", text.c_str(), nullptr,
                                   &error, "application", application, "setting", setting, nullptr);
    if (error != nullptr || !ok) return std::unexpected(store_error(error, "cannot store the cloud API key"));
    return {};
}

std::expected<void, Error> DesktopSecretStore::clear() {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "application", application, "setting", setting, nullptr);
    if (error != nullptr) return std::unexpected(store_error(error, "cannot remove the cloud API key"));
    return {};
}

}  // namespace vobi
