// The runtime clock of vobi-app-timed: the same program as vobi-app, linked
// with `--wrap` for ONNX Runtime's entry point and the llama.cpp calls that
// kit-llm makes, so that the time spent inside the two runtimes can be told
// from the time spent in our code around them. Nothing else changes: every
// wrapper calls the real function with the same arguments.
//
// ONNX Runtime is reached through one exported function, OrtGetApiBase; the
// wrapper hands out a copy of the runtime's function table in which session
// creation and Run are timed (per model file: the bench adds them up per
// stage). llama.cpp is linked statically; each wrapped call is timed unless
// it is made from inside another wrapped call.
//
// VOBI_RUNTIME_CLOCK names the JSON file written when the program ends.
// VOBI_TIMED_ORT_THREADS, when set, is the intra-op thread count of every
// session that has a pool of its own; sessions on the process's shared pool
// keep that pool (its size follows KIT_LLM_THREADS in the processing child).

#include <onnxruntime_c_api.h>

#include <llama.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The runtime's own entry point, which `--wrap` renames.
extern "C" const OrtApiBase* __real_OrtGetApiBase(void);

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since_boot(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// One kind of call: count, total time, first start and last end (steady
// clock, which other processes read the same way), tokens where they count.
struct Tally {
    std::uint64_t calls = 0;
    std::uint64_t tokens = 0;
    double seconds = 0;
    double first = 0;
    double last = 0;

    void add(Clock::time_point start, Clock::time_point end, std::uint64_t n_tokens = 0) {
        if (calls == 0) first = seconds_since_boot(start);
        ++calls;
        tokens += n_tokens;
        seconds += std::chrono::duration<double>(end - start).count();
        last = seconds_since_boot(end);
    }

    nlohmann::ordered_json json() const {
        nlohmann::ordered_json out{{"calls", calls}, {"seconds", seconds}, {"first", first}, {"last", last}};
        if (tokens != 0) out["tokens"] = tokens;
        return out;
    }
};

// Where the decoded tokens sat, so that llama-bench can be asked for the
// same work: each prompt as one run of consecutive positions (a pass's
// prompt in chunks is one run; the naming prompt after the notes starts at
// depth) with its time, and the generated tokens by their positions.
struct DecodePositions {
    struct Run {
        llama_pos start = 0;
        std::uint64_t tokens = 0;
        double seconds = 0;
    };
    std::vector<Run> prompts;
    std::int64_t prompt_end = -1;  // one past the last prompt chunk
    double token_positions = 0;    // sum over generated tokens

    void add(const llama_batch& batch, double seconds) {
        if (batch.pos == nullptr || batch.n_tokens <= 0) return;
        const llama_pos first = batch.pos[0];
        if (batch.n_tokens == 1) {
            token_positions += first;
            return;
        }
        if (first != prompt_end || prompts.empty()) prompts.push_back(Run{.start = first});
        prompts.back().tokens += static_cast<std::uint64_t>(batch.n_tokens);
        prompts.back().seconds += seconds;
        prompt_end = static_cast<std::int64_t>(batch.pos[batch.n_tokens - 1]) + 1;
    }

    nlohmann::ordered_json json() const {
        auto runs = nlohmann::ordered_json::array();
        for (const Run& r : prompts) runs.push_back({{"start", r.start}, {"tokens", r.tokens}, {"seconds", r.seconds}});
        return {{"prompts", runs}, {"token_positions", token_positions}};
    }
};

struct Clockwork {
    std::mutex lock;
    // Per model file: "create" and "run".
    std::map<std::string, std::map<std::string, Tally>> onnx;
    std::map<const OrtSession*, std::string> session_files;
    std::map<std::string, Tally> llama;
    DecodePositions positions;
    int ort_threads = 0;
    int memory_sessions = 0;
    // The process's memory (kB, from /proc/self/status) as the first
    // llama.cpp model starts loading: what the earlier stages left behind.
    nlohmann::ordered_json before_notes_model = nlohmann::ordered_json::object();

    ~Clockwork() {
        const char* path = std::getenv("VOBI_RUNTIME_CLOCK");
        if (path == nullptr || *path == '\0') return;
        nlohmann::ordered_json doc;
        doc["ort_threads"] = ort_threads;
        auto& models = doc["onnxruntime"] = nlohmann::ordered_json::object();
        for (const auto& [file, kinds] : onnx) {
            auto& entry = models[file] = nlohmann::ordered_json::object();
            for (const auto& [kind, tally] : kinds) entry[kind] = tally.json();
        }
        auto& calls = doc["llama"] = nlohmann::ordered_json::object();
        for (const auto& [kind, tally] : llama) calls[kind] = tally.json();
        doc["llama_positions"] = positions.json();
        doc["before_notes_model"] = before_notes_model;
        std::ofstream(path) << doc.dump(1) << '\n';
    }
};

// VmRSS, RssAnon, RssFile and VmHWM of this process, in kB.
nlohmann::ordered_json memory_status() {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        for (const char* key : {"VmRSS", "RssAnon", "RssFile", "VmHWM"}) {
            const std::string field = std::string(key) + ":";
            if (line.starts_with(field)) out[key] = std::strtoll(line.c_str() + field.size(), nullptr, 10);
        }
    }
    return out;
}

