#include "vobi-core/records/seen_apps.hpp"

#include <algorithm>

namespace vobi {

std::expected<bool, Error> add_seen_call_app(const std::filesystem::path& support, const CallApp& app,
                                             SecretStore& secrets) {
    const Prefs first = load_prefs(support, secrets);
    const auto known = [&](const Prefs& p) {
        return std::any_of(p.call_apps.begin(), p.call_apps.end(), [&](const SeenApp& s) { return s.id == app.key; });
    };
    if (known(first)) return false;
    // Read again just before the write, to lose as little as possible of a
    // concurrent change (the last writer still wins).
    Prefs p = load_prefs(support, secrets);
    p.call_apps.push_back(SeenApp{app.key, app.name});
    if (auto st = save_prefs(support, p, secrets); !st) return std::unexpected(std::move(st.error()));
    return true;
}

std::expected<bool, Error> add_seen_call_app(const std::filesystem::path& support, const CallApp& app) {
    DesktopSecretStore secrets;
    return add_seen_call_app(support, app, secrets);
}

}  // namespace vobi
