// Owned handles for models and contexts, text conversion and the thread
// count, over the bridge.

#include "kit-llm/llm.hpp"

#include "kit-llm/bridge.hpp"

#include <kit-text/text.hpp>
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

namespace kit::llm {

namespace {

// Wraps the bridge's raw model and context pointers in owning handles, and turns its status codes
// and null results into LlmError values or empty results. A model is loaded once and shared by
// reference count; a context made from it keeps its own reference, so the caller may drop the
// model first. The usual path is load, new context, tokenize, then decode at increasing positions,
// with clear_memory before an unrelated prompt. Text crosses into C cut at its first NUL byte,
// while a path holding one is refused.
constexpr std::size_t kPieceBytes = 256;

// llama.cpp's back end, started once per process and never shut down.
void start_backend() {
    static std::once_flag once;
    std::call_once(once, [] { llm_bridge_init(); });
}

// The part of a text before its first NUL byte, as C strings see it.
std::string c_text(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

// Counts the processors the calling thread may run on, so a restricted affinity mask gives a
// smaller number than the machine has. The fallback serves when the call fails, as it can when the
// mask does not fit cpu_set_t.
unsigned available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::thread::hardware_concurrency();  // 0 when unknown
}

// A decimal 32-bit integer: an optional single sign, then digits only.
std::optional<std::int32_t> parse_threads(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // One sign has been removed by now, so "+" alone and "+-4" both fail here. The check is needed
    // because from_chars would itself accept a minus.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // 64 bits hold the magnitude of the smallest 32-bit value: "-2147483648" is read as 2147483648
    // and negated without overflow. Longer digit strings fail in from_chars or in the range check
    // below.
    std::int64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

// --- errors ---------------------------------------------------------------

std::string LlmError::text() const {
    switch (kind) {
        case LlmErrorKind::CantLoad:
            return "can't load the model";
        case LlmErrorKind::CantStart:
            return "can't start the model";
        case LlmErrorKind::ModelFailed:
            return fmt::format("the model failed ({})", code);
        case LlmErrorKind::GrammarInvalid:
            return "the grammar does not parse";
        case LlmErrorKind::InvalidSampling:
            return "the model produced invalid sampling output";
    }
    // Reached only when kind holds a value outside the enumerators.
    return "the model failed";
}

std::string LlmError::message() const { return "kit-llm: " + text(); }

// --- model ------------------------------------------------------------------

struct LlmModel::State {
    // Owned by this State and freed in its destructor; copying is deleted because two States would
    // free the same model twice.
    llama_model* model = nullptr;
    bool gpu = false;
    bool vocab_only = false;  // no weights: a context of it could not decode
    State(llama_model* m, bool g, bool v) : model(m), gpu(g), vocab_only(v) {}
    ~State() { llm_bridge_model_free(model); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

LlmModel::LlmModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

llama_model* LlmModel::raw() const { return state_->model; }
bool LlmModel::gpu() const { return state_->gpu; }
bool LlmModel::vocab_only() const { return state_->vocab_only; }
// Contexts and samplers hold an LlmModel too, so they are counted along with plain copies.
long LlmModel::use_count() const { return state_.use_count(); }

std::int32_t LlmModel::vocab_size() const { return llama_vocab_n_tokens(llama_model_get_vocab(state_->model)); }

std::optional<std::string_view> LlmModel::chat_template() const {
    const char* tmpl = llm_bridge_model_chat_template(state_->model);
    if (tmpl == nullptr) return std::nullopt;
    return std::string_view(tmpl);
}

bool LlmModel::is_eog(Token token) const { return llm_bridge_token_is_eog(state_->model, token); }

void LlmModel::append_piece(Token token, std::string& out) const {
    char buffer[kPieceBytes];
    const int32_t n = llm_bridge_token_piece(state_->model, token, buffer, static_cast<int32_t>(sizeof buffer));
    // llama.cpp answers a negative number when the piece does not fit, and the bridge gives 0 on
    // an exception; in both cases `out` stays unchanged.
    if (n > 0 && static_cast<std::size_t>(n) <= sizeof buffer) out.append(buffer, static_cast<std::size_t>(n));
}

LlmResult<LlmModel> llm_load_model(const std::filesystem::path& path, std::int32_t gpu_layers, bool vocab_only) {
    const std::string& native = path.native();
    // c_str() would end at the NUL and name a different file.
    if (native.find('\0') != std::string::npos) return std::unexpected(LlmError{LlmErrorKind::CantLoad});
    // Must come before the load. Concurrent first loads wait here until the one initialization is
    // done.
    start_backend();
    llama_model* model = llm_bridge_model_load(native.c_str(), gpu_layers, vocab_only);
    if (model == nullptr) return std::unexpected(LlmError{LlmErrorKind::CantLoad});
    // Any non-zero count, negative ones included, marks the model as using the GPU;
    // llm_new_context passes this flag on to the context parameters.
    return LlmModel(std::make_shared<LlmModel::State>(model, gpu_layers != 0, vocab_only));
}

// --- context ----------------------------------------------------------------

void LlmContext::Free::operator()(llama_context* ctx) const { llm_bridge_context_free(ctx); }
void LlmContext::FreePool::operator()(ggml_threadpool* pool) const { llm_bridge_threadpool_free(pool); }

// ctx_ takes ownership before the pool is made. The pool is sized from the context's thread count
// and attached by the bridge; if none can be made, pool_ stays null and nothing is attached.
LlmContext::LlmContext(LlmModel model, llama_context* ctx) : model_(std::move(model)), ctx_(ctx) {
    pool_.reset(llm_bridge_context_threadpool(ctx));
}

std::uint32_t LlmContext::n_ctx() const { return llm_bridge_n_ctx(ctx_.get()); }
std::uint32_t LlmContext::n_batch() const { return llama_n_batch(ctx_.get()); }
std::int32_t LlmContext::threads() const { return llama_n_threads(ctx_.get()); }

void LlmContext::clear_memory() { llm_bridge_memory_clear(ctx_.get()); }

LlmResult<void> LlmContext::decode(std::span<const Token> tokens, std::int32_t first_position) {
    // The bridge takes a 32-bit count, so a larger span is refused before the cast could wrap; -1
    // is also the bridge's own status for bad arguments.
    if (tokens.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(LlmError{LlmErrorKind::ModelFailed, -1});
    }
    // With a batch size of 512, 1200 tokens go in as 512, 512 and 176. The first failing chunk
    // stops the loop, but chunks decoded before it stay in the context's memory. An empty span
    // succeeds without decoding.
    const int32_t status =
        llm_bridge_decode(ctx_.get(), tokens.data(), static_cast<int32_t>(tokens.size()), first_position);
    if (status != 0) return std::unexpected(LlmError{LlmErrorKind::ModelFailed, status});
    return {};
}

LlmResult<LlmContext> llm_new_context(const LlmModel& model, std::uint32_t n_ctx, std::uint32_t n_batch) {
    if (model.vocab_only()) return std::unexpected(LlmError{LlmErrorKind::CantStart});
    // The thread count is worked out anew for each context, so a changed environment variable
    // affects only later ones.
    llama_context* ctx = llm_bridge_context_new(model.raw(), n_ctx, n_batch, llm_thread_count(), model.gpu());
    if (ctx == nullptr) return std::unexpected(LlmError{LlmErrorKind::CantStart});
    return LlmContext(model, ctx);
}

// --- text -------------------------------------------------------------------

std::vector<Token> llm_tokenize(const LlmModel& model, std::string_view text, bool add_special, bool parse_special) {
    text = text.substr(0, text.find('\0'));
    // Keeps text.size() + 9 within int32_t for the casts below.
    constexpr std::size_t kMaxText = static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) - 9;
    if (text.size() > kMaxText) return {};
    // One slot per byte plus nine spare for added special tokens: a 5-byte text gets 14.
    std::vector<Token> tokens(text.size() + 9);
    const int32_t n = llm_bridge_tokenize(model.raw(), text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                          static_cast<int32_t>(tokens.size()), add_special, parse_special);
    // A negative result means the buffer was too small; it is treated like no tokens, without a
    // retry.
    if (n <= 0) return {};
    tokens.resize(std::min(static_cast<std::size_t>(n), tokens.size()));
    return tokens;
}

std::string llm_token_piece(const LlmModel& model, Token token) {
    std::string piece;
    model.append_piece(token, piece);
    return piece;
}

std::optional<std::string> llm_chat_apply(std::string_view chat_template, std::span<const ChatMessage> messages,
                                          bool add_assistant, std::size_t capacity) {
    // The bridge needs terminated strings, which a string_view does not promise, hence the copies.
    const std::string tmpl = c_text(chat_template);
    std::vector<std::string> roles;
    std::vector<std::string> contents;
    roles.reserve(messages.size());
    contents.reserve(messages.size());
    for (const ChatMessage& m : messages) {
        roles.push_back(c_text(m.role));
        contents.push_back(c_text(m.content));
    }
    // Pointers are taken only after every string is in place, since a reallocating vector would
    // move short strings along with their bytes.
    std::vector<const char*> role_ptrs;
    std::vector<const char*> content_ptrs;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        role_ptrs.push_back(roles[i].c_str());
        content_ptrs.push_back(contents[i].c_str());
    }
    std::vector<char> buffer(capacity, '\0');
    const auto length = static_cast<int32_t>(
        std::min<std::size_t>(capacity, static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
    const int32_t n = llm_bridge_chat_apply(tmpl.c_str(), role_ptrs.data(), content_ptrs.data(), messages.size(),
                                            add_assistant, buffer.data(), length);
    // llama.cpp reports the full length even when it exceeds the buffer: 140 for a capacity of 100
    // means cut text, so nothing is returned. Failures are negative, and an empty result counts as
    // none too.
    if (n < 1 || static_cast<std::size_t>(n) > buffer.size()) return std::nullopt;
    return bytes_to_text(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

// --- threads ----------------------------------------------------------------

std::int32_t thread_count_from(std::optional<std::string_view> env, unsigned parallelism) {
    if (env) {
        // The value is returned unchanged, even zero or negative. The bridge then keeps
        // llama.cpp's default thread counts for those, and caps large values at ggml's limit.
        if (const auto value = parse_threads(*env)) return *value;
    }
    // Must precede the subtraction below, where an unsigned 0 - 1 would wrap and give 8.
    if (parallelism == 0) return 4;
    if (parallelism == 1) return 1;
    // Leaves one processor free: 4 give 3 threads, 16 give 8.
    return static_cast<std::int32_t>(std::min(parallelism - 1, 8u));
}

std::int32_t llm_thread_count() {
    const char* env = std::getenv("KIT_LLM_THREADS");
    // An unset variable and an empty one end the same way, because parse_threads refuses empty
    // text.
    return thread_count_from(env == nullptr ? std::nullopt : std::optional<std::string_view>(env),
                             available_parallelism());
}

// --- UTF-8 --------------------------------------------------------------------

std::string bytes_to_text(std::string_view bytes) { return kit::text::lossy_utf8(bytes); }

}  // namespace kit::llm
