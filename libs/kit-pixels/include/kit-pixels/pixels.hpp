#pragma once
// A small rasteriser for the engine's tray pictures: a drawing kept as rows
// of text (a mask, "#" paints a cell) is painted in one colour onto a
// transparent square canvas.
//
//   Rgba, Pixmap       a colour; a canvas of straight-alpha R, G, B, A bytes
//   parse_hex_color    "#F2F2F7" -> a colour (never fails)
//   rasterize_mask     a mask painted centred on a square canvas (never fails)
//
// Compositing is "colour over pixel" in 32-bit floating point with straight
// (not premultiplied) alpha, each channel rounded half away from zero, so the
// same mask always gives the same bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::pixels {

struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;  // 255 is opaque
    bool operator==(const Rgba&) const = default;
};

// Rows from top to bottom, 4 bytes per pixel in the order R, G, B, A.
struct Pixmap {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Pixmap&) const = default;
};

// Leading "#" characters skipped, then red, green and blue from the first
// three pairs of bytes as hexadecimal numbers of one or two digits (a
// leading "+" allowed). A pair that is missing, cuts a multi-byte character
// or does not parse reads 0; alpha is always 255.
Rgba parse_hex_color(std::string_view text);

// A `size` x `size` canvas with every "#" of the rows painted as a `scale` x
// `scale` block of `colour`. The drawing (longest row x rows, times scale) is
// centred, its left and top edges at 0 when it is wider or taller than the
// canvas; what falls outside is cut. Every other byte of a row, each byte of
// a multi-byte character too, takes one column and paints nothing. No rows,
// scale 0 or a transparent colour give the empty canvas.
Pixmap rasterize_mask(std::span<const std::string_view> rows, Rgba colour, std::uint32_t scale, std::uint32_t size);

}  // namespace kit::pixels