Clockwork& clockwork() {
    static Clockwork c;
    return c;
}

// ---- ONNX Runtime ------------------------------------------------------------

const OrtApi* real_api = nullptr;
OrtApi timed_api;

int ort_threads_wanted() {
    const char* text = std::getenv("VOBI_TIMED_ORT_THREADS");
    return text ? std::atoi(text) : 0;
}

// Creates a session through `create`, with the wanted thread count set on a
// copy of the caller's options.
template <class Create>
OrtStatus* create_timed(const OrtSessionOptions* options, OrtSession** out, std::string file, Create&& create) {
    const int threads = ort_threads_wanted();
    OrtSessionOptions* copy = nullptr;
    if (threads > 0) {
        if (OrtStatus* failed = real_api->CloneSessionOptions(options, &copy)) return failed;
        if (OrtStatus* failed = real_api->SetIntraOpNumThreads(copy, threads)) {
            real_api->ReleaseSessionOptions(copy);
            return failed;
        }
        options = copy;
    }
    const auto start = Clock::now();
    OrtStatus* status = create(options);
    const auto end = Clock::now();
    if (copy) real_api->ReleaseSessionOptions(copy);
    Clockwork& c = clockwork();
    std::scoped_lock hold(c.lock);
    c.ort_threads = threads;
    c.onnx[file]["create"].add(start, end);
    if (status == nullptr && *out != nullptr) c.session_files[*out] = std::move(file);
    return status;
}

OrtStatus* ORT_API_CALL timed_create_session(const OrtEnv* env, const ORTCHAR_T* model_path,
                                             const OrtSessionOptions* options, OrtSession** out) noexcept {
    return create_timed(options, out, std::filesystem::path(model_path).filename().string(),
                        [&](const OrtSessionOptions* o) { return real_api->CreateSession(env, model_path, o, out); });
}

OrtStatus* ORT_API_CALL timed_create_session_from_array(const OrtEnv* env, const void* data, size_t length,
                                                        const OrtSessionOptions* options, OrtSession** out) noexcept {
    std::string name;
    {
        Clockwork& c = clockwork();
        std::scoped_lock hold(c.lock);
        name = "memory-" + std::to_string(++c.memory_sessions);
    }
    return create_timed(options, out, std::move(name), [&](const OrtSessionOptions* o) {
        return real_api->CreateSessionFromArray(env, data, length, o, out);
    });
}

OrtStatus* ORT_API_CALL timed_run(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                                  const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                                  size_t output_count, OrtValue** outputs) noexcept {
    const auto start = Clock::now();
    OrtStatus* status =
        real_api->Run(session, run_options, input_names, inputs, input_count, output_names, output_count, outputs);
    const auto end = Clock::now();
    Clockwork& c = clockwork();
    std::scoped_lock hold(c.lock);
    const auto it = c.session_files.find(session);
    c.onnx[it == c.session_files.end() ? std::string("unknown") : it->second]["run"].add(start, end);
    return status;
}

const OrtApi* ORT_API_CALL timed_get_api(uint32_t version) noexcept {
    static std::once_flag once;
    std::call_once(once, [version] {
        const OrtApi* api = __real_OrtGetApiBase()->GetApi(version);
        if (api == nullptr) return;
        // The table as this program's header declares it: the runtime serves
        // at least that much for the version asked.
        timed_api = *api;
        timed_api.CreateSession = timed_create_session;
        timed_api.CreateSessionFromArray = timed_create_session_from_array;
        timed_api.Run = timed_run;
        real_api = api;
    });
    return real_api ? &timed_api : nullptr;
}

const char* ORT_API_CALL timed_version_string() noexcept { return __real_OrtGetApiBase()->GetVersionString(); }

// ---- llama.cpp ---------------------------------------------------------------

thread_local int llama_depth = 0;

// Times one llama.cpp call under `kind`, unless an outer wrapped call is
// already being timed on this thread.
template <class Call>
auto timed_llama(const char* kind, std::uint64_t tokens, Call&& call) {
    if (llama_depth > 0) return call();
    ++llama_depth;
    const auto start = Clock::now();
    struct Done {
        const char* kind;
        std::uint64_t tokens;
        Clock::time_point start;
        ~Done() {
            const auto end = Clock::now();
            --llama_depth;
            Clockwork& c = clockwork();
            std::scoped_lock hold(c.lock);
            c.llama[kind].add(start, end, tokens);
        }
    } done{kind, tokens, start};
    return call();
}

}  // namespace

