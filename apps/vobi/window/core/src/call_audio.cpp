/*
 * Turns the two stored tracks of a call into one WAV, returned as a base64 data URL.
 * call_audio_data_url reads both tracks and asks for their delays, mix_tracks lays them on one
 * timeline and adds them, and wav_header is put in front before append_base64 encodes the joined
 * bytes. Samples are 16-bit little-endian mono from end to end, so each delay and length counts
 * samples and is half the number of bytes. No state is kept between calls.
 */
#include "vobi-window/call_audio.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>

namespace vobi::window {
namespace {

void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Sample `at` of a track that starts `delay` samples late; 0 before and
// after it.
float sample_at(std::string_view track, std::uint64_t delay, std::uint64_t at) {
    // Both counts are unsigned, so this test must come before the subtraction, which would
    // otherwise wrap to a huge index.
    if (at < delay) return 0;
    const std::uint64_t i = at - delay;
    // Halving drops an odd last byte, which keeps the read of byte 2 * i + 1 inside the track.
    if (i >= track.size() / 2) return 0;
    const auto low = static_cast<std::uint8_t>(track[2 * i]);
    const auto high = static_cast<std::uint8_t>(track[2 * i + 1]);
    // The cast to a signed 16-bit value restores the sign: bytes 00 80 join to 0x8000, which is
    // -32768 and gives -1.0.
    return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)))) / 32768.0f;
}

}  // namespace

std::string mix_tracks(std::string_view mic, std::uint64_t mic_delay, std::string_view others,
                       std::uint64_t others_delay) {
    const std::uint64_t mic_samples = mic.size() / 2;
    const std::uint64_t others_samples = others.size() / 2;
    // A track without samples adds no length, whatever its delay. With 100 mic samples at delay 0
    // and 50 others at delay 80, the mix is max(100, 130) = 130 samples.
    const std::uint64_t length = std::max(mic_samples == 0 ? 0 : mic_delay + mic_samples,
                                          others_samples == 0 ? 0 : others_delay + others_samples);
    std::string out;
    out.reserve(static_cast<std::size_t>(length) * 2);
    for (std::uint64_t t = 0; t < length; ++t) {
        // Two loud samples are clipped, not wrapped: 0.8 + 0.7 becomes 1.0 and is written as
        // 32767.
        const float sum = std::clamp(sample_at(mic, mic_delay, t) + sample_at(others, others_delay, t), -1.0f, 1.0f);
        const long value = std::clamp(std::lround(sum * 32767.0f), -32768L, 32767L);
        put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
    }
    return out;
}

std::string wav_header(std::uint64_t data_bytes) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    std::string out;
    out.reserve(44);
    out += "RIFF";
    // A RIFF size leaves out its own first 8 bytes: 36 bytes of header remain, plus the data. A
    // size too big for 32 bits is held at the maximum instead of wrapping to a small one.
    put_u32(out, static_cast<std::uint32_t>(std::min(36 + data_bytes, most)));
    out += "WAVE";
    out += "fmt ";
    put_u32(out, 16);
    put_u16(out, 1);      // integer PCM
    put_u16(out, 1);      // channels
    put_u32(out, 16000);  // samples per second
    put_u32(out, 32000);  // bytes per second
    put_u16(out, 2);      // bytes per frame
    put_u16(out, 16);     // bits per sample
    out += "data";
    put_u32(out, static_cast<std::uint32_t>(std::min(data_bytes, most)));
    return out;
}

void append_base64(std::string& out, std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 3 because size() - 3 would wrap for fewer than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left == 0) return;
    // One byte left gives two characters and "==", two give three and "=". The single byte 0x4D
    // splits into 19 and 16, so it becomes "TQ==".
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (left == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
}

std::optional<std::string> call_audio_data_url(const std::filesystem::path& support, std::string_view id) {
    // The id becomes part of a folder path below, so it is checked before it is used.
    if (!valid_meeting_id(id)) return std::nullopt;
    const auto summary = load_meeting_summary(support, id);
    if (!summary) return std::nullopt;
    const std::filesystem::path folder = meeting_dir(support, id);
    // A track that is missing or cannot be read counts as no samples.
    const std::string mic = read_whole_file(folder / "mic.pcm").value_or(std::string());
    const std::string others = read_whole_file(folder / "others.pcm").value_or(std::string());
    // One track is enough for a result; a file of a single byte holds no whole sample and counts
    // as empty.
    if (mic.size() < 2 && others.size() < 2) return std::nullopt;
    const auto [mic_delay, others_delay] = track_offset_samples(summary->meeting);
    std::string wav = mix_tracks(mic, mic_delay, others, others_delay);
    std::string url = "data:audio/wav;base64,";
    // The size must be taken while wav holds samples only, as the header's data size leaves out
    // the header itself.
    const std::string header = wav_header(wav.size());
    url.reserve(url.size() + (header.size() + wav.size() + 2) / 3 * 4);
    // The header is 44 bytes, not a multiple of 3: encode the file whole.
    wav.insert(0, header);
    append_base64(url, wav);
    return url;
}

}  // namespace vobi::window
