/*
 * Transcribes audio and decides which language was spoken. A greedy pass runs first; longer audio,
 * or text that the preferred language plainly covers, is judged by its words, while other short
 * audio is decoded again by a beam search per language and the best score wins. Languages,
 * lexicons, score entries and beam results are parallel lists in the order given by
 * language_decision_order, so an index into one is valid for all of them. With no language
 * requested, none of this applies and plain greedy decoding is used.
 */
#include "kit-asr/language.hpp"

#include "kit-asr/beam.hpp"
#include "kit-asr/tdt.hpp"

#include <algorithm>
#include <limits>

namespace kit::asr {

namespace {

// Ids outside the vocabulary are skipped instead of being read out of bounds.
std::string tokens_text(const Vocabulary& vocabulary, std::span<const TokenHit> tokens) {
    std::string text;
    for (const auto& t : tokens) {
        if (t.token < vocabulary.tokens.size()) text += token_text(vocabulary.tokens[t.token]);
    }
    return text;
}

}  // namespace

// Only the part before the first '_' or '-' counts: "EN-us" is cut at 2 and gives "en". Without a
// separator the cut is npos, which takes the whole code.
std::optional<SpeechLanguage> parse_language_code(std::string_view code) {
    const size_t cut = code.find_first_of("_-");
    std::string base(code.substr(0, cut));
    for (char& c : base) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (base == "en") return SpeechLanguage::English;
    if (base == "fr") return SpeechLanguage::French;
    return std::nullopt;
}

// The preferred language comes first and repeats are dropped: French preferred with candidates
// {English, French} gives {French, English}. Code below relies on index 0 being the preferred one
// when it is set.
std::vector<SpeechLanguage> language_decision_order(const LanguageOptions& options) {
    std::vector<SpeechLanguage> order;
    if (options.preferred) order.push_back(*options.preferred);
    for (const auto l : options.candidates) {
        if (std::find(order.begin(), order.end(), l) == order.end()) order.push_back(l);
    }
    return order;
}

// The blank stays allowed whatever the languages are. Without languages it is the only token
// allowed.
std::vector<uint8_t> latin_token_mask(std::span<const std::string> vocabulary, uint32_t blank_id,
                                      std::span<const SpeechLanguage> languages) {
    std::vector<uint8_t> mask(vocabulary.size(), 0);
    for (size_t i = 0; i < vocabulary.size(); ++i) {
        if (i == blank_id) {
            mask[i] = 1;
        } else if (!languages.empty()) {
            // Empty entries are allowed too; parse_vocabulary leaves them for ids that its text
            // never names.
            mask[i] = vocabulary[i].empty() || token_fits_script(ScriptClass::Latin, vocabulary[i]) ? 1 : 0;
        }
    }
    return mask;
}

// Entries without tokens are passed over, so the 0.0 score of a beam that found nothing cannot
// win. The comparison is strict, so on equal adjusted scores the earlier entry stays.
std::optional<size_t> choose_beam_language(std::span<const LanguageEntry> entries,
                                           std::optional<SpeechLanguage> preferred) {
    std::optional<size_t> best;
    double best_score = 0.0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].token_count == 0) continue;
        const double adjusted =
            entries[i].score + (preferred && *preferred == entries[i].language ? kPreferredLanguageBonus : 0.0);
        if (!best || adjusted > best_score) {
            best = i;
            best_score = adjusted;
        }
    }
    return best;
}

std::expected<Transcription, std::string> transcribe_identifying_language(const SpeechModel& model,
                                                                          std::span<const float> samples,
                                                                          const LanguageOptions& options) {
    const Vocabulary& vocab = model.vocabulary();
    if (!options.preferred && options.candidates.empty()) {
        auto tokens = greedy_decode(model, samples);
        if (!tokens) return std::unexpected(tokens.error());
        return Transcription{tokens_to_words(vocab, *tokens), std::nullopt};
    }
    const auto order = language_decision_order(options);
    const auto hints = lowercase_hint_words(options.hint_words);
    std::vector<Lexicon> lexicons;
    lexicons.reserve(order.size());
    // Filled in the order of `order`, since lexicons[i] is later used for order[i].
    for (const auto l : order) lexicons.push_back(make_lexicon(l, hints));
    const auto& lower = model.lowercase_vocabulary();
    const auto mask = latin_token_mask(vocab.tokens, vocab.blank_id, order);
    std::vector<float> bias(mask.size());
    // Added to a score, 0 changes nothing and minus infinity puts a barred token below every
    // finite score.
    for (size_t i = 0; i < mask.size(); ++i) bias[i] = mask[i] ? 0.0f : -std::numeric_limits<float>::infinity();

    std::vector<TokenHit> chosen;
    std::optional<SpeechLanguage> language;
    {
        // The pass holds the model's lock until this block ends, covering both the greedy and the
        // beam decoding. The words are built after it, with the lock released.
        auto pass = DecodingPass::begin(model);
        if (!pass) return std::unexpected(pass.error());
        EncodedChunk single;
        auto greedy = run_greedy_pass(model, pass->sessions(), samples, bias, &single);
        if (!greedy) return std::unexpected(greedy.error());
        const std::string text = tokens_text(vocab, greedy->tokens);
        // At 16000 samples per second, 48000 samples are 3.0 seconds. The chunk count matters as
        // well because the beam search below works on the one chunk kept in `single`.
        const bool short_single =
            greedy->chunk_count == 1 && static_cast<double>(samples.size()) / 16000.0 < kBeamLongestSeconds;
        // A short clip skips the beam only if a language is preferred, the mask never had to step
        // in, and lexicons[0], which is then the preferred one, covers the text.
        const bool decide_by_text = !short_single || (options.preferred && greedy->restricted_steps == 0 &&
                                                      covered_by_first_lexicon(lexicons, text));
        if (decide_by_text) {
            language = first_covering_language(order, lexicons, text);
            chosen = std::move(greedy->tokens);
        } else {
            OnnxJoint joint(pass->sessions().decoder_joint);
            std::vector<LanguageEntry> entries;
            std::vector<std::vector<TokenHit>> beam_tokens;
            for (size_t i = 0; i < order.size(); ++i) {
                // Each language searches the same encoded chunk with its own lexicon, so the
                // encoder output of the greedy pass is reused.
                auto r = beam_decode_chunk(vocab.blank_id, joint, single, lexicons[i], lower, mask);
                if (!r) return std::unexpected(r.error());
                LanguageEntry entry{0, 0.0, order[i]};
                std::vector<TokenHit> tokens;
                if (*r) {
                    entry = {(*r)->tokens.size(), (*r)->score, order[i]};
                    tokens = std::move((*r)->tokens);
                }
                // Stored even when the beam found nothing, to keep the indices in step with
                // `order`.
                entries.push_back(entry);
                beam_tokens.push_back(std::move(tokens));
            }
            const auto best = choose_beam_language(entries, options.preferred);
            if (best) {
                chosen = std::move(beam_tokens[*best]);
                language = order[*best];
            } else {
                // No beam produced tokens, so the greedy result is kept and its language judged by
                // words; that may still be nullopt.
                language = first_covering_language(order, lexicons, text);
                chosen = std::move(greedy->tokens);
            }
        }
    }
    return Transcription{tokens_to_words(vocab, chosen), language};
}

}  // namespace kit::asr
