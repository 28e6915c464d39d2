#pragma once
// The call applications the engine has met, remembered in the `callApps`
// list of settings.json so that the window can offer a policy for each.

#include <expected>
#include <filesystem>
#include <string>

#include "vobi-core/records/prefs.hpp"

namespace vobi {

struct CallApp {
    std::string name;  // display name
    std::string id;    // identifier, the key of `callPolicies` and `noPill`
};

// True when the application was appended, false when `callApps` already held
// its id (exact bytes; the stored name is kept), or the error of `save_prefs`.
std::expected<bool, Error> add_seen_call_app(const std::filesystem::path& support, const CallApp& app,
                                             SecretStore& secrets);
std::expected<bool, Error> add_seen_call_app(const std::filesystem::path& support, const CallApp& app);

}  // namespace vobi
