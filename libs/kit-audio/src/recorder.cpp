#include "kit-audio/recorder.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kit-journal/journal.hpp"
#include <kit-text/text.hpp>

namespace kit::audio {
namespace {

namespace kp = kit::process;
namespace kj = kit::journal;

constexpr std::size_t block_bytes = 640;  // 20 ms of 16 kHz mono 16-bit audio

// A lower library's message without its prefix, to be put after ours.
std::string_view unprefixed(std::string_view text) {
    for (std::string_view prefix : {"kit-process: ", "kit-journal: ", "kit-audio: "})
        if (text.starts_with(prefix)) return text.substr(prefix.size());
    return text;
}
std::string_view reason(const kp::Error& error) { return unprefixed(error.message); }

// Set by a reader when it has ended, so that stopping can wait for it with a
// time limit.
class DoneFlag {
public:
    void set() {
        const std::lock_guard guard(lock_);
        done_ = true;
        changed_.notify_all();
    }
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(lock_);
        return changed_.wait_until(guard, deadline, [&] { return done_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
};

// What the recorder and its reader threads share: the stop flag, the bytes
// each tool delivered, and whom to tell when a tool ends early.
struct ReaderShare {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> mic_bytes{0};
    std::atomic<std::uint64_t> others_bytes{0};
    std::function<void(const TrackEnded&)> track_ended;

    std::atomic<std::uint64_t>& bytes(Track track) { return track == Track::mic ? mic_bytes : others_bytes; }
};

// Copies one tool's output into its journal, 20 ms at a time, until the
// stream ends, a read fails or the recording is stopped; then kills and
// reaps the tool, and tells of an end that no stop asked for.
void recorder_reader(const std::shared_ptr<kp::Child>& child, kp::Pipe output, Track track,
                     const std::shared_ptr<ReaderShare>& share, const std::shared_ptr<kj::AudioJournal>& journal,
                     const kp::Wakeup& wake) {
    const std::atomic<bool>* stop = &share->stop;
    std::atomic<std::uint64_t>& delivered = share->bytes(track);
    std::array<std::byte, block_bytes> block{};
    std::array<float, block_bytes / 2> samples{};
    while (!stop->load()) {
        std::size_t filled = 0;
        bool failed = false;
        while (filled < block.size()) {
            auto n = output.read_until_woken(std::span(block).subspan(filled), wake);
            if (!n) {
                failed = true;  // the partial block is dropped
                break;
            }
            if (*n == 0) break;
            filled += *n;
        }
        delivered.fetch_add(filled);
        if (failed || filled < 2) break;
        const std::size_t count = filled / 2;  // an odd last byte is dropped
        for (std::size_t i = 0; i < count; ++i) {
            const auto lo = static_cast<std::uint16_t>(block[2 * i]);
            const auto hi = static_cast<std::uint16_t>(block[2 * i + 1]);
            const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
            samples[i] = static_cast<float>(s) / 32768.0f;
        }
        journal->append(std::span(samples).first(count), kj::monotonic_now());
    }
    // The stop flag is set before any tool is killed, so a track that ends
    // because of a stop is never reported.
    const bool stopped = stop->load();
    (void)child->kill(SIGKILL);
    (void)child->wait();
    output.close();
    if (!stopped && share->track_ended) share->track_ended(TrackEnded{.track = track, .bytes = delivered.load()});
}

// The monitor source of the default output, or why there is none. A stop
// ends the query at once.
std::expected<std::string, std::string> default_output_monitor(std::chrono::milliseconds timeout,
                                                               std::stop_token stop) {
    auto out = kp::run(kp::Command{.program = "pactl", .args = {"get-default-sink"}, .stdout_mode = kp::Stdio::pipe},
                       {.timeout = timeout, .stop = std::move(stop)});
    if (!out) return std::unexpected(fmt::format("pactl get-default-sink: {}", reason(out.error())));
    if (!out->status.success()) {
        if (out->status.signal != 0)
            return std::unexpected(fmt::format("pactl get-default-sink ended by signal {}", out->status.signal));
        return std::unexpected(fmt::format("pactl get-default-sink exited with status {}", out->status.code));
    }
    const std::string decoded = kit::text::lossy_utf8(out->out);
    const std::string_view name = kit::text::trim_white_space(decoded);
    if (name.empty()) return std::unexpected(std::string("no default output device"));
    return std::string(name) + ".monitor";
}

// A track's tool, once it runs: set by whichever thread starts it, killed
// by a stop that cannot wait for it.
struct ToolSlot {
    std::mutex lock;
    std::shared_ptr<kp::Child> child;  // null until the tool runs

    void kill() {
        const std::lock_guard guard(lock);
        if (child) (void)child->kill(SIGKILL);
    }
};

}  // namespace

struct Recorder::TrackState {
    std::string file;  // "mic.pcm" or "others.pcm"
    std::shared_ptr<kj::AudioJournal> journal;
    std::shared_ptr<ToolSlot> tool = std::make_shared<ToolSlot>();
    std::optional<kp::Wakeup> wake;
    std::shared_ptr<DoneFlag> done;  // null when no reader was started
    std::jthread reader;

