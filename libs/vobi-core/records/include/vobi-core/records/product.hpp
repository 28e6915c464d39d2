#pragma once
// The product's name and version, shared by every program.

#include <string_view>

namespace vobi {

inline constexpr std::string_view product_name = "Vobi";
inline constexpr std::string_view product_version = "0.2.5";

// The desktop application id (desktop entry, D-Bus, the sound server's
// application key of our own streams).
inline constexpr std::string_view vobi_application_id = "app.vobi.Vobi";

// The identifier under which the application takes leases, registers models
// in the shared model store and calls a local model server. It is not the
// desktop application id.
inline constexpr std::string_view model_store_app_id = "io.vobi.app";

}  // namespace vobi
