// The naming core: the call app's active-speaker display aligned with the
// recording, display names and splits, and names from captions.

#include "vobi-core/transcript/transcript_turns.hpp"
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "vobi-core/naming/naming.hpp"
#include "vobi-core/records/small_utils.hpp"

#include "kit-diar/hungarian.hpp"

namespace vobi {

namespace {

// The lag search works in bins of 0.1 s: 30 bins allow 3 s either way, and both tracks must share
// at least 101 bins, about 10 s.
constexpr double bin_seconds = 0.1;
constexpr int max_lag_bins = 30;
constexpr std::size_t min_window_bins = 101;
constexpr double onset_seconds = 1.0;

using Activity = std::vector<double>;

// Nearest whole bin, halves away from zero, clamped into [lo, hi].
std::size_t bin_index(double seconds, std::size_t hi) {
    const double b = std::round(seconds / bin_seconds);
    if (!(b > 0.0)) return 0;  // NaN and negatives
    // Clamping comes before the cast, because converting a double that does not fit the integer
    // type is undefined.
    if (b >= static_cast<double>(hi)) return hi;
    return static_cast<std::size_t>(b);
}

// Sets the bins from start up to, but not including, end: 0.26 s to 0.52 s round to 3 and 5, so
// bins 3 and 4 are set. A reversed span sets nothing, and overlapping spans still leave 1.0.
void mark(Activity& a, double start, double end) {
    const std::size_t lo = bin_index(start, a.size());
    const std::size_t hi = bin_index(end, a.size());
    for (std::size_t k = lo; k < hi; ++k) a[k] = 1.0;
}

// Pearson correlation of b[j] with a[j + lag] over the window where both
// exist; 0 when either side is constant.
double correlation(const Activity& a, const Activity& b, int lag) {
    const std::size_t n = a.size();
    const std::size_t shift = static_cast<std::size_t>(std::abs(lag));
    const std::size_t w = n - shift;
    // A positive lag drops the head of a and the tail of b: with lag 5, b[0] meets a[5], so a runs
    // 0.5 s behind b. Both tracks must have the same length, and the shift must be smaller than
    // it, which `window_ok` ensures.
    const std::size_t a0 = lag > 0 ? shift : 0;
    const std::size_t b0 = lag > 0 ? 0 : shift;
    double ma = 0.0;
    double mb = 0.0;
    for (std::size_t k = 0; k < w; ++k) {
        ma += a[a0 + k];
        mb += b[b0 + k];
    }
    ma /= static_cast<double>(w);
    mb /= static_cast<double>(w);
    double cov = 0.0;
    double sa = 0.0;
    double sb = 0.0;
    for (std::size_t k = 0; k < w; ++k) {
        const double da = a[a0 + k] - ma;
        const double db = b[b0 + k] - mb;
        cov += da * db;
        sa += da * da;
        sb += db * db;
    }
    // A constant track has no variance, and dividing by it would give NaN.
    if (sa == 0.0 || sb == 0.0) return 0.0;
    return cov / std::sqrt(sa * sb);
}

// The first test keeps the unsigned subtraction from wrapping. With 101 bins only lag 0 passes;
// from 131 bins on, the whole range does.
bool window_ok(std::size_t n, int lag) {
    const auto shift = static_cast<std::size_t>(std::abs(lag));
    return shift < n && n - shift >= min_window_bins;
}

// Tries the lags from negative to positive and keeps the highest score. The strict comparison lets
// the most negative of equal lags win, so a score of 0 throughout yields -3 s; read the lag only
// together with its score, which is never below 0.
template <class Score>
ContextLag best_lag(std::size_t n, Score&& score) {
    int best = 0;
    double value = -1.0;
    for (int lag = -max_lag_bins; lag <= max_lag_bins; ++lag) {
        if (!window_ok(n, lag)) continue;
        const double c = score(lag);
        if (c > value) {
            value = c;
            best = lag;
        }
    }
    return {static_cast<double>(best) * bin_seconds, std::max(value, 0.0)};
}

// Labels of everyone but the user, in byte order, which the binary search in
// `match_active_speakers` relies on.
std::vector<std::string> distinct_turn_labels_bytes(const std::vector<Turn>& turns) {
    std::set<std::string> labels;
    for (const Turn& t : turns) {
        if (t.speaker != me_label) labels.insert(t.speaker);
    }
    return {labels.begin(), labels.end()};
}

// The one name the display shows at a moment, if any.
std::optional<std::string_view> shown_at(const std::vector<Speaking>& spans, double m) {
    // Two different names at the same moment give none, while overlapping spans of one name still
    // give that name. The view points into `spans`, which must outlive it.
    std::optional<std::string_view> name;
    for (const Speaking& s : spans) {
        if (!(s.start <= m && m < s.end)) continue;
        if (name && *name != s.name) return std::nullopt;
        name = s.name;
    }
    return name;
}

std::set<std::string> word_set(std::string_view text) {
    auto words = name_words(text);
    return {std::make_move_iterator(words.begin()), std::make_move_iterator(words.end())};
}

}  // namespace

// --- Alignment ---------------------------------------------------------------

std::vector<Speaking> others_speaking_spans(const CallContext& context) {
    std::set<std::string_view> mine;
    for (const CallParticipant& p : context.participants) {
        if (p.is_me) mine.insert(p.name);
    }
    std::vector<Speaking> out;
    for (const Speaking& s : context.speaking) {
        // The user's spans are recognised by exact name. The negated comparison also drops spans
        // with a NaN time.
        if (mine.contains(s.name) || !(s.end > s.start)) continue;
        out.push_back(s);
    }
    return out;
}

// Estimates how far the display runs behind the recording, in two tries. The first compares one
// track of anyone speaking on each side; if it scores below the gate, the second compares the
// starts of speech name by name with each voice, and the better score wins.
ContextLag estimate_context_lag(const std::vector<Speaking>& spans,
                                const std::vector<kit::diar::SpeakerSegment>& segments, double duration) {
    double q = std::trunc(duration / bin_seconds);
    if (!std::isfinite(q)) q = 0.0;  // a NaN (or unusable infinite) length counts as nothing
    // Ten seconds just pass, as 10 / 0.1 + 1 is 101 bins. Shorter, zero and negative lengths end
    // here, before the cast to an unsigned type.
    if (q + 1.0 < static_cast<double>(min_window_bins)) return {};
    const auto n = static_cast<std::size_t>(q) + 1;

    ContextLag global{};
    if (!spans.empty() && !segments.empty()) {
        Activity a(n, 0.0);
        Activity b(n, 0.0);
        for (const Speaking& s : spans) mark(a, s.start, s.end);
        for (const kit::diar::SpeakerSegment& s : segments) mark(b, s.start, s.end);
        global = best_lag(n, [&](int lag) { return correlation(a, b, lag); });
    }
    if (segments.empty() || global.score >= display_score_gate) return global;

    // When someone is nearly always talking, the joint tracks hardly change and say little about
    // the lag. Marking only the first second of each span keeps the moments at which speakers
    // start, and one track per name keeps them apart.
    std::map<std::string, Activity> names;
    for (const Speaking& s : spans) {
        auto [it, fresh] = names.try_emplace(s.name, Activity{});
        if (fresh) it->second.assign(n, 0.0);
        mark(it->second, s.start, std::min(s.start + onset_seconds, s.end));
    }
    std::map<std::string, Activity> labels;
    for (const kit::diar::SpeakerSegment& s : segments) {
        auto [it, fresh] = labels.try_emplace(s.label, Activity{});
        if (fresh) it->second.assign(n, 0.0);
        mark(it->second, s.start, std::min(s.start + onset_seconds, s.end));
    }
    std::vector<std::pair<double, const Activity*>> weighted;
    double total = 0.0;
    for (const auto& [name, v] : names) {
        double w = 0.0;
        for (const double x : v) w += x;
        total += w;
        // The pointers lead into the map's nodes, so `names` must not lose entries while
        // `weighted` is in use.
        weighted.emplace_back(w, &v);
    }
    ContextLag onset{};
    if (total > 0.0) {
        // Each name takes its best-fitting label at this lag, weighted by its onset bins: weights
        // 30 and 10 with correlations 0.8 and 0.4 give (24 + 4) / 40 = 0.7. Two names may pick the
        // same label here; the one-to-one choice comes later.
        onset = best_lag(n, [&](int lag) {
            double sum = 0.0;
            for (const auto& [w, v] : weighted) {
                if (!(w > 0.0)) continue;
                // Starting below any correlation lets a name whose best fit is negative pull the
                // average down.
                double best = labels.empty() ? 0.0 : -std::numeric_limits<double>::infinity();
                for (const auto& [label, l] : labels) best = std::max(best, correlation(*v, l, lag));
                sum += w * best;
            }
            return sum / total;
        });
    }
    return onset.score > global.score ? onset : global;
}

// --- Active-speaker matching -------------------------------------------------

std::vector<Speaking> shift_speaking_spans(const std::vector<Speaking>& spans, double lag) {
    std::vector<Speaking> out;
    out.reserve(spans.size());
    // Subtracting moves the display onto the recording's clock: with a lag of 0.8 s, a span from
    // 12.0 to 15.0 becomes 11.2 to 14.2. Early spans can get negative times.
    for (const Speaking& s : spans) out.push_back({s.name, s.start - lag, s.end - lag});
    return out;
}

// Pairs rows with columns one to one so that the total score is highest, which taking the best
// pair first can miss: for {5, 4} and {4, 0} it picks 4 + 4 instead of 5 + 0. The column count
// comes from the first row.
std::vector<std::optional<std::size_t>> max_weight_assignment(const std::vector<std::vector<double>>& scores) {
    const std::size_t rows = scores.size();
    if (rows == 0) return {};
    const std::size_t cols = scores.front().size();
    const std::size_t n = std::max(rows, cols);
    // A score that is not finite (times from outside can be) counts as 0, so
    // the potentials stay finite and every search below ends.
    auto cost = [&](std::size_t i, std::size_t j) {
        // The solver works on a square, so rows and columns added as padding cost 0. The row test
        // must come first, since `scores[i - 1]` does not exist for a padding row. Scores are
        // negated because the solver minimises.
        if (i > rows || j > cols || j > scores[i - 1].size()) return 0.0;
        const double s = scores[i - 1][j - 1];
        return std::isfinite(s) ? -s : 0.0;
    };
    const std::vector<std::size_t> p =
        kit::diar::hungarian_rows_of_columns(n, cost, std::numeric_limits<double>::infinity());
    std::vector<std::optional<std::size_t>> out(rows);
    for (std::size_t j = 1; j <= n; ++j) {
        const std::size_t r = p[j];
        // Solver indices start at 1. A row paired with padding stays empty, but one paired with a
        // real column is filled even at score 0, so callers must check the score themselves.
        if (r >= 1 && r <= rows && j <= cols) out[r - 1] = j - 1;
    }
    return out;
}

NamesByLabel match_active_speakers(const std::vector<Turn>& turns, const std::vector<Speaking>& spans) {
    const std::vector<std::string> labels = distinct_turn_labels_bytes(turns);
    std::set<std::string> name_set;
    for (const Speaking& s : spans) name_set.insert(s.name);
    const std::vector<std::string> names(name_set.begin(), name_set.end());
    if (labels.empty() || names.empty()) return {};
    // Valid only for a sorted list that contains the key; both lists come from sets holding every
    // key looked up here.
    auto index_of = [](const std::vector<std::string>& list, const std::string& key) {
        return static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), key) - list.begin());
    };
    std::vector<double> talk(labels.size(), 0.0);
    std::vector<std::vector<double>> overlap(labels.size(), std::vector<double>(names.size(), 0.0));
    for (const Turn& t : turns) {
        if (t.speaker == me_label) continue;
        const std::size_t row = index_of(labels, t.speaker);
        talk[row] += t.end - t.start;
        for (const Speaking& s : spans) {
            const double o = std::min(t.end, s.end) - std::max(t.start, s.start);
            if (o > 0.0) overlap[row][index_of(names, s.name)] += o;
        }
    }
    // The assignment gives each name to at most one label; the thresholds below then discard pairs
    // with too little support.
    const auto assignment = max_weight_assignment(overlap);
    NamesByLabel out;
    for (std::size_t row = 0; row < labels.size(); ++row) {
        if (!assignment[row]) continue;
        const std::size_t c = *assignment[row];
        const double ov = overlap[row][c];
        double other = 0.0;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (k != c) other = std::max(other, overlap[row][k]);
        }
        // The overlap must reach 3 s, 40% of the label's talking time and 1.5 times its overlap
        // with the next name. A label talking 20 s with overlaps of 9 s and 5 s passes (9 against
        // 8 and 7.5); with 9 s and 7 s it stays unnamed, as 10.5 s would be needed.
        if (ov >= 3.0 && ov >= 0.4 * talk[row] && ov >= 1.5 * other) out.emplace(labels[row], names[c]);
    }
    return out;
}

