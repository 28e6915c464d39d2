#pragma once
// The pages' files, embedded in the program brotli-compressed and served
// from the program's own scheme, with the security policy every page runs
// under.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vobi::window {

// The scheme and origin of the pages ("vobi" itself is a pairing-link form).
inline constexpr std::string_view page_scheme = "vobi-ui";
inline constexpr std::string_view page_origin = "vobi-ui://app/";

// The pages' policy: nothing from elsewhere, no inline script; inline styles
// allowed; images and media also from data URLs (the call-audio player plays
// a data URL).
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
    "media-src 'self' data:";

struct EmbeddedAsset {
    const char* path;  // "/notes.html"
    const char* mime;
    const unsigned char* data;  // brotli
    std::size_t size;
    std::size_t plain_size;
};

extern const EmbeddedAsset embedded_assets_table[];
extern const std::size_t embedded_assets_count;

struct Asset {
    std::string mime;
    std::string bytes;
};

// The embedded file at `path` ("/notes.html"), decompressed; none when there
// is no such file or it does not decompress to its recorded size.
std::optional<Asset> embedded_asset(std::string_view path);

}  // namespace vobi::window