    // The microphone: its tool starts here, its reader on a thread.
    std::expected<void, Error> start(const std::optional<std::string>& device, Track track, const char* thread_name,
                                     const std::shared_ptr<ReaderShare>& share) {
        auto spawned = spawn_recorder(device);
        if (!spawned) return std::unexpected(spawned.error());
        auto output = spawned->take_stdout();
        if (!output) return std::unexpected(Error{0, "kit-audio: recorder stdout unavailable"});
        auto wakeup = kp::Wakeup::create();
        if (!wakeup)
            return std::unexpected(Error{wakeup.error().code, fmt::format("kit-audio: {}", reason(wakeup.error()))});
        auto child = std::make_shared<kp::Child>(std::move(*spawned));
        tool->child = child;
        auto finished = std::make_shared<DoneFlag>();
        try {
            reader = std::jthread([name = thread_name, child, out = std::move(*output), track, share, journal = journal,
                                   wake = *wakeup, finished]() mutable {
                kp::set_thread_name(name);
                recorder_reader(child, std::move(out), track, share, journal, wake);
                finished->set();
            });
        } catch (const std::system_error& e) {
            tool->child.reset();  // `child` goes away with this frame: killed and reaped
            return std::unexpected(
                Error{e.code().value(), fmt::format("kit-audio: cannot start thread {}: {}", thread_name, e.what())});
        }
        wake = std::move(*wakeup);
        done = std::move(finished);
        return {};
    }

    // The others side: the default output is asked for, and its monitor
    // recorded, on the track's own thread, so that a sound server that
    // hangs holds up neither the start nor the caller. What keeps the track
    // from starting is handed to `unavailable` (never after a stop).
    void start_others(std::chrono::milliseconds query_timeout, const std::shared_ptr<ReaderShare>& share,
                      std::function<void(std::string)> unavailable) {
        auto wakeup = kp::Wakeup::create();
        if (!wakeup) return unavailable(std::string(reason(wakeup.error())));
        auto finished = std::make_shared<DoneFlag>();
        try {
            reader = std::jthread([query_timeout, slot = tool, share, journal = journal, wake = *wakeup, finished,
                                   unavailable = std::move(unavailable)](std::stop_token stop) mutable {
                kp::set_thread_name("kit-audio-linux-others");
                const auto tell = [&](std::string why) {
                    if (!share->stop.load()) unavailable(std::move(why));
                };
                std::shared_ptr<kp::Child> child;
                std::optional<kp::Pipe> output;
                auto monitor = default_output_monitor(query_timeout, stop);
                if (!monitor) {
                    tell(std::move(monitor.error()));
                } else {
                    const std::lock_guard guard(slot->lock);
                    // A stop that came meanwhile starts no tool; one that
                    // comes later finds it in the slot.
                    if (!share->stop.load()) {
                        auto spawned = spawn_recorder(*monitor);
                        if (!spawned) {
                            tell(std::string(unprefixed(spawned.error().message)));
                        } else if (output = spawned->take_stdout(); !output) {
                            tell("recorder stdout unavailable");
                        } else {
                            child = std::make_shared<kp::Child>(std::move(*spawned));
                            slot->child = child;
                        }
                    }
                }
                if (child) recorder_reader(child, std::move(*output), Track::others, share, journal, wake);
                finished->set();
            });
        } catch (const std::system_error& e) {
            return unavailable(fmt::format("cannot start thread kit-audio-linux-others: {}", e.what()));
        }
        wake = std::move(*wakeup);
        done = std::move(finished);
    }
};

struct Recorder::State {
    std::shared_ptr<ReaderShare> share = std::make_shared<ReaderShare>();
    TrackState mic;
    TrackState others;
    RecorderOptions options;
    bool stopped = false;

