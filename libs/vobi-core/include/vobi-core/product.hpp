#pragma once
// The product's name and version, shared by every program.

#include <string_view>

namespace vobi {

inline constexpr std::string_view product_name = "Vobi";
inline constexpr std::string_view product_version = "0.2.5";

}  // namespace vobi
