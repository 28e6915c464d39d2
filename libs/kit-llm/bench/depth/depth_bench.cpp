// The bridge beside llama.cpp's own llama-bench, like with like: the same
// model file, threads, CPUs (the caller's affinity, which llama-bench
// inherits), prompt length and depth, each figure the median of its runs.
//
//   kit-llm-depth-bench --model notes.gguf --threads 3 --prompt 2048,4538 --depth 0,2000,6000
//
// ppN: N tokens decoded into an empty context, the bridge's round and
//      llama-bench's (-r 1) taking turns.
// tg64 @ dD: 64 tokens decoded one at a time after D tokens already in the
//      context. The depth is decoded once per side (llama-bench keeps its
//      own as a saved state); the bridge removes the 64 tokens between runs,
//      and its runs come before and after llama-bench's.
//      "plain" decodes without sampling, as llama-bench does; "sampled"
//      samples each token with the notes chain in between and counts only
//      the decode time, as the processing child's clock does.
//
// The bridge's context is the notes model's (context 32768, batch 2048 and
// the bridge's own parameters); --fa, --ctk/--ctv, --ub, --swa-full change
// one field on both sides where llama-bench has the option, to measure a
// change before making it. --tokens runs a short greedy and a seeded notes
// generation and prints the tokens, to compare outputs across settings
// (with --prompt N, after N random tokens instead of the short text).

#include <kit-llm/bridge.hpp>
#include <kit-llm/llm.hpp>
#include <kit-llm/sampler.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGenerated = 64;  // llama-bench's tg64

struct Options {
    std::string model;
    int threads = 3;
    std::vector<int> prompts;
    std::vector<int> depths;
    int reps = 3;
    std::uint32_t context = 32768;
    std::uint32_t batch = 2048;
    std::optional<std::string> fa;  // "on", "off", "auto"
    std::optional<std::string> ctk;
    std::optional<std::string> ctv;
    std::optional<std::uint32_t> ubatch;
    std::optional<bool> swa_full;
    int tokens = 0;         // > 0: print that many generated tokens instead
    bool reference = true;  // false: the bridge alone
};

std::vector<int> int_list(std::string_view text) {
    std::vector<int> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        out.push_back(std::stoi(std::string(text.substr(0, comma))));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return out;
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--model") o.model = value;
        else if (key == "--threads") o.threads = std::stoi(value);
        else if (key == "--prompt") o.prompts = int_list(value);
        else if (key == "--depth") o.depths = int_list(value);
        else if (key == "--reps") o.reps = std::stoi(value);
        else if (key == "--context") o.context = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "--batch") o.batch = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "--ub") o.ubatch = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "--fa") o.fa = value;
        else if (key == "--ctk") o.ctk = value;
        else if (key == "--ctv") o.ctv = value;
        else if (key == "--swa-full") o.swa_full = value == "1";
        else if (key == "--tokens") o.tokens = std::stoi(value);
        else if (key == "--reference") o.reference = value == "1";
        else return std::nullopt;
    }
    if (argc % 2 == 0 || o.model.empty() || o.reps < 1) return std::nullopt;
    return o;
}

