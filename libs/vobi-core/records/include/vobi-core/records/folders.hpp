#pragma once
// Where the per-user data lives. Reads the environment, creates nothing.

#include <filesystem>
#include <string_view>

namespace vobi {

// The application's folder name under the XDG data folder.
inline constexpr std::string_view app_folder_name = "Vobi";

// The per-user data folder of the application `name`: `XDG_DATA_HOME`/name,
// else `HOME` (or `USERPROFILE`, or ".")/.local/share/name. A variable counts
// only when it is set, valid UTF-8 and not empty.
std::filesystem::path app_dirs(std::string_view name);

// The support folder: `VOBI_HOME` when it is set and not empty, its bytes
// unchanged (not made absolute, not required to be UTF-8), else
// `app_dirs("Vobi")`.
std::filesystem::path support_folder();

}  // namespace vobi
