#pragma once
// The folders under "Vobi Share" in the temporary folder, where the window
// puts the files it hands to other applications (the user drags them from
// the file manager). The temporary folder is shared with other users, so
// "Vobi Share" must be a real folder of this user's with no access for
// anyone else (made 0700; a link, another owner's folder or a file in its
// place is refused); each share makes a folder of its own inside it, and
// every file is created new, 0600, never through a link.
//
//   ShareFolder        one share's folder, held open
//   make_share_folder  <temp>/Vobi Share/<nanoseconds since 1970>/
//   write_share_file   one new file in it

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vobi::window {

class ShareFolder {
public:
    ShareFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~ShareFolder();
    ShareFolder(ShareFolder&& other) noexcept;
    ShareFolder& operator=(ShareFolder&&) = delete;
    ShareFolder(const ShareFolder&) = delete;
    ShareFolder& operator=(const ShareFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }

private:
    std::filesystem::path path_;
    int fd_;
};

// Makes `temp` (with its parents) and "Vobi Share" in it when missing, checks
// it, and makes the share's own folder named by `nanoseconds`. The failure's
// text names the folder and the system's error.
std::expected<ShareFolder, std::string> make_share_folder(const std::filesystem::path& temp,
                                                          std::uint64_t nanoseconds);

// Creates `name` in the folder with `bytes` (exclusively, 0600, no link
// followed, appearing whole); the file's path, or the failure's text.
std::expected<std::filesystem::path, std::string> write_share_file(const ShareFolder& folder, std::string_view name,
                                                                   std::string_view bytes);

}  // namespace vobi::window
