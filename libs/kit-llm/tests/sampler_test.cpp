// Sampler chains, the grammar sampler and the logit guard on real llama.cpp
// sessions: tiny models whose favourite next token is known, models with
// broken logits, and a token loop built the way the notes writer builds its
// own on the kit.
#include "kit_test_support.hpp"

#include <gtest/gtest.h>
#include <llama.h>

#include <kit-llm/llm.hpp>
#include <kit-llm/sampler.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace kit::llm;
using kit_llm_test::steered_model;
using kit_llm_test::tiny_model;

namespace {

// Runs sampler chains and grammar samplers on real sessions and checks both the tokens and the
// state they leave behind. A session is a model, a context and the decoded prompt, whose last
// logits are ready for the first sample. The generate helper then alternates sampling and
// decoding, since each sample needs the logits of the decode before it. Steered models make the
// right token known in advance, and poisoned ones make sampling fail.
struct Session {
    LlmModel model;
    LlmContext ctx;
    std::vector<Token> prompt;
};

// Loads a model, decodes a short chat prompt and leaves its logits in place.
LlmModel load(const std::filesystem::path& path) {
    auto model = llm_load_model(path, 0);
    if (!model) throw std::runtime_error(model.error().message());
    return *model;
}

// Tokenizes with special tokens on, so the chat markers become single tokens, and decodes from
// position 0. The prompt is kept in the session because its length sets the position of the first
// generated token. Failures throw, which ends the calling test.
Session start(const LlmModel& model, std::string_view user = "Write the title.") {
    auto ctx = llm_new_context(model, 512, 512);
    if (!ctx) throw std::runtime_error(ctx.error().message());
    const std::string prompt_text = "<|im_start|>user\n" + std::string(user) + "<|im_end|>\n<|im_start|>assistant\n";
    std::vector<Token> prompt = llm_tokenize(model, prompt_text, false, true);
    if (auto decoded = ctx->decode(prompt, 0); !decoded) throw std::runtime_error(decoded.error().message());
    // The context is moved while the model handle is copied, so the session adds its own count on
    // the model.
    return Session{model, std::move(*ctx), std::move(prompt)};
}

Session start(const std::filesystem::path& path, std::string_view user = "Write the title.") {
    return start(load(path), user);
}

// Throws unless the text is exactly one token, so a wrong expectation shows up here and not as a
// puzzling mismatch later.
Token token_of(const LlmModel& model, std::string_view text) {
    const std::vector<Token> tokens = llm_tokenize(model, text, false, true);
    if (tokens.size() != 1) throw std::runtime_error("not one token: " + std::string(text));
    return tokens[0];
}

llama_pos last_position(const LlmContext& ctx) { return llama_memory_seq_pos_max(llama_get_memory(ctx.raw()), 0); }

// The closing end token is listed in tokens but adds nothing to bytes. The flag is set only when
// the callback ended the loop, not when the limit or the end token did.
struct Generated {
    std::string bytes;
    std::vector<Token> tokens;
    bool stopped = false;
};

// The token loop as the notes writer runs it on the kit: sample, record,
// stop at end of generation without decoding it, else append the piece,
// feed the token back at its position, report, and stop at the limit or
// when told.
LlmResult<Generated> generate(
    Session& s, LlmSampler& sampler, uint64_t limit,
    const std::function<bool(uint64_t)>& keep_going = [](uint64_t) { return true; }) {
    Generated out;
    // The prompt fills positions 0 to size - 1, so this is where the first new token goes. With 20
    // prompt tokens, the third new token lands at 22.
    const auto start = static_cast<int32_t>(s.prompt.size());
    for (uint64_t i = 0; i < limit; ++i) {
        auto token = sampler.sample(s.ctx);
        if (!token) return std::unexpected(token.error());
        out.tokens.push_back(*token);
        // Leaving here, before the decode and the report, means that the end token takes no
        // position and the callback does not hear of it.
        if (s.model.is_eog(*token)) break;
        s.model.append_piece(*token, out.bytes);
        // The span covers the one token held in the local result, which lives until the end of
        // this round.
        if (auto decoded = s.ctx.decode(std::span(&*token, 1), start + static_cast<int32_t>(i)); !decoded) {
            return std::unexpected(decoded.error());
        }
        // The callback gets the number of tokens fed back so far, starting at 1, and its false
        // result ends the loop after that token was decoded.
        out.stopped = !keep_going(i + 1);
        if (out.stopped) break;
    }
    return out;
}

}  // namespace

