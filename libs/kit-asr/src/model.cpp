/*
 * Loads a speech model's vocabulary at once and its three inference sessions only when a decoding
 * pass needs them. The sessions live in a shared holder whose one lock is held for the whole of a
 * pass, so passes on a model run one after another. A background thread drops the sessions once
 * they have been unused for the idle timeout, and the next pass loads them again. Releasing a
 * model frees the sessions and ends that thread.
 */
#include "kit-asr/model.hpp"

#include "kit-text/text.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

namespace kit::asr {

namespace {

// Ids beyond this would make the vocabulary absurdly large (and a hostile
// vocab.txt could exhaust memory); real vocabularies hold a few thousand.
constexpr uint64_t kMaxTokenId = (uint64_t{1} << 24) - 1;

// Accepts decimal digits with at most one leading '+'. Empty input, a lone '+', any other
// character and values beyond 64 bits give nullopt.
std::optional<uint64_t> parse_id(std::string_view id) {
    if (!id.empty() && id.front() == '+') id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, the digit 5 gives exactly the maximum and passes, while 6 lowers
        // the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::expected<std::string, std::string> read_vocab_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("vocab.txt: {}", std::strerror(errno)));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("vocab.txt: read failed"));
    std::string text = std::move(buffer).str();
    if (!kit::text::valid_utf8(text))
        return std::unexpected(std::string("vocab.txt: stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

// The three bytes are the UTF-8 form of U+2581, which SentencePiece vocabularies put in front of a
// token that begins a word.
bool is_word_start_text(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == "\xE2\x96\x81"; }

// Each line holds a token, a space and its id, in any order of ids. Ids that no line names stay as
// empty strings, and a repeated id keeps the last token given.
std::expected<Vocabulary, std::string> parse_vocabulary(std::string_view text) {
    Vocabulary vocab;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // Searched from the end because a token may itself contain spaces: "a b 7" is the token "a
        // b" with id 7.
        const size_t space = line.rfind(' ');
        if (space == std::string_view::npos) return std::unexpected(fmt::format("vocab line {}", line));
        const auto id = parse_id(line.substr(space + 1));
        // The limit is checked before the resize below, because a single id decides how much
        // memory is allocated.
        if (!id || *id > kMaxTokenId) return std::unexpected(fmt::format("vocab id {}", line));
        if (*id >= vocab.tokens.size()) vocab.tokens.resize(*id + 1);
        vocab.tokens[*id] = std::string(line.substr(0, space));
    }
    // The size serves as "not found", being no valid index. With several "<blk>" entries the
    // lowest id is taken.
    size_t blank = vocab.tokens.size();
    for (size_t i = 0; i < vocab.tokens.size(); ++i) {
        if (vocab.tokens[i] == "<blk>") {
            blank = i;
            break;
        }
    }
    if (blank == vocab.tokens.size()) return std::unexpected(std::string("no <blk> in vocab.txt"));
    vocab.blank_id = static_cast<uint32_t>(blank);
    vocab.word_start.reserve(vocab.tokens.size());
    // One flag per token at the same index, built last so that it matches the final size.
    for (const auto& t : vocab.tokens) vocab.word_start.push_back(is_word_start_text(t) ? 1 : 0);
    return vocab;
}

// ---- SpeechModel ------------------------------------------------------------

struct SpeechModel::Lowercase {
    // A once_flag can be neither copied nor moved; keeping it behind a unique_ptr is what lets
    // SpeechModel be moved.
    std::once_flag once;
    std::vector<std::string> texts;
};

SpeechModel::SpeechModel(SpeechModelOptions options, std::filesystem::path folder, Vocabulary vocabulary)
    : options_(std::move(options)),
      folder_(std::move(folder)),
      vocabulary_(std::move(vocabulary)),
      holder_(std::make_shared<SessionHolder>()),
      lowercase_(std::make_unique<Lowercase>()) {}

// The idle thread shares ownership of the holder, so letting go of the pointer alone would not
// stop it.
SpeechModel::~SpeechModel() { release(); }
SpeechModel::SpeechModel(SpeechModel&&) noexcept = default;
SpeechModel& SpeechModel::operator=(SpeechModel&& other) noexcept {
    if (this != &other) {
        // The sessions and thread of the overwritten model must be ended while holder_ still
        // points to them.
        release();
        options_ = std::move(other.options_);
        folder_ = std::move(other.folder_);
        vocabulary_ = std::move(other.vocabulary_);
        holder_ = std::move(other.holder_);
        lowercase_ = std::move(other.lowercase_);
    }
    return *this;
}

// Built on the first call and then shared; concurrent first callers wait for the one doing the
// work. Index i matches token i of the vocabulary.
const std::vector<std::string>& SpeechModel::lowercase_vocabulary() const {
    std::call_once(lowercase_->once, [this] {
        lowercase_->texts.reserve(vocabulary_.tokens.size());
        for (const auto& t : vocabulary_.tokens) lowercase_->texts.push_back(kit::text::lower(t));
    });
    return lowercase_->texts;
}

// Takes the lock that a DecodingPass holds, so this waits for a running pass and must not be
// called by a thread that has one open. The two getters below behave the same way.
bool SpeechModel::sessions_loaded() const {
    std::lock_guard lk(holder_->lock);
    return holder_->sessions.has_value();
}

uint64_t SpeechModel::session_loads() const {
    std::lock_guard lk(holder_->lock);
    return holder_->loads;
}

bool SpeechModel::idle_thread_running() const {
    std::lock_guard lk(holder_->lock);
    return holder_->idle_thread_running;
}

void SpeechModel::release() {
    // A moved-from model has no holder left, and its destructor still comes through here.
    if (!holder_) return;
    // Locals are destroyed in reverse order: `idle` is joined first, then the sessions are freed.
    // Both happen after the lock is gone, which the idle thread needs in order to finish.
    std::optional<SpeechSessions> dropped;
    std::jthread idle;  // joined as it goes, outside the lock
    {
        std::lock_guard lk(holder_->lock);
        holder_->stop = true;
        dropped = std::move(holder_->sessions);
        holder_->sessions.reset();
        idle = std::move(holder_->idle);
    }
    holder_->wake.notify_all();
    // The token ends this thread even if a begin() has already set `stop` back to false.
    idle.request_stop();
}

// Reads only vocab.txt. A missing or broken model file therefore shows up at the first decoding
// pass, not here.
std::expected<SpeechModel, std::string> asr_load_model(const std::filesystem::path& folder,
                                                       const SpeechModelOptions& options) {
    auto text = read_vocab_file(folder / "vocab.txt");
    if (!text) return std::unexpected(text.error());
    auto vocab = parse_vocabulary(*text);
    if (!vocab) return std::unexpected(vocab.error());
    return SpeechModel(options, folder, std::move(*vocab));
}

void drop_speech_model(SpeechModel& model) { model.release(); }

// ---- Sessions ---------------------------------------------------------------

std::string pick_model_file(const SpeechModel& model, std::string_view stem) {
    // Falls back to the plain name without checking that it exists; open_speech_session reports a
    // missing file.
    const std::string int8 = fmt::format("{}.int8.onnx", stem);
    if (model.options().prefer_int8) {
        std::error_code ec;
        const auto path = model.folder() / int8;
        // Readable as a regular file: a folder or a dangling link is not a model.
        if (std::filesystem::is_regular_file(path, ec)) {
            std::ifstream probe(path, std::ios::binary);
            if (probe) return int8;
        }
    }
    return fmt::format("{}.onnx", stem);
}

std::expected<onnx::Session, std::string> open_speech_session(const SpeechModel& model, std::string_view file) {
    onnx::SessionSettings settings;
    settings.optimization_level = 3;  // layout optimisations, not "all"
    settings.config_entries.emplace_back("session.x64quantprecision", "1");
    // When unset, session_options makes the session use the process-wide thread pool.
    settings.intra_op_threads = model.options().intra_op_threads;
    auto options = onnx::session_options(settings);
    if (!options) return std::unexpected(std::move(options.error()));
    const std::filesystem::path path = model.folder() / std::string(file);
    const std::string shown = path.string();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return std::unexpected(fmt::format("{}: File at `{}` does not exist", shown, shown));
    }
    auto session = onnx::Session::from_file(path, *options);
    if (!session) return std::unexpected(fmt::format("{}: {}", shown, session.error()));
    return session;
}

// Sleeps until the sessions have been unused for the whole timeout, then drops them and ends. With
// a timeout of 60 seconds and a last use 20 seconds ago it waits 40 and looks again.
void speech_idle_unloader(SessionHolder& holder, std::chrono::nanoseconds idle_timeout, std::stop_token stop) {
    std::optional<SpeechSessions> dropped;  // freed after the lock is released
    {
        std::unique_lock lk(holder.lock);
        while (!holder.stop && holder.sessions && !stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            // The pass that started this thread holds the lock until it ends and sets `last_use`
            // just before unlocking, so the value read here is from a finished pass.
            const auto left = idle_timeout - (now - holder.last_use);
            if (left <= std::chrono::nanoseconds::zero()) {
                dropped = std::move(holder.sessions);
                holder.sessions.reset();
                break;
            }
            // A use meanwhile moves `last_use`: the time left is worked
            // out again when this wait ends.
            holder.wake.wait_for(lk, stop, left, [&] { return holder.stop || !holder.sessions; });
        }
        // Cleared under the lock, so whoever reads false knows that this thread will not take the
        // lock again.
        holder.idle_thread_running = false;
    }
}

// The caller must hold the holder's lock, and `field` is the holder's own slot. Sessions that are
// already loaded are kept as they are.
std::expected<void, std::string> ensure_speech_sessions(const SpeechModel& model,
                                                        std::optional<SpeechSessions>& field) {
    if (field) return {};
    auto pre = open_speech_session(model, "nemo128.onnx");
    if (!pre) return std::unexpected(pre.error());
    auto enc = open_speech_session(model, pick_model_file(model, "encoder-model"));
    if (!enc) return std::unexpected(enc.error());
    auto joint = open_speech_session(model, pick_model_file(model, "decoder_joint-model"));
    if (!joint) return std::unexpected(joint.error());
    // Filled only once all three are open, so a failed load leaves the slot empty and the next
    // pass tries again.
    field.emplace(SpeechSessions{std::move(*pre), std::move(*enc), std::move(*joint)});

    SessionHolder& holder = *model.holder();
    ++holder.loads;
    if (!holder.idle_thread_running) {
        // One that ended by itself only has its return left: joined here,
        // under the lock it no longer needs.
        if (holder.idle.joinable()) holder.idle.join();
        holder.idle_thread_running = true;
        try {
            // The thread gets the shared holder and a copy of the timeout, never the model itself,
            // which may be moved or destroyed while it runs.
            holder.idle =
                std::jthread([shared = model.holder(), timeout = model.options().idle_timeout](std::stop_token stop) {
                    pthread_setname_np(pthread_self(), "kit-asr-idle");
                    speech_idle_unloader(*shared, timeout, std::move(stop));
                });
            // Named here as well: the thread carries its name from the
            // moment it exists, not from when it is first scheduled.
            pthread_setname_np(holder.idle.native_handle(), "kit-asr-idle");
        } catch (const std::system_error& e) {
            // Cleared again so that a later pass may start the thread.
            holder.idle_thread_running = false;
            return std::unexpected(fmt::format("idle thread: {}", e.what()));
        }
    }
    return {};
}

// ---- DecodingPass -----------------------------------------------------------

DecodingPass::DecodingPass(std::shared_ptr<SessionHolder> holder, std::unique_lock<std::mutex> lock)
    : holder_(std::move(holder)), lock_(std::move(lock)) {}

// Locks first and hands the lock to the returned pass, so the sessions can be neither unloaded nor
// released while it lives. On failure the lock is dropped on return.
std::expected<DecodingPass, std::string> DecodingPass::begin(const SpeechModel& model) {
    std::unique_lock lk(model.holder()->lock);
    // A released model loads again on use; the new idle thread must not see
    // the stop of the release.
    model.holder()->stop = false;
    auto loaded = ensure_speech_sessions(model, model.holder()->sessions);
    if (!loaded) return std::unexpected(loaded.error());
    return DecodingPass(model.holder(), std::move(lk));
}

DecodingPass::~DecodingPass() {
    // A pass that was moved from no longer owns the lock and must not touch the holder.
    if (!lock_.owns_lock()) return;
    // Idle time counts from the end of a pass, so a long one does not use up the timeout. It is
    // written before unlocking because the idle thread reads it under the lock.
    holder_->last_use = std::chrono::steady_clock::now();
    lock_.unlock();
    holder_->wake.notify_all();
}

}  // namespace kit::asr
