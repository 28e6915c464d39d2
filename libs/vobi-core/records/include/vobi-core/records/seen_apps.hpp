#pragma once
// The call applications the engine has met, remembered in the `callApps`
// list of settings.json so that the window can offer a policy for each.

#include <expected>
#include <filesystem>

#include "vobi-core/records/call_apps.hpp"
#include "vobi-core/records/prefs.hpp"

namespace vobi {

// `app` is the application the call detector reports: its key becomes the
// entry's id (the key of `callPolicies` and `noPill`), its name the entry's
// name; the executable is not kept. True when the application was appended,
// false when `callApps` already held its key (exact bytes; the stored name is
// kept), or the error of `save_prefs`.
std::expected<bool, Error> add_seen_call_app(const std::filesystem::path& support, const CallApp& app,
                                             SecretStore& secrets);
std::expected<bool, Error> add_seen_call_app(const std::filesystem::path& support, const CallApp& app);

}  // namespace vobi