TEST(Sampler, FixedChainInOrder) {
    auto model = llm_load_model(tiny_model(), 0);
    ASSERT_TRUE(model);
    using Stages = std::vector<std::string>;
    struct Case {
        SamplerSettings settings;
        Stages stages;
    };
    // The settings decide which stages exist. A temperature of zero or less puts greedy in place
    // of min-p, temp and dist. A min p of 0 or 1 drops min-p, and a penalty of 1 or a last n of 0
    // drops penalties. Top-k stays in all of these cases.
    const std::vector<Case> cases = {
        {kNotesSampling, {"top-k", "penalties", "min-p", "temp", "dist"}},
        {kAnswerSampling, {"top-k", "penalties", "min-p", "temp", "dist"}},
        {{64, 42, 0.0f, 0.05f, 1.06f}, {"top-k", "penalties", "greedy"}},
        {{64, 42, -1.0f, 0.05f, 1.06f}, {"top-k", "penalties", "greedy"}},
        {{64, 42, 0.15f, 0.0f, 1.06f}, {"top-k", "penalties", "temp", "dist"}},
        {{64, 42, 0.15f, 1.0f, 1.06f}, {"top-k", "penalties", "temp", "dist"}},
        {{64, 42, 0.15f, 0.05f, 1.0f}, {"top-k", "min-p", "temp", "dist"}},
        {{0, 42, 0.15f, 0.05f, 1.06f}, {"top-k", "min-p", "temp", "dist"}},
        {{0, 42, 0.0f, 0.0f, 1.0f}, {"top-k", "greedy"}},
    };
    for (const Case& c : cases) {
        const LlmSampler chain = llm_sampler_chain(*model, c.settings);
        EXPECT_EQ(chain.kind(), LlmSampler::Kind::Chain);
        EXPECT_EQ(chain.stages(), c.stages)
            << "temperature " << c.settings.temperature << ", min p " << c.settings.min_p << ", penalty "
            << c.settings.repeat_penalty << ", last n " << c.settings.last_n;
    }
    const auto grammar = llm_grammar_sampler(*model, R"(root ::= "yes" | "no")", "root");
    ASSERT_TRUE(grammar);
    EXPECT_EQ(grammar->kind(), LlmSampler::Kind::Grammar);
    // The grammar comes before greedy, so the highest token is taken from those the grammar
    // allows.
    EXPECT_EQ(grammar->stages(), (Stages{"grammar", "greedy"}));
    // The chains made in the loop are already destroyed, which leaves this handle and the grammar
    // sampler's.
    EXPECT_EQ(model->use_count(), 2);  // the sampler holds the model
}

TEST(Sampler, GrammarThatDoesNotParse) {
    auto model = llm_load_model(tiny_model(), 0);
    ASSERT_TRUE(model);
    // An unclosed group, a rule that is never defined, a start rule the grammar lacks, and texts
    // with a NUL inside. The lengths 22 and 6 keep the NULs and what follows them in the strings.
    for (const auto& [grammar, root] : std::vector<std::pair<std::string, std::string>>{
             {"root ::= (", "root"},
             {"root ::= \"a\" undefined-rule", "root"},
             {R"(root ::= "a")", "start"},
             {std::string("root ::= \"a\"\0 ::: junk", 22), std::string("root\0x", 6)},
         }) {
        auto sampler = llm_grammar_sampler(*model, grammar, root);
        // This case must succeed: cut at the NUL, the grammar is root ::= "a" and the start rule
        // is root.
        if (grammar.find('\0') != std::string::npos) {
            EXPECT_TRUE(sampler) << "the text before the NUL is a good grammar";
            continue;
        }
        ASSERT_FALSE(sampler) << grammar;
        EXPECT_EQ(sampler.error().kind, LlmErrorKind::GrammarInvalid);
        EXPECT_EQ(sampler.error().text(), "the grammar does not parse");
    }
}

TEST(Sampler, ChainFollowsTheFavouredTokenGreedyOrNot) {
    Session s = start(steered_model("favour-title"));
    const Token title = token_of(s.model, "Title");
    for (const SamplerSettings& settings :
         {kNotesSampling, kAnswerSampling, SamplerSettings{64, 42, 0.0f, 0.05f, 1.06f}}) {
        // The round before left four generated tokens in memory and replaced the logits, so each
        // chain gets a cleared context and a fresh decode of the prompt.
        s.ctx.clear_memory();
        ASSERT_TRUE(s.ctx.decode(s.prompt, 0));
        LlmSampler chain = llm_sampler_chain(s.model, settings);
        auto generated = generate(s, chain, 4);
        ASSERT_TRUE(generated) << generated.error().message();
        // Four repeats in a row also show that the repeat penalty does not push the favoured token
        // out.
        EXPECT_EQ(generated->tokens, std::vector<Token>(4, title));
        EXPECT_EQ(generated->bytes, "TitleTitleTitleTitle");
    }
}

