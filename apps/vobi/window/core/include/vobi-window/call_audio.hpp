#pragma once
// A call's recording as the call page's player plays it: both tracks of
// Meetings/<id>/ lined up by their recorded start times, mixed into one
// 16 kHz mono WAV file, handed over as a data URL (the pages' policy lets
// media come from data URLs and from nowhere else outside the page).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vobi::window {

// The two tracks mixed: each value / 32768 after its silence in front, the
// sum clamped to -1..1, times 32767, rounded half away from zero; signed
// 16-bit little-endian, as long as the longer padded track.
std::string mix_tracks(std::string_view mic, std::uint64_t mic_delay, std::string_view others,
                       std::uint64_t others_delay);

// The 44-byte header of a 16 kHz mono 16-bit WAV file holding `data_bytes`
// bytes of samples (a RIFF size past 32 bits saturates).
std::string wav_header(std::uint64_t data_bytes);

// Standard Base64 with "=" padding and no line breaks, appended to `out`.
void append_base64(std::string& out, std::string_view bytes);

// "data:audio/wav;base64,..." of the call's mixed tracks; none when the
// call does not load or has neither track.
std::optional<std::string> call_audio_data_url(const std::filesystem::path& support, std::string_view id);

}  // namespace vobi::window