// --- Split by the display ----------------------------------------------------

std::optional<std::vector<std::string>> split_speakers_by_display(const std::vector<TimedLabel>& words,
                                                                  const NamesByLabel& match,
                                                                  const std::vector<Speaking>& spans) {
    // Only voices without a matched name can be split, since those may hold several people. The
    // result has one label per input word, in the same order, and the caller relies on that.
    std::set<std::string> candidates;
    for (const TimedLabel& w : words) {
        if (w.label != me_label && !match.contains(w.label)) candidates.insert(w.label);
    }
    std::set<std::string> split;
    for (const std::string& label : candidates) {
        double total = 0.0;
        std::map<std::string, double> seconds;
        for (const TimedLabel& w : words) {
            if (w.label != label) continue;
            const double d = w.end - w.start;
            total += d;
            // The word's midpoint decides the name. Words with no single name shown still count in
            // `total`, which makes a split harder to reach.
            if (const auto name = shown_at(spans, (w.start + w.end) * 0.5)) seconds[std::string(*name)] += d;
        }
        std::size_t count = 0;
        double sum = 0.0;
        for (const auto& [name, s] : seconds) {
            if (s >= 3.0) {
                ++count;
                sum += s;
            }
        }
        // With 20 s of words, names at 8 s, 7 s and 2 s split the label: two reach 3 s, and their
        // 15 s exceed the required 14 s.
        if (count >= 2 && sum >= 0.7 * total) split.insert(label);
    }
    if (split.empty()) return std::nullopt;

    std::map<std::string, std::string> taken;
    // Turns the match around, so words shown under an already matched name join that voice instead
    // of opening a second one.
    for (const auto& [label, name] : match) taken.try_emplace(name, label);
    std::int64_t next = 1;
    bool any = false;
    for (const TimedLabel& w : words) {
        // New labels start after the highest number in use: numbers 1 and 4 make 5 the next. The
        // largest integer is skipped because adding 1 would overflow.
        if (const auto k = parse_number_in_text(w.label)) {
            if (*k == std::numeric_limits<std::int64_t>::max()) continue;  // no number after it
            if (!any || *k + 1 > next) next = *k + 1;
            any = true;
        }
    }
    std::vector<std::string> result;
    result.reserve(words.size());
    for (const TimedLabel& w : words) result.push_back(w.label);
    std::map<std::string, std::string> created;
    std::map<std::size_t, std::string> assigned;
    std::map<std::string, std::vector<std::size_t>> by_label;
    // First pass: words with one name shown move to that name's label. This includes names under
    // the 3 s bar, which counted only for the decision to split.
    for (std::size_t k = 0; k < words.size(); ++k) {
        const TimedLabel& w = words[k];
        if (!split.contains(w.label)) continue;
        const auto name = shown_at(spans, (w.start + w.end) * 0.5);
        if (!name) continue;
        const std::string key(*name);
        std::string target;
        if (const auto t = taken.find(key); t != taken.end()) {
            target = t->second;
        } else if (const auto c = created.find(key); c != created.end()) {
            target = c->second;
        } else {
            target = "Speaker " + std::to_string(next);
            created.emplace(key, target);
            ++next;
        }
        assigned.emplace(k, std::move(target));
        by_label[w.label].push_back(k);
    }
    // Second pass: a word without a shown name follows the nearest word placed in the first pass,
    // if that one had the same old label and lies within 1.5 s. With gaps of 1.0 s before and 0.4
    // s after, it follows the later word; with none near enough, it keeps its old label.
    for (std::size_t k = 0; k < words.size(); ++k) {
        const TimedLabel& w = words[k];
        if (!split.contains(w.label)) continue;
        if (const auto a = assigned.find(k); a != assigned.end()) {
            result[k] = a->second;
            continue;
        }
        std::optional<std::size_t> winner;
        double best = 0.0;
        for (const std::size_t j : by_label[w.label]) {
            const double d = std::min(std::abs(words[j].start - w.end), std::abs(words[j].end - w.start));
            if (!(d <= 1.5)) continue;
            if (!winner || d < best) {
                winner = j;
                best = d;
            }
        }
        if (winner) result[k] = assigned.at(*winner);
    }
    return result;
}

