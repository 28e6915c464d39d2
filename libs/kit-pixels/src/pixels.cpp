/*
 * Turns a colour text into bytes and paints a text mask with it. Parsing skips the leading hashes,
 * then reads three fixed byte pairs independently, so one bad pair zeroes its own channel and
 * leaves the others alone. Painting allocates a zeroed canvas, works out the centred origin, then
 * blends each marked cell's block pixel by pixel. Nothing is shared between calls.
 */
#include "kit-pixels/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kit::pixels {

namespace {

// A byte that begins a character (or ends the text): cutting there keeps
// every multi-byte character whole.
bool char_boundary(std::string_view text, std::size_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// One or two hexadecimal digits after an optional "+"; none otherwise.
std::optional<std::uint8_t> parse_pair(std::string_view pair) {
    // Only one plus is dropped: "+F" gives 15, while "++" leaves a plus that is no digit, so the
    // pair fails.
    if (!pair.empty() && pair.front() == '+') pair.remove_prefix(1);
    if (pair.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : pair) {
        const auto digit = hex_digit(c);
        // One bad character rejects the whole pair, so "1G" does not read as 1.
        if (!digit) return std::nullopt;
        value = value * 16 + *digit;
    }
    // Fits a byte because callers pass at most two digits: "F2" is 15 * 16 + 2 = 242.
    return static_cast<std::uint8_t>(value);
}

std::uint8_t channel_at(std::string_view rest, std::size_t start) {
    const std::size_t end = start + 2;
    // The length test comes first, so substr gets a full pair. With "1é020" the é fills bytes 1
    // and 2: red would end inside it and green would start inside it, so both read 0, and blue
    // reads "20" as 32.
    if (end > rest.size() || !char_boundary(rest, start) || !char_boundary(rest, end)) return 0;
    return parse_pair(rest.substr(start, 2)).value_or(0);
}

std::uint8_t to_byte(float value) {
    const float rounded = std::round(value);  // half away from zero
    // Clamped before the cast, since converting an out-of-range float to an integer is undefined.
    return static_cast<std::uint8_t>(std::clamp(rounded, 0.0f, 255.0f));
}

// `colour` over the pixel at `px` (4 bytes, straight alpha).
void composite(std::uint8_t* px, Rgba colour) {
    const float as = static_cast<float>(colour.a) / 255.0f;
    const float ad = static_cast<float>(px[3]) / 255.0f;
    const float a = as + ad * (1.0f - as);
    const std::uint8_t source[3] = {colour.r, colour.g, colour.b};
    for (int i = 0; i < 3; ++i) {
        // Straight channels must be weighted by their alpha and divided by the combined one. Over
        // a transparent pixel ad is 0 and a equals as, so the source channel comes back unchanged.
        // The caller must rule out a zero colour alpha, or a could be 0 here.
        const float value = (static_cast<float>(px[i]) * ad * (1.0f - as) + static_cast<float>(source[i]) * as) / a;
        px[i] = to_byte(value);
    }
    px[3] = to_byte(255.0f * a);
}

}  // namespace

Rgba parse_hex_color(std::string_view text) {
    const std::size_t first = text.find_first_not_of('#');
    // A text of hashes alone has no first position, and substr would throw on npos; the empty rest
    // gives opaque black.
    const std::string_view rest = first == std::string_view::npos ? std::string_view() : text.substr(first);
    return Rgba{.r = channel_at(rest, 0), .g = channel_at(rest, 2), .b = channel_at(rest, 4), .a = 255};
}

Pixmap rasterize_mask(std::span<const std::string_view> rows, Rgba colour, std::uint32_t scale, std::uint32_t size) {
    Pixmap canvas{.bytes = {}, .width = size, .height = size};
    // The byte count wraps as 32-bit arithmetic does; every write below is
    // checked against what was actually allocated.
    const std::uint32_t byte_count = size * size * 4u;
    canvas.bytes.assign(byte_count, 0);
    if (rows.empty()) return canvas;

    std::size_t longest = 0;
    for (const std::string_view row : rows) longest = std::max(longest, row.size());
    const std::uint32_t width = static_cast<std::uint32_t>(longest) * scale;
    const std::uint32_t height = static_cast<std::uint32_t>(rows.size()) * scale;
    // The comparison guards an unsigned subtraction that would otherwise wrap. An odd remainder
    // goes right or below: width 5 on size 8 starts at 1 and leaves 2 columns.
    const std::uint64_t x0 = width > size ? 0 : (size - width) / 2;
    const std::uint64_t y0 = height > size ? 0 : (size - height) / 2;
    if (scale == 0 || colour.a == 0) return canvas;

    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::string_view row = rows[r];
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (row[c] != '#') continue;
            for (std::uint64_t dy = 0; dy < scale; ++dy) {
                const std::uint64_t y = y0 + r * std::uint64_t{scale} + dy;
                // Rows only grow with dy, so the rest of this block is off the canvas too.
                if (y >= size) break;
                for (std::uint64_t dx = 0; dx < scale; ++dx) {
                    const std::uint64_t x = x0 + c * std::uint64_t{scale} + dx;
                    if (x >= size) break;
                    const std::uint64_t at = (y * size + x) * 4;
                    // Matters only once the byte count has wrapped: size 32768 needs 2^32 bytes,
                    // which wraps to 0, so no pixel is written.
                    if (at + 4 > canvas.bytes.size()) continue;
                    composite(&canvas.bytes[at], colour);
                }
            }
        }
    }
    return canvas;
}

}  // namespace kit::pixels