extern "C" {

const OrtApiBase* __wrap_OrtGetApiBase(void) {
    static const OrtApiBase base{timed_get_api, timed_version_string};
    return &base;
}

#define VOBI_REAL(name) decltype(name) __real_##name;
VOBI_REAL(llama_model_load_from_file)
VOBI_REAL(llama_model_free)
VOBI_REAL(llama_init_from_model)
VOBI_REAL(llama_free)
VOBI_REAL(llama_decode)
VOBI_REAL(llama_memory_clear)
VOBI_REAL(llama_sampler_sample)
VOBI_REAL(llama_sampler_apply)
VOBI_REAL(llama_sampler_accept)
VOBI_REAL(llama_sampler_init_grammar)
VOBI_REAL(llama_tokenize)
VOBI_REAL(llama_token_to_piece)
VOBI_REAL(llama_chat_apply_template)
#undef VOBI_REAL

llama_model* __wrap_llama_model_load_from_file(const char* path, llama_model_params params) {
    {
        Clockwork& c = clockwork();
        std::scoped_lock hold(c.lock);
        if (c.before_notes_model.empty()) c.before_notes_model = memory_status();
    }
    return timed_llama("load", 0, [&] { return __real_llama_model_load_from_file(path, params); });
}
void __wrap_llama_model_free(llama_model* model) {
    timed_llama("load", 0, [&] { __real_llama_model_free(model); });
}
llama_context* __wrap_llama_init_from_model(llama_model* model, llama_context_params params) {
    return timed_llama("load", 0, [&] { return __real_llama_init_from_model(model, params); });
}
void __wrap_llama_free(llama_context* ctx) {
    timed_llama("load", 0, [&] { __real_llama_free(ctx); });
}
// A batch of one token is a generation step; a longer one reads a prompt.
int32_t __wrap_llama_decode(llama_context* ctx, llama_batch batch) {
    const auto n = static_cast<std::uint64_t>(batch.n_tokens > 0 ? batch.n_tokens : 0);
    const auto start = Clock::now();
    const int32_t status =
        timed_llama(n == 1 ? "decode_token" : "decode_prompt", n, [&] { return __real_llama_decode(ctx, batch); });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Clockwork& c = clockwork();
    std::scoped_lock hold(c.lock);
    c.positions.add(batch, seconds);
    return status;
}
void __wrap_llama_memory_clear(llama_memory_t mem, bool data) {
    timed_llama("memory", 0, [&] { __real_llama_memory_clear(mem, data); });
}
llama_token __wrap_llama_sampler_sample(llama_sampler* smpl, llama_context* ctx, int32_t idx) {
    return timed_llama("sample", 0, [&] { return __real_llama_sampler_sample(smpl, ctx, idx); });
}
void __wrap_llama_sampler_apply(llama_sampler* smpl, llama_token_data_array* cur_p) {
    timed_llama("sample", 0, [&] { __real_llama_sampler_apply(smpl, cur_p); });
}
void __wrap_llama_sampler_accept(llama_sampler* smpl, llama_token token) {
    timed_llama("sample", 0, [&] { __real_llama_sampler_accept(smpl, token); });
}
llama_sampler* __wrap_llama_sampler_init_grammar(const llama_vocab* vocab, const char* grammar, const char* root) {
    return timed_llama("sample", 0, [&] { return __real_llama_sampler_init_grammar(vocab, grammar, root); });
}
int32_t __wrap_llama_tokenize(const llama_vocab* vocab, const char* text, int32_t text_len, llama_token* tokens,
                              int32_t n_tokens_max, bool add_special, bool parse_special) {
    return timed_llama("text", 0, [&] {
        return __real_llama_tokenize(vocab, text, text_len, tokens, n_tokens_max, add_special, parse_special);
    });
}
int32_t __wrap_llama_token_to_piece(const llama_vocab* vocab, llama_token token, char* buf, int32_t length,
                                    int32_t lstrip, bool special) {
    return timed_llama("text", 0,
                       [&] { return __real_llama_token_to_piece(vocab, token, buf, length, lstrip, special); });
}
int32_t __wrap_llama_chat_apply_template(const char* tmpl, const llama_chat_message* chat, size_t n_msg, bool add_ass,
                                         char* buf, int32_t length) {
    return timed_llama("text", 0,
                       [&] { return __real_llama_chat_apply_template(tmpl, chat, n_msg, add_ass, buf, length); });
}

}  // extern "C"
