#pragma once
// Where the engine's control socket lives, for the engine that listens on it
// and for every program that sends it a word.
//
//   control_socket_path              $XDG_RUNTIME_DIR/vobi.sock, else the fall-back
//   control_socket_fallback_folder   <TMPDIR or /tmp>/vobi-<uid>
//   private_folder_is_ours           a folder only this user can enter
//   prepare_control_socket_folder    the fall-back folder made (0700) and checked
//   socket_is_ours                   a socket file this user owns
//
// The temporary folder is shared by every user of the machine, so the
// fall-back is never a bare /tmp/vobi.sock that another user could take
// first: it is a folder named by the user's id, which must be a real folder
// of this user with no access for anyone else before it is used.

#include <filesystem>

#include "vobi-core/records/atomic_file.hpp"

namespace vobi {

// "vobi.sock" in `XDG_RUNTIME_DIR` when that is set, valid UTF-8 and not
// empty; else "vobi.sock" in `control_socket_fallback_folder()`.
std::filesystem::path control_socket_path();

// "vobi-<effective uid>" in `TMPDIR` when set and not empty, else in /tmp.
std::filesystem::path control_socket_fallback_folder();

// True when `folder` is a folder (not a link to one) owned by the effective
// user whose mode gives group and others nothing.
bool private_folder_is_ours(const std::filesystem::path& folder);

// For a socket in the fall-back folder: creates the folder with 0700 when it
// is missing and fails when it is not `private_folder_is_ours`. Any other
// socket folder is the user's runtime folder and is taken as it is.
Result prepare_control_socket_folder(const std::filesystem::path& socket);

// True when a socket file owned by the effective user is at `path` (a link
// is not followed). In the fall-back folder the folder must be ours as well.
bool socket_is_ours(const std::filesystem::path& path);

}  // namespace vobi
