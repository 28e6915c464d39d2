/*
 * Rasterizes a tray mask in one fixed colour, scale and size, then moves each pixel's fourth byte
 * to the front, so RGBA becomes ARGB.
 */
#include "vobi-app/tray/tray_icon.hpp"

#include <kit-pixels/pixels.hpp>

namespace vobi::app {

TrayIcon draw_tray_icon(const TrayMask& mask) {
    const kit::pixels::Pixmap pixmap = kit::pixels::rasterize_mask(mask, kit::pixels::parse_hex_color(tray_icon_colour),
                                                                   tray_icon_scale, tray_icon_size);
    TrayIcon icon{.width = pixmap.width, .height = pixmap.height, .argb = {}};
    icon.argb.resize(pixmap.bytes.size());
    // The i + 3 bound skips a trailing partial pixel, whose bytes stay zero.
    for (std::size_t i = 0; i + 3 < pixmap.bytes.size(); i += 4) {
        icon.argb[i] = pixmap.bytes[i + 3];
        icon.argb[i + 1] = pixmap.bytes[i];
        icon.argb[i + 2] = pixmap.bytes[i + 1];
        icon.argb[i + 3] = pixmap.bytes[i + 2];
    }
    return icon;
}

}  // namespace vobi::app