// --- Captions ----------------------------------------------------------------

NamesByLabel names_from_captions(const std::vector<Turn>& turns, const std::vector<TimedCaption>& captions,
                                 const NamesByLabel& given, const std::set<std::string>& leave_out) {
    // Captions vote for voices: each one goes to the nearby turn that shares most of its words,
    // and a label takes the name that clearly leads its votes. Names are lower-cased so that a
    // name already given is found whatever its case.
    std::set<std::string> taken;
    for (const auto& [label, name] : given) taken.insert(lowercase_chars(name));
    struct TurnWords {
        const Turn* turn;
        std::set<std::string> words;
    };
    std::vector<TurnWords> turn_words;
    for (const Turn& t : turns) {
        // Holds pointers into `turns`, which stays unchanged throughout. Word sets are built once
        // here because every caption is compared with them.
        if (t.speaker != me_label) turn_words.push_back({&t, word_set(t.text)});
    }
    std::vector<const TimedCaption*> order;
    for (const TimedCaption& c : captions) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->at < b->at; });

    std::set<std::pair<std::string, std::set<std::string>>> seen;
    std::map<std::string, std::map<std::string, std::size_t>> votes;
    for (const TimedCaption* c : order) {
        if (c->name.empty() || leave_out.contains(c->name)) continue;
        std::set<std::string> words = word_set(c->text);
        // Captions with fewer than three distinct words would fit too many turns to tell voices
        // apart.
        if (words.size() < 3) continue;
        // The same words under the same name vote once, at their earliest time, so a repeated
        // caption cannot outweigh others.
        if (!seen.emplace(c->name, words).second) continue;
        const TurnWords* best = nullptr;
        double best_cover = 0.0;
        double best_gap = 0.0;
        for (const TurnWords& tw : turn_words) {
            const Turn& t = *tw.turn;
            // The turn may lie up to 10 s from the caption: one at 50 s can still match a turn
            // that ended at 42 s, with a gap of 8 s. Caption times are used without the display's
            // lag.
            if (!(t.start <= c->at + 10.0 && t.end >= c->at - 10.0)) continue;
            std::size_t present = 0;
            for (const std::string& w : words) present += tw.words.contains(w) ? 1 : 0;
            const double cover = static_cast<double>(present) / static_cast<double>(words.size());
            if (!(cover >= 0.5)) continue;
            const double gap = std::max({t.start - c->at, 0.0, c->at - t.end});
            // The share of caption words found decides first, so 4 of 6 beats 3 of 6 even from
            // further away; the gap only settles equal shares.
            if (!best || cover > best_cover || (cover == best_cover && gap < best_gap)) {
                best = &tw;
                best_cover = cover;
                best_gap = gap;
            }
        }
        if (best) ++votes[best->turn->speaker][c->name];
    }
    NamesByLabel out;
    for (const auto& [label, counts] : votes) {
        if (given.contains(label)) continue;
        const std::string* winner = nullptr;
        std::size_t most = 0;
        std::size_t total = 0;
        for (const auto& [name, count] : counts) {
            total += count;
            if (count > most) {
                most = count;
                winner = &name;
            }
        }
        // The leader needs 60% of the label's votes: 4 of 6 is enough, 3 of 6 is not. Two names
        // level at the top can therefore never win.
        if (!winner || !(static_cast<double>(most) >= 0.6 * static_cast<double>(total))) continue;
        if (taken.contains(lowercase_chars(*winner))) continue;
        out.emplace(label, *winner);
    }
    return out;
}

