#pragma once
// The tray picture, drawn at run time from three masks of 11 rows of 11
// cells ("#" paints a cell): idle, notes ready and recording. Each is
// painted by kit-pixels in "#F2F2F7" at scale 2 on a transparent 32 x 32
// canvas, so the 22 x 22 drawing has its top-left corner at (5, 5).

#include <array>
#include <string_view>

#include "vobi-app/tray/tray_model.hpp"

namespace vobi::app {

using TrayMask = std::array<std::string_view, 11>;

// clang-format off
inline constexpr TrayMask idle_mask = {
    ".##.....##.",
    ".##.....##.",
    ".##.....##.",
    ".#########.",
    "###########",
    "##.#####.##",
    "###########",
    "####...####",
    "###########",
    ".#########.",
    "...........",
};
inline constexpr TrayMask notes_ready_mask = {
    ".##.....##.",
    ".##.....##.",
    ".##.....##.",
    ".#########.",
    "###########",
    "##.#####.##",
    "###########",
    "##.#####.##",
    "###.....###",
    ".#########.",
    "...........",
};
inline constexpr TrayMask recording_mask = {
    "##.......##",
    ".##.....##.",
    ".##.....##.",
    ".#########.",
    "###########",
    "#..#####..#",
    "###########",
    "####...####",
    "####...####",
    ".#########.",
    "...........",
};
// clang-format on

inline constexpr std::string_view tray_icon_colour = "#F2F2F7";
inline constexpr std::uint32_t tray_icon_scale = 2;
inline constexpr std::uint32_t tray_icon_size = 32;

// The mask painted and its pixels rewritten from R, G, B, A to A, R, G, B.
TrayIcon draw_tray_icon(const TrayMask& mask);

}  // namespace vobi::app
