#include "kit-pixels/pixels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using kit::pixels::parse_hex_color;
using kit::pixels::Pixmap;
using kit::pixels::rasterize_mask;
using kit::pixels::Rgba;

Rgba pixel(const Pixmap& p, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * p.width + x) * 4;
    return Rgba{.r = p.bytes[at], .g = p.bytes[at + 1], .b = p.bytes[at + 2], .a = p.bytes[at + 3]};
}

bool transparent(const Pixmap& p) {
    for (const auto b : p.bytes) {
        if (b != 0) return false;
    }
    return true;
}

// The canvas as rows of text: "#" where a pixel is exactly `colour`, "."
// where it is fully transparent, "?" for anything else.
std::vector<std::string> picture(const Pixmap& p, Rgba colour) {
    std::vector<std::string> rows;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        std::string row;
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const Rgba got = pixel(p, x, y);
            row += got == colour ? '#' : got == Rgba{} ? '.' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(ParseHexColor, ReadsPairsAfterAnyHashes) {
    struct Case {
        const char* text;
        Rgba want;
    };
    const Case cases[] = {
        {"#F2F2F7", {242, 242, 247, 255}},
        {"##F2F2F7", {242, 242, 247, 255}},
        {"F2F2F7", {242, 242, 247, 255}},
        {"f2f2f7", {242, 242, 247, 255}},
        {"#F2F2F7FF", {242, 242, 247, 255}},  // past the third pair ignored
        {"#F2F", {242, 0, 0, 255}},           // a rest of three bytes: green and blue missing
        {"#F2F2", {242, 242, 0, 255}},
        {"#", {0, 0, 0, 255}},
        {"", {0, 0, 0, 255}},
        {"#zz10ff", {0, 16, 255, 255}},  // a pair that does not parse
        {"#+F+1+0", {15, 1, 0, 255}},    // a plus sign and one digit
        {"#F+0000", {0, 0, 0, 255}},     // a plus sign after the digit
        {"#-10000", {0, 0, 0, 255}},     // no sign for unsigned numbers
        {"#++0000", {0, 0, 0, 255}},
        {"#\xC3\xA9"
         "1020",
         {0, 16, 32, 255}},  // a two-byte character that is no number
        {"#1\xC3\xA9"
         "020",
         {0, 0, 32, 255}},  // pairs that would cut the character
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_hex_color(c.text), c.want) << c.text;
    }
}

TEST(RasterizeMask, PaintsEachCellAsAScaledBlockInTheMiddle) {
    const std::array<std::string_view, 2> rows = {"#.", ".#"};
    const Rgba red{255, 0, 0, 255};
    const Pixmap p = rasterize_mask(rows, red, 2, 8);
    ASSERT_EQ(p.width, 8u);
    ASSERT_EQ(p.height, 8u);
    ASSERT_EQ(p.bytes.size(), 8u * 8u * 4u);
    const std::vector<std::string> want = {
        "........",  //
        "........",  //
        "..##....",  //
        "..##....",  //
        "....##..",  //
        "....##..",  //
        "........",  //
        "........",
    };
    EXPECT_EQ(picture(p, red), want);
}

TEST(RasterizeMask, CentresByTheLongestRowAndDropsTheOddPixel) {
    // A 3 x 1 drawing on a 6 x 6 canvas: x0 = (6 - 3) / 2 = 1, y0 = (6 - 2) / 2 = 2.
    const std::array<std::string_view, 2> rows = {"#", "..#"};
    const Rgba c{1, 2, 3, 255};
    const std::vector<std::string> want = {
        "......",  //
        "......",  //
        ".#....",  //
        "...#..",  //
        "......",  //
        "......",
    };
    EXPECT_EQ(picture(rasterize_mask(rows, c, 1, 6), c), want);
}

TEST(RasterizeMask, CutsADrawingLargerThanTheCanvasAtTheRightAndBottom) {
    const std::array<std::string_view, 3> rows = {"#..#", "....", "#..#"};
    const Rgba c{9, 9, 9, 255};
    // 4 x 3 cells at scale 2 is 8 x 6 on a 5 x 5 canvas: left and top edges at 0.
    const std::vector<std::string> want = {
        "##...",  //
        "##...",  //
        ".....",  //
        ".....",  //
        "##...",
    };
    EXPECT_EQ(picture(rasterize_mask(rows, c, 2, 5), c), want);
}

TEST(RasterizeMask, EveryByteOfAMultiByteCharacterTakesAColumn) {
    // "é#" is three bytes wide: x0 = (5 - 3) / 2 = 1, and the mark stands in column 2.
    const std::array<std::string_view, 1> rows = {"\xC3\xA9#"};
    const Rgba c{5, 6, 7, 255};
    const std::vector<std::string> want = {".....", ".....", "...#.", ".....", "....."};
    EXPECT_EQ(picture(rasterize_mask(rows, c, 1, 5), c), want);
}

TEST(RasterizeMask, NothingToPaintGivesTheEmptyCanvas) {
    const std::array<std::string_view, 1> rows = {"##"};
    const Rgba opaque{10, 20, 30, 255};
    struct Case {
        const char* why;
        Pixmap got;
    };
    const Case cases[] = {
        {"no rows", rasterize_mask({}, opaque, 2, 4)},
        {"scale 0", rasterize_mask(rows, opaque, 0, 4)},
        {"transparent colour", rasterize_mask(rows, Rgba{10, 20, 30, 0}, 2, 4)},
        {"only dots", rasterize_mask(std::array<std::string_view, 1>{"..."}, opaque, 2, 4)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.bytes.size(), 64u) << c.why;
        EXPECT_TRUE(transparent(c.got)) << c.why;
        EXPECT_EQ(c.got.width, 4u) << c.why;
    }
}

TEST(RasterizeMask, ASemiTransparentColourKeepsItsChannelsAndAlpha) {
    const std::array<std::string_view, 1> rows = {"#"};
    for (const Rgba colour : {Rgba{242, 242, 247, 128}, Rgba{255, 1, 127, 1}, Rgba{3, 200, 99, 254}}) {
        const Pixmap p = rasterize_mask(rows, colour, 1, 1);
        EXPECT_EQ(pixel(p, 0, 0), colour);
    }
}

TEST(RasterizeMask, TheSameMaskDrawsTheSameBytes) {
    const std::array<std::string_view, 3> rows = {".#.", "###", ".#."};
    const Rgba c = parse_hex_color("#F2F2F7");
    EXPECT_EQ(rasterize_mask(rows, c, 3, 16), rasterize_mask(rows, c, 3, 16));
}

}  // namespace
