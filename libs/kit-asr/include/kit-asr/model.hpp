#pragma once
// The speech model: vocabulary, options and the three ONNX Runtime sessions
// (preprocessor, encoder, decoder-joint), opened lazily on the first decoding
// pass and dropped again by the "kit-asr-idle" thread after the idle time.
//
//   SpeechModelOptions      options given at load (first load / retry load)
//   Vocabulary              token texts, word-start flags, blank id
//   asr_load_model          reads vocab.txt; opens no session
//   DecodingPass            the model's lock for one pass, sessions loaded
//   pick_model_file         "<stem>.int8.onnx" or "<stem>.onnx"
//   open_speech_session     one session with the speech settings
//   drop_speech_model       releases the sessions and stops the idle thread

#include "kit-asr/onnx.hpp"

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::asr {

struct SpeechModelOptions {
    std::optional<unsigned> intra_op_threads;  // absent: the runtime's default
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(300);
    double chunk_seconds = 14.96;
    double overlap_seconds = 2.0;
    bool prefer_int8 = true;

    static SpeechModelOptions first_load() { return {}; }
    static SpeechModelOptions retry_load() {
        SpeechModelOptions o;
        o.chunk_seconds = 8.0;
        o.overlap_seconds = 1.0;
        return o;
    }
};

struct Vocabulary {
    std::vector<std::string> tokens;  // by id; ids vocab.txt does not name are empty
    std::vector<uint8_t> word_start;  // 1 when the text begins with U+2581
    uint32_t blank_id = 0;            // the first "<blk>"; ids 0..blank_id are scored
};

// Parses the text of vocab.txt ("<token text> <id>" per line).
std::expected<Vocabulary, std::string> parse_vocabulary(std::string_view text);

// True for a text of at least 3 bytes that begins with U+2581.
bool is_word_start_text(std::string_view text);

struct SpeechSessions {
    onnx::Session preprocessor;
    onnx::Session encoder;
    onnx::Session decoder_joint;
};

// Shared by the model handle and its idle thread; every field is guarded by
// `lock`.
struct SessionHolder {
    std::mutex lock;
    std::condition_variable_any wake;
    std::optional<SpeechSessions> sessions;
    std::chrono::steady_clock::time_point last_use = std::chrono::steady_clock::now();
    bool idle_thread_running = false;
    bool stop = false;
    uint64_t loads = 0;  // how many times the sessions were opened
    // The "kit-asr-idle" thread, owned here and joined by the model's
    // release (or before the next one starts, once it ended by itself).
    std::jthread idle;
};

class SpeechModel {
public:
    SpeechModel(SpeechModelOptions options, std::filesystem::path folder, Vocabulary vocabulary);
    ~SpeechModel();
    SpeechModel(SpeechModel&&) noexcept;
    SpeechModel& operator=(SpeechModel&&) noexcept;
    SpeechModel(const SpeechModel&) = delete;
    SpeechModel& operator=(const SpeechModel&) = delete;

    const SpeechModelOptions& options() const { return options_; }
    const std::filesystem::path& folder() const { return folder_; }
    const Vocabulary& vocabulary() const { return vocabulary_; }
    uint32_t blank_id() const { return vocabulary_.blank_id; }
    const std::shared_ptr<SessionHolder>& holder() const { return holder_; }

    // Full Unicode lower case of every vocabulary text, built on first call.
    const std::vector<std::string>& lowercase_vocabulary() const;

    // Diagnostics: whether sessions are open now, and how often they were.
    bool sessions_loaded() const;
    uint64_t session_loads() const;
    bool idle_thread_running() const;

    // Releases the sessions, ends the idle thread and joins it; the model
    // stays usable.
    void release();

private:
    struct Lowercase;
    SpeechModelOptions options_;
    std::filesystem::path folder_;
    Vocabulary vocabulary_;
    std::shared_ptr<SessionHolder> holder_;
    std::unique_ptr<Lowercase> lowercase_;
};

// Reads <folder>/vocab.txt; no session is opened.
std::expected<SpeechModel, std::string> asr_load_model(const std::filesystem::path& folder,
                                                       const SpeechModelOptions& options);

// Releases the model's sessions and wakes its idle thread so that it ends.
void drop_speech_model(SpeechModel& model);

// "<stem>.int8.onnx" when preferred and readable, else "<stem>.onnx".
std::string pick_model_file(const SpeechModel& model, std::string_view stem);

// One session with the speech settings (optimisation level 3,
// "session.x64quantprecision" = "1", the options' thread count). A missing
// file fails without calling the runtime with "<path>: File at `<path>` does
// not exist", a model the runtime refuses with "<path>: <runtime message>";
// a refusal of the settings is the runtime's message alone.
std::expected<onnx::Session, std::string> open_speech_session(const SpeechModel& model, std::string_view file);

// Opens the three sessions when the field is empty and starts the idle
// thread. The caller holds the holder's lock.
std::expected<void, std::string> ensure_speech_sessions(const SpeechModel& model, std::optional<SpeechSessions>& field);

// Body of the "kit-asr-idle" thread: drops the sessions once they have not
// been used for `idle_timeout`; ends then, on a release, or on a stop.
void speech_idle_unloader(SessionHolder& holder, std::chrono::nanoseconds idle_timeout, std::stop_token stop = {});

// One decoding pass: holds the model's lock with the sessions loaded; when it
// ends it records the last use, releases the lock and wakes the idle thread.
class DecodingPass {
public:
    static std::expected<DecodingPass, std::string> begin(const SpeechModel& model);
    ~DecodingPass();
    DecodingPass(DecodingPass&&) noexcept = default;
    DecodingPass& operator=(DecodingPass&&) = delete;

    SpeechSessions& sessions() { return *holder_->sessions; }

private:
    DecodingPass(std::shared_ptr<SessionHolder> holder, std::unique_lock<std::mutex> lock);
    std::shared_ptr<SessionHolder> holder_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace kit::asr
