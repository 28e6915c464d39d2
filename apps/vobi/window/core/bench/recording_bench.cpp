// A call's recording in and out of the window: `call_audio` over an hour of
// call (two tracks of 115 MB, answered as one data URL of about 154 million
// characters, asked when the user first plays), and the window's own WAV
// decoder over ten minutes of 48 kHz stereo (the import's fallback when
// ffmpeg cannot read a WAV file).
#include <cmath>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>

#include "vobi-window/call_audio.hpp"
#include "vobi-window/recording_import.hpp"

namespace {

// Times mixing and encoding a call's two tracks, and decoding a WAV file, on generated sine tones.
// tone_track makes the raw 16-bit samples for both: the first benchmark stores them as the tracks
// of a ready call, the second puts a hand-built WAV header in front. All files are written before
// the timed loops.
std::string tone_track(std::size_t samples, double hz, std::size_t channels, double rate) {
    std::string out(samples * channels * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(9000 * std::sin(2 * 3.14159265358979 * hz * i / rate)));
        for (std::size_t c = 0; c < channels; ++c) {
            // Low byte first, channels interleaved: with two channels, frame 1 of channel 1 is
            // sample 3, at bytes 6 and 7.
            out[(i * channels + c) * 2] = static_cast<char>(v & 0xff);
            out[(i * channels + c) * 2 + 1] = static_cast<char>((v >> 8) & 0xff);
        }
    }
    return out;
}

void BM_CallAudioOfAnHour(benchmark::State& state) {
    testkit::TempDir support;
    vobi::Meeting m = vobi::new_meeting("Zoom", vobi::time_from_seconds(1'714'555'800));
    m.status = vobi::MeetingStatus::ready;
    m.ended_at = vobi::time_from_seconds(1'714'555'800 + 3600);
    // The record has to exist first, since call_audio_data_url gives none for a call that does not
    // load.
    if (!vobi::create_meeting(support.path(), m)) {
        state.SkipWithError("no meeting");
        return;
    }
    const std::size_t samples = 3600 * 16000;
    testkit::write_file(support / "Meetings" / m.id / "mic.pcm", tone_track(samples, 220, 1, 16000));
    testkit::write_file(support / "Meetings" / m.id / "others.pcm", tone_track(samples, 330, 1, 16000));
    for (auto _ : state) {
        auto url = vobi::window::call_audio_data_url(support.path(), m.id);
        benchmark::DoNotOptimize(url);
    }
    // Asked once more after the loop, so reading the size adds nothing to the measured time.
    state.counters["characters"] = benchmark::Counter(
        static_cast<double>(vobi::window::call_audio_data_url(support.path(), m.id)->size()));
}
// A fixed count keeps the library from rerunning the function, with its costly setup, to find one.
BENCHMARK(BM_CallAudioOfAnHour)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WavDecoderTenMinutesOf48kStereo(benchmark::State& state) {
    testkit::TempDir dir;
    const std::size_t frames = 600 * 48000;
    std::string data = tone_track(frames, 440, 2, 48000);
    std::string file = "RIFF";
    const auto put32 = [](std::string& out, std::uint32_t v) {
        for (int s = 0; s < 32; s += 8) out += static_cast<char>((v >> s) & 0xff);
    };
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
    // the data chunk's header make 36.
    put32(file, static_cast<std::uint32_t>(36 + data.size()));
    file += "WAVEfmt ";
    put32(file, 16);
    // The explicit length matters: without it the string would end at the first zero byte. The
    // fields are PCM and two channels.
    file += std::string("\x01\x00\x02\x00", 4);
    put32(file, 48000);
    // Bytes per second: 48,000 frames of two 2-byte samples.
    put32(file, 48000 * 4);
    file += std::string("\x04\x00\x10\x00", 4);
    file += "data";
    put32(file, static_cast<std::uint32_t>(data.size()));
    file += data;
    testkit::write_file(dir / "long.wav", file);
    for (auto _ : state) {
        auto track = vobi::window::decode_wav_file(dir / "long.wav");
        benchmark::DoNotOptimize(track);
    }
}
BENCHMARK(BM_WavDecoderTenMinutesOf48kStereo)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