TEST(Sampler, GrammarFastPathTakesTheAllowedFavourite) {
    const char* grammar = R"(root ::= "Title: " ("alpha" | "beta") ".")";
    Session s = start(steered_model("favour-title"));
    auto sampler = llm_grammar_sampler(s.model, grammar, "root");
    ASSERT_TRUE(sampler);
    auto first = sampler->sample(s.ctx);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, token_of(s.model, "Title"));  // the arg-max, allowed as it is
}

// Favoured tokens that the grammar allows first, refuses outright, and a
// random model that favours nothing in particular.
class GrammarRun : public ::testing::TestWithParam<std::string> {};

TEST_P(GrammarRun, BindsEveryTokenAndEndsWhenComplete) {
    const char* grammar = R"(root ::= "Title: " ("alpha" | "beta" | "gamma") " " [0-9] [0-9] ".")";
    // The random model comes from the shared test models; the steered ones are found by name in
    // the kit's own directory.
    const std::filesystem::path path = GetParam() == "tiny" ? tiny_model() : steered_model(GetParam());
    Session s = start(path);
    auto sampler = llm_grammar_sampler(s.model, grammar, "root");
    ASSERT_TRUE(sampler);
    // The longest text the grammar allows, such as "Title: alpha 12.", has 16 bytes, so 64 rounds
    // leave ample room for the end token.
    auto generated = generate(s, *sampler, 64);
    ASSERT_TRUE(generated) << generated.error().message();
    ASSERT_FALSE(generated->tokens.empty());
    // After the full stop the grammar is complete, so the run has to finish with an end token and
    // not at the limit.
    EXPECT_TRUE(s.model.is_eog(generated->tokens.back())) << generated->bytes;
    const std::string& text = generated->bytes;
    bool valid = false;
    for (const char* word : {"alpha", "beta", "gamma"}) {
        const std::string head = std::string("Title: ") + word + " ";
        // The size is compared first so the indexes stay in range. For "Title: beta 42." the head
        // has 12 characters and the text 15.
        if (text.size() == head.size() + 3 && text.starts_with(head) && std::isdigit(text[head.size()]) &&
            std::isdigit(text[head.size() + 1]) && text.back() == '.') {
            valid = true;
        }
    }
    EXPECT_TRUE(valid) << text;
    // Every token but the closing one was fed back.
    EXPECT_EQ(last_position(s.ctx), static_cast<llama_pos>(s.prompt.size() + generated->tokens.size() - 2));
}

INSTANTIATE_TEST_SUITE_P(Sampler, GrammarRun,
                         ::testing::Values("favour-title", "favour-hello", "favour-im-end", "tiny"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest does not accept hyphens in parameter names, so
                             // favour-im-end becomes favourimend.
                             std::erase(name, '-');
                             return name;
                         });

TEST(Sampler, EndOfGenerationIsRecordedButNeverDecoded) {
    Session s = start(steered_model("favour-im-end"));
    LlmSampler chain = llm_sampler_chain(s.model, kNotesSampling);
    int reports = 0;
    // The comma expression counts the call and then returns true, so only the end token can end
    // this run early.
    auto generated = generate(s, chain, 100, [&](uint64_t) { return ++reports, true; });
    ASSERT_TRUE(generated);
    ASSERT_EQ(generated->tokens.size(), 1u);
    EXPECT_EQ(generated->tokens[0], token_of(s.model, "<|im_end|>"));
    EXPECT_EQ(generated->bytes, "");
    EXPECT_EQ(reports, 0);
    // Still the position of the last prompt token, so nothing was added to the memory.
    EXPECT_EQ(last_position(s.ctx), static_cast<llama_pos>(s.prompt.size() - 1));
}

// Each poisoned model breaks its logits in its own way.
class BrokenLogits : public ::testing::TestWithParam<std::string> {};

