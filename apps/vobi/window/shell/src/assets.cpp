/*
 * Scans the embedded table in order for an exact path match and unpacks that entry afresh on each
 * call, keeping no cache.
 */
#include "vobi-window/shell/assets.hpp"

#include <brotli/decode.h>

namespace vobi::window {

std::optional<Asset> embedded_asset(std::string_view path) {
    for (std::size_t i = 0; i < embedded_assets_count; ++i) {
        const EmbeddedAsset& asset = embedded_assets_table[i];
        if (path != asset.path) continue;
        std::string bytes(asset.plain_size, '\0');
        // Goes in as the buffer's capacity and comes out as the bytes written: longer output fails
        // the decoder, shorter output fails the size comparison.
        std::size_t size = bytes.size();
        const auto result =
            BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(bytes.data()));
        if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
        return Asset{asset.mime, std::move(bytes)};
    }
    return std::nullopt;
}

}  // namespace vobi::window