    std::expected<void, Error> stop_all() {
        if (stopped) return {};
        stopped = true;
        share->stop.store(true, std::memory_order_seq_cst);
        // A query of the default output still under way ends at once.
        others.reader.request_stop();
        // A reader only looks at the flag between blocks: give each tool a
        // moment to deliver its next block or exit, then kill what is left
        // (a tool that neither writes nor exits must not hang the stop).
        const auto deadline = std::chrono::steady_clock::now() + options.stop_grace;
        for (TrackState* track : {&mic, &others}) {
            if (!track->done) continue;
            if (!track->done->wait_until(deadline)) {
                track->tool->kill();
                track->wake->signal();
            }
        }
        for (TrackState* track : {&mic, &others})
            if (track->reader.joinable()) track->reader.join();
        std::string cut;
        int code = 0;
        for (TrackState* track : {&mic, &others}) {
            auto finished = track->journal->finish();
            if (finished) continue;
            if (code == 0) code = finished.error().code;
            if (!cut.empty()) cut += "; ";
            cut += unprefixed(finished.error().message);
        }
        if (!cut.empty()) return std::unexpected(Error{code, "kit-audio: track cut short: " + cut});
        return {};
    }
};

Recorder::Recorder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Recorder::Recorder(Recorder&&) noexcept = default;

Recorder& Recorder::operator=(Recorder&& other) noexcept {
    if (this != &other) {
        if (state_) (void)state_->stop_all();
        state_ = std::move(other.state_);
    }
    return *this;
}

Recorder::~Recorder() {
    if (!state_) return;
    auto stopped = state_->stop_all();
    if (!stopped && state_->options.warn) state_->options.warn(stopped.error().message);
}

std::uint64_t Recorder::delivered_bytes(Track track) const { return state_->share->bytes(track).load(); }

std::expected<kp::Child, Error> spawn_recorder(const std::optional<std::string>& device) {
    // Each tool dies with the thread that started it: a crashed engine
    // leaves no recorder behind.
    kp::Command pw{.program = "pw-record",
                   .args = {"--rate=16000", "--channels=1", "--format=s16"},
                   .stdout_mode = kp::Stdio::pipe,
                   .parent_death_signal = SIGKILL};
    if (device) {
        pw.args.push_back("--target");
        pw.args.push_back(*device);
    }
    pw.args.push_back("-");
    if (auto child = kp::spawn(pw)) return std::move(*child);

    kp::Command pa{.program = "parecord",
                   .args = {"--rate=16000", "--channels=1", "--format=s16le", "--raw"},
                   .stdout_mode = kp::Stdio::pipe,
                   .parent_death_signal = SIGKILL};
    if (device) {
        pa.args.push_back("-d");
        pa.args.push_back(*device);
    }
    auto child = kp::spawn(pa);
    if (child) return std::move(*child);
    return std::unexpected(
        Error{child.error().code, fmt::format("kit-audio: neither pw-record (PipeWire) nor parecord (PulseAudio) "
                                              "is available: {}",
                                              reason(child.error()))});
}

std::expected<Recorder, Error> start_recording(const std::filesystem::path& meeting_folder,
                                               const std::optional<std::string>& microphone,
                                               const RecorderOptions& options) {
    auto state = std::make_unique<Recorder::State>();
    state->options = options;
    state->share->track_ended = options.track_ended;
    if (!state->options.warn)
        state->options.warn = [](std::string_view text) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
        };

    auto open = [&](Recorder::TrackState& track, const char* file) -> std::expected<void, Error> {
        track.file = file;
        auto journal = kj::create_audio_journal(meeting_folder / file);
        if (!journal)
            return std::unexpected(
                Error{journal.error().code, fmt::format("kit-audio: {}", unprefixed(journal.error().message))});
        track.journal = std::make_shared<kj::AudioJournal>(std::move(*journal));
        return {};
    };
    // Both files exist from the start, so a track whose tool never ran is
    // an empty file rather than a missing one.
    if (auto opened = open(state->mic, "mic.pcm"); !opened) return std::unexpected(opened.error());
    if (auto opened = open(state->others, "others.pcm"); !opened) return std::unexpected(opened.error());

    if (auto started = state->mic.start(microphone, Track::mic, "kit-audio-linux-mic", state->share); !started) {
        state->stopped = true;
        (void)state->mic.journal->finish();
        (void)state->others.journal->finish();
        return std::unexpected(started.error());
    }

    // Told once, from the others thread: the warning, then the end of a
    // track that never had a byte, with its cause.
    state->others.start_others(options.query_timeout, state->share,
                               [warn = state->options.warn, ended = options.track_ended](std::string why) {
                                   warn(fmt::format("kit-audio: others track not recorded: {}", why));
                                   if (ended)
                                       ended(TrackEnded{.track = Track::others, .bytes = 0, .problem = std::move(why)});
                               });
    return Recorder(std::move(state));
}

std::expected<void, Error> stop_recording(Recorder recorder) {
    auto state = std::move(recorder.state_);
    if (!state) return {};
    return state->stop_all();
}

}  // namespace kit::audio