TEST_P(BrokenLogits, AreInvalidSampling) {
    // Decoding succeeds even with these models, as start would throw otherwise; the bad values
    // matter only once a token is sampled.
    Session s = start(steered_model(GetParam()));
    const float* logits = llama_get_logits_ith(s.ctx.raw(), -1);
    ASSERT_NE(logits, nullptr);
    const int32_t n = s.model.vocab_size();
    bool broken = false;
    // Confirms first that the model really yields the bad values, so the refusals below can't pass
    // for some other reason. Index 5 is read for the NaN and positive infinity models, and the
    // whole vocabulary for the negative infinity one.
    if (GetParam() == "poison-nan") broken = std::isnan(logits[5]);
    if (GetParam() == "poison-inf") broken = logits[5] == INFINITY;
    if (GetParam() == "poison-neginf") broken = std::all_of(logits, logits + n, [](float v) { return v == -INFINITY; });
    ASSERT_TRUE(broken) << "the model does not break its logits";

    LlmSampler chain = llm_sampler_chain(s.model, kNotesSampling);
    auto plain = chain.sample(s.ctx);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, LlmErrorKind::InvalidSampling);
    EXPECT_EQ(plain.error().text(), "the model produced invalid sampling output");

    // The grammar sampler goes through a different bridge call than the chain, so its refusal is
    // checked separately on the same logits.
    auto grammar = llm_grammar_sampler(s.model, R"(root ::= "yes" | "no")", "root");
    ASSERT_TRUE(grammar);
    auto bound = grammar->sample(s.ctx);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind, LlmErrorKind::InvalidSampling);
}

INSTANTIATE_TEST_SUITE_P(Sampler, BrokenLogits, ::testing::Values("poison-nan", "poison-inf", "poison-neginf"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

TEST(Sampler, SamplingWithoutLogitsIsInvalid) {
    auto model = llm_load_model(tiny_model(), 0);
    ASSERT_TRUE(model);
    auto ctx = llm_new_context(*model, 512, 512);
    ASSERT_TRUE(ctx);
    LlmSampler chain = llm_sampler_chain(*model, kNotesSampling);
    // The context is valid but holds no logits, and the caller gets an error instead of a token.
    auto token = chain.sample(*ctx);  // nothing decoded yet
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, LlmErrorKind::InvalidSampling);
}

TEST(Sampler, ChainOfAnotherModelIsRefused) {
    Session s = start(steered_model("favour-title"));
    // The session has good logits from its own model, so the refusal below comes from pairing them
    // with a chain built for another one.
    const LlmModel other = load(tiny_model());
    LlmSampler chain = llm_sampler_chain(other, kNotesSampling);
    auto token = chain.sample(s.ctx);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, LlmErrorKind::InvalidSampling);
}

TEST(Sampler, SeededChainReproducesItsTokensAndStopsWhenTold) {
    const LlmModel model = load(tiny_model());
    std::vector<std::vector<Token>> runs;
    for (int run = 0; run < 2; ++run) {
        // Each run gets a new context and a new chain, so the random state and the penalty history
        // start afresh; only the model is shared.
        Session s = start(model, "Summarise the call about the budget.");
        LlmSampler chain = llm_sampler_chain(s.model, kNotesSampling);
        auto generated = generate(s, chain, 24);
        ASSERT_TRUE(generated) << generated.error().message();
        runs.push_back(generated->tokens);
    }
    EXPECT_EQ(runs[0], runs[1]);
    // Without this, two empty runs would also count as equal.
    EXPECT_FALSE(runs[0].empty());

    Session s = start(model, "Summarise the call about the budget.");
    LlmSampler chain = llm_sampler_chain(s.model, kNotesSampling);
    // Returns true for 1 and 2 and false at 3, so the run stops once the third token has been
    // decoded.
    auto stopped = generate(s, chain, 24, [](uint64_t tokens) { return tokens < 3; });
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->stopped);
    ASSERT_EQ(stopped->tokens.size(), 3u);
    // Stopping early must not change the tokens already drawn: they equal the first three of the
    // full run with the same seed.
    EXPECT_EQ(stopped->tokens, std::vector<Token>(runs[0].begin(), runs[0].begin() + 3));
    // Three tokens follow the prompt, and positions start at 0, hence size + 3 - 1.
    EXPECT_EQ(last_position(s.ctx), static_cast<llama_pos>(s.prompt.size() + 2));
}

TEST(Sampler, OneModelServesContextsOnSeveralThreads) {
    const LlmModel model = load(steered_model("favour-title"));
    // Sized before the threads start, so the captured references stay valid. Each thread writes
    // only its own element, which is why no lock is needed.
    std::vector<std::vector<Token>> results(3);
    {
        // A jthread joins when it is destroyed, so the end of this block waits for all three
        // before the results are read.
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            threads.emplace_back([&model, &result] {
                Session s = start(model);
                LlmSampler chain = llm_sampler_chain(s.model, kNotesSampling);
                // A failed run leaves its result empty, and the comparison after the join then
                // reports it on the main thread.
                if (auto generated = generate(s, chain, 6)) result = generated->tokens;
            });
        }
    }
    const Token title = token_of(model, "Title");
    for (const auto& result : results) EXPECT_EQ(result, std::vector<Token>(6, title));
    EXPECT_EQ(model.use_count(), 1);  // every context and chain let go of it
}