// --- Naming core ---------------------------------------------------------------

NamingOutcome name_speakers(const CallContext& context, const std::vector<kit::diar::SpeakerSegment>& segments,
                            const std::vector<SpeakerWord>& words, double duration, std::vector<Turn> turns,
                            bool echo) {
    // Runs the display first and captions second, so captions name only the voices the display
    // left open. Lag and score are recorded even when the score is too low for the display to be
    // used.
    NamingOutcome out;
    const std::vector<Speaking> spans = others_speaking_spans(context);
    const ContextLag lag = estimate_context_lag(spans, segments, duration);
    out.lag = lag.lag;
    out.score = lag.score;
    out.labels = speaker_labels_of_turns(turns);
    out.turns = std::move(turns);

    if (lag.score >= display_score_gate) {
        const std::vector<Speaking> shifted = shift_speaking_spans(spans, lag.lag);
        out.names = match_active_speakers(out.turns, shifted);
        std::vector<TimedLabel> items;
        for (const SpeakerWord& w : words) {
            // `items` and the relabelling loop below skip the same words in the same order, which
            // keeps the index k in step.
            if (w.speaker != me_label) items.push_back({w.start, w.end, w.speaker});
        }
        if (auto relabelled = split_speakers_by_display(items, out.names, shifted)) {
            std::vector<SpeakerWord> fresh;
            std::vector<kit::asr::Word> reference;
            std::size_t k = 0;
            for (const SpeakerWord& w : words) {
                if (w.speaker == me_label) continue;
                fresh.push_back({w.text, w.start, w.end, (*relabelled)[k++]});
                // The other voices' words alone, as the reference for dropping the user's echoed
                // turns.
                reference.push_back({w.text, w.start, w.end});
            }
            for (const SpeakerWord& w : words) {
                if (w.speaker == me_label) fresh.push_back(w);
            }
            std::vector<Turn> rebuilt = words_to_turns(std::move(fresh));
            if (echo) rebuilt = drop_echo_me_turns(std::move(rebuilt), reference);
            std::vector<std::string> labels = speaker_labels_of_turns(rebuilt);
            // The split changed labels and turns, so the earlier match no longer fits and is made
            // again.
            out.names = match_active_speakers(rebuilt, shifted);
            // Must run before `out.labels` is replaced. The counts become doubles first because an
            // unsigned difference would wrap if the rebuilt turns had fewer labels.
            out.split = static_cast<double>(labels.size()) - static_cast<double>(out.labels.size());
            out.labels = std::move(labels);
            out.turns = std::move(rebuilt);
        }
    }

    std::set<std::string> mine;
    for (const CallParticipant& p : context.participants) {
        if (p.is_me) mine.insert(p.name);
    }
    // Captions are weighed against the final turns, so votes reach the labels made by a split.
    // Labels named by the display are left out of the result, so `emplace` below meets no existing
    // entry.
    const NamesByLabel captions = names_from_captions(out.turns, context.captions, out.names, mine);
    for (const auto& [label, name] : captions) {
        out.captioned.insert(label);
        out.names.emplace(label, name);
    }
    return out;
}

}  // namespace vobi