ggml_type cache_type(const std::string& name) {
    if (name == "q8_0") return GGML_TYPE_Q8_0;
    if (name == "q4_0") return GGML_TYPE_Q4_0;
    if (name == "f32") return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

llama_flash_attn_type fa_type(const std::string& name) {
    if (name == "on" || name == "1") return LLAMA_FLASH_ATTN_TYPE_ENABLED;
    if (name == "off" || name == "0") return LLAMA_FLASH_ATTN_TYPE_DISABLED;
    return LLAMA_FLASH_ATTN_TYPE_AUTO;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string runs_text(const std::vector<double>& v) {
    std::string out;
    for (const double x : v) out += fmt::format("{}{:.2f}", out.empty() ? "" : " ", x);
    return out;
}

// A bridge context made as llm_bridge_context_new makes it, with the
// options' one-field changes, and its thread pool.
class Bridge {
public:
    Bridge(llama_model* model, const Options& o) {
        llama_context_params p = llm_bridge_context_params(o.context, o.batch, o.threads, false);
        if (o.fa) p.flash_attn_type = fa_type(*o.fa);
        if (o.ctk) p.type_k = cache_type(*o.ctk);
        if (o.ctv) p.type_v = cache_type(*o.ctv);
        if (o.ubatch) p.n_ubatch = *o.ubatch;
        if (o.swa_full) p.swa_full = *o.swa_full;
        ctx_ = llama_init_from_model(model, p);
        if (ctx_ != nullptr) pool_ = llm_bridge_context_threadpool(ctx_);
    }
    ~Bridge() {
        llm_bridge_context_free(ctx_);
        llm_bridge_threadpool_free(pool_);
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    llama_context* ctx() const { return ctx_; }

private:
    llama_context* ctx_ = nullptr;
    ggml_threadpool* pool_ = nullptr;
};

// Random tokens as llama-bench makes them: the first is the beginning token
// when the vocabulary adds one.
std::vector<llama_token> random_tokens(const llama_model* model, int n, std::uint32_t seed) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const int n_vocab = llama_vocab_n_tokens(vocab);
    std::mt19937 rng(seed);
    std::vector<llama_token> out(static_cast<std::size_t>(n));
    for (auto& t : out) t = static_cast<llama_token>(rng() % static_cast<std::uint32_t>(n_vocab));
    if (n > 0 && llama_vocab_get_add_bos(vocab)) out[0] = llama_vocab_bos(vocab);
    return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// llama-bench with the options' fields it has, one JSON result per test.
std::vector<double> llama_bench(const Options& o, int prompt, int generated, int depth, int reps) {
    if (!o.reference) return {};
    std::vector<std::string> argv = {KIT_LLM_LLAMA_BENCH, "-m", o.model, "-t", std::to_string(o.threads), "-p",
                                     std::to_string(prompt), "-n", std::to_string(generated), "-d",
                                     std::to_string(depth), "-b", std::to_string(o.batch), "-r",
                                     std::to_string(reps), "-o", "json"};
    if (o.fa) argv.insert(argv.end(), {"-fa", *o.fa});
    if (o.ctk) argv.insert(argv.end(), {"-ctk", *o.ctk});
    if (o.ctv) argv.insert(argv.end(), {"-ctv", *o.ctv});
    if (o.ubatch) argv.insert(argv.end(), {"-ub", std::to_string(*o.ubatch)});
    // One prompt round per call: its warm-up would double the cost of
    // every round, and the bridge's rounds have none either.
    if (generated == 0) argv.emplace_back("--no-warmup");
    const testkit::RunResult run = testkit::run(argv);
    if (run.exit_code != 0) {
        fmt::print(stderr, "llama-bench failed ({}): {}\n", run.exit_code, run.err);
        return {};
    }
    const auto results = nlohmann::json::parse(run.out, nullptr, false);
    if (!results.is_array() || results.empty()) return {};
    std::vector<double> out;
    for (const auto& s : results.back().value("samples_ts", nlohmann::json::array())) out.push_back(s.get<double>());
    return out;
}

void print_row(const std::string& test, const std::string& side, const std::vector<double>& bridge,
               const std::vector<double>& reference) {
    const double b = median(bridge);
    const double r = median(reference);
    fmt::print("{:<14} {:<8} bridge {:7.2f} t/s [{}]  llama-bench {:7.2f} t/s [{}]  ratio {:.3f}\n", test, side, b,
               runs_text(bridge), r, runs_text(reference), r > 0 ? b / r : 0.0);
    std::fflush(stdout);
}

void prompt_test(llama_model* model, const Options& o, int n) {
    std::vector<double> bridge;
    std::vector<double> reference;
    const std::vector<llama_token> tokens = random_tokens(model, n, 1);
    for (int rep = 0; rep < o.reps; ++rep) {
        {
            // A fresh context per round, as llama-bench makes one per call.
            Bridge b(model, o);
            if (b.ctx() == nullptr) return fmt::print(stderr, "no context\n");
            const auto t0 = Clock::now();
            const int32_t status = llm_bridge_decode(b.ctx(), tokens.data(), n, 0);
            llama_synchronize(b.ctx());
            const double s = seconds_since(t0);
            if (status != 0) return fmt::print(stderr, "decode failed: {}\n", status);
            bridge.push_back(n / s);
        }
        const std::vector<double> r = llama_bench(o, n, 0, 0, 1);
        reference.insert(reference.end(), r.begin(), r.end());
    }
    print_row(fmt::format("pp{}", n), "", bridge, reference);
}

void generation_test(llama_model* model, const Options& o, int depth) {
    std::vector<double> plain;
    std::vector<double> sampled;
    std::vector<double> loop;
    Bridge b(model, o);
    if (b.ctx() == nullptr) return fmt::print(stderr, "no context\n");
    const std::vector<llama_token> context = random_tokens(model, depth, 2);
    if (depth > 0 && llm_bridge_decode(b.ctx(), context.data(), depth, 0) != 0) {
        return fmt::print(stderr, "depth decode failed\n");
    }
    llama_memory_t memory = llama_get_memory(b.ctx());
    const std::vector<llama_token> next = random_tokens(model, kGenerated + 1, 3);
    const auto& s = kit::llm::kNotesSampling;
    llama_sampler* chain = llm_bridge_sampler_chain(model, s.last_n, s.seed, s.temperature, s.min_p, s.repeat_penalty);
    // One token at the depth first, as llama-bench's warm-up.
    (void)llm_bridge_decode(b.ctx(), next.data(), 1, depth);
    llama_memory_seq_rm(memory, 0, depth, -1);
    // A plain and a sampled run, each ending with the context back at the depth.
    const auto round = [&] {
        double decoding = 0;
        for (int i = 0; i < kGenerated; ++i) {
            const auto t0 = Clock::now();
            (void)llm_bridge_decode(b.ctx(), &next[static_cast<std::size_t>(i)], 1, depth + i);
            llama_synchronize(b.ctx());
            decoding += seconds_since(t0);
        }
        plain.push_back(kGenerated / decoding);
        llama_memory_seq_rm(memory, 0, depth, -1);

        decoding = 0;
        const auto start = Clock::now();
        llama_token token = next[0];
        std::string text;
        for (int i = 0; i < kGenerated; ++i) {
            const auto t0 = Clock::now();
            (void)llm_bridge_decode(b.ctx(), &token, 1, depth + i);
            llama_synchronize(b.ctx());
            decoding += seconds_since(t0);
            token = llm_bridge_sample(chain, b.ctx());
            if (token < 0) token = next[0];
            char piece[256];
            const int32_t np = llm_bridge_token_piece(model, token, piece, sizeof piece);
            if (np > 0) text.append(piece, static_cast<std::size_t>(np));
        }
        sampled.push_back(kGenerated / decoding);
        loop.push_back(kGenerated / seconds_since(start));
        llama_memory_seq_rm(memory, 0, depth, -1);
    };
    // llama-bench decodes its depth once per call, so its runs come in one
    // call, between two halves of the bridge's (the machine's drift shows
    // as a difference between the halves).
    for (int rep = 0; rep < (o.reps + 1) / 2; ++rep) round();
    const std::vector<double> reference = llama_bench(o, 0, kGenerated, depth, o.reps);
    for (int rep = 0; rep < o.reps / 2 + 1; ++rep) round();
    llm_bridge_sampler_free(chain);
    const std::string test = fmt::format("tg{} @ d{}", kGenerated, depth);
    print_row(test, "plain", plain, reference);
    print_row(test, "sampled", sampled, reference);
    print_row(test, "loop", loop, reference);
}

// A short prompt's tokens, greedy and with the notes chain, to compare the
// output of two settings token for token.
void token_test(llama_model* model, const Options& o) {
    const std::string text =
        "Meeting transcript.\nAnna: We ship the beta on Friday if the crash in the exporter is fixed.\n"
        "Ben: I will take the exporter; Carla checks the release notes.\nWrite the notes:";
    std::vector<llama_token> prompt(text.size() + 9);
    const int32_t n = llm_bridge_tokenize(model, text.c_str(), static_cast<int32_t>(text.size()), prompt.data(),
                                          static_cast<int32_t>(prompt.size()), true, false);
    if (n <= 0) return fmt::print(stderr, "tokenize failed\n");
    prompt.resize(static_cast<std::size_t>(n));
    if (!o.prompts.empty()) prompt = random_tokens(model, o.prompts.front(), 4);  // a long prompt instead
    const auto n_prompt = static_cast<int32_t>(prompt.size());
    for (const float temperature : {0.0f, kit::llm::kNotesSampling.temperature}) {
        Bridge b(model, o);
        if (b.ctx() == nullptr) return fmt::print(stderr, "no context\n");
        if (llm_bridge_decode(b.ctx(), prompt.data(), n_prompt, 0) != 0) return fmt::print(stderr, "decode failed\n");
        const auto& s = kit::llm::kNotesSampling;
        llama_sampler* chain = llm_bridge_sampler_chain(model, s.last_n, s.seed, temperature, s.min_p, s.repeat_penalty);
        std::string ids;
        for (int i = 0; i < o.tokens; ++i) {
            llama_token token = llm_bridge_sample(chain, b.ctx());
            ids += fmt::format("{}{}", ids.empty() ? "" : " ", token);
            if (token < 0 || llm_bridge_decode(b.ctx(), &token, 1, n_prompt + i) != 0) break;
        }
        llm_bridge_sampler_free(chain);
        fmt::print("{} tokens: {}\n", temperature > 0 ? "seeded" : "greedy", ids);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        fmt::print(stderr,
                   "usage: kit-llm-depth-bench --model FILE [--threads N] [--prompt N,..] [--depth D,..] [--reps R]\n"
                   "       [--context N] [--batch N] [--ub N] [--fa on|off|auto] [--ctk T] [--ctv T] [--swa-full 0|1]\n"
                   "       [--tokens N] [--reference 0|1]\n");
        return 2;
    }
    const Options& o = *options;
    llm_bridge_init();
    llama_model* model = llm_bridge_model_load(o.model.c_str(), 0, false);
    if (model == nullptr) {
        fmt::print(stderr, "cannot load {}\n", o.model);
        return 1;
    }
    fmt::print("{} threads, context {}, batch {}{}{}{}{}{}\n", o.threads, o.context, o.batch,
               o.ubatch ? fmt::format(", ubatch {}", *o.ubatch) : "", o.fa ? ", fa " + *o.fa : "",
               o.ctk ? ", ctk " + *o.ctk : "", o.ctv ? ", ctv " + *o.ctv : "",
               o.swa_full ? fmt::format(", swa_full {}", *o.swa_full) : "");
    if (o.tokens > 0) {
        token_test(model, o);
    } else {
        for (const int n : o.prompts) prompt_test(model, o, n);
        for (const int d : o.depths) generation_test(model, o, d);
    }
    llm_bridge_model_free(model);
    return 0;
}
