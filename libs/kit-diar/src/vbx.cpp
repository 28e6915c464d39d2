/*
 * Refines an initial speaker clustering with variational Bayes and then settles on the speaker
 * centroids. vbx_resegment alternates between estimating speaker models from soft frame
 * assignments and reassigning frames from those models, until its objective stops moving or the
 * iteration limit is reached. choose_speakers takes that result, if there is one, and returns
 * responsibility-weighted centroids, k-means centroids when an expected speaker count is not met,
 * or plain means of the initial clusters. Row t of the responsibilities is matched with row t of
 * the training vectors, so both must be in the same order.
 */
#include "kit-diar/vbx.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "kit-diar/kmeans.hpp"

namespace kit::diar {
namespace {

constexpr double kLn2Pi = 1.8378770664093453;

// The larger of a value and a floor, where a NaN value yields the floor.
double at_least(double value, double floor) { return value > floor ? value : floor; }

// Softmax of one row in place, guarded against rows that do not normalise:
// the maximum skips NaN entries; when the sum of exponentials is not a
// positive finite number the row becomes uniform. Returns the row's log
// normaliser.
double guarded_softmax(double* row, std::size_t count) {
    double m = std::numeric_limits<double>::lowest();
    for (std::size_t s = 0; s < count; ++s) {
        if (row[s] > m) m = row[s];
    }
    double z = 0.0;
    for (std::size_t s = 0; s < count; ++s) {
        // Subtracting the maximum makes the largest exponent 0, so large log values cannot
        // overflow. The row {1000, 1001} becomes {0.368, 1}, z is 1.368, and the returned
        // normaliser is 1001 + 0.313.
        row[s] = std::exp(row[s] - m);
        z += row[s];
    }
    // A single NaN or positive infinity in the row makes z NaN, and a row of negative infinities
    // makes it 0. Both end in the uniform row below.
    if (z > 0.0 && std::isfinite(z)) {
        const double inv = 1.0 / z;
        for (std::size_t s = 0; s < count; ++s) row[s] *= inv;
        return m + std::log(z);
    }
    const double uniform = 1.0 / static_cast<double>(count);
    for (std::size_t s = 0; s < count; ++s) row[s] = uniform;
    return m;
}

std::size_t distinct_count(std::span<const std::size_t> labels) {
    return std::set<std::size_t>(labels.begin(), labels.end()).size();
}

// Index of the first largest value (a later value replaces only when
// strictly larger), or none for an empty row.
std::optional<std::size_t> hard_speaker(const double* row, std::size_t count) {
    if (count == 0) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t s = 1; s < count; ++s) {
        if (row[s] > row[best]) best = s;
    }
    return best;
}

// The comparison is strict and the same as in the centroid loop of choose_speakers; the two have
// to agree on who counts as a speaker.
std::size_t counted_priors(std::span<const double> priors) {
    return static_cast<std::size_t>(
        std::count_if(priors.begin(), priors.end(), [](double p) { return p > kSpeakerPriorThreshold; }));
}

}  // namespace

// A psi of the wrong length is dropped as a whole rather than cut or padded, and unit variances
// take its place.
std::vector<double> vbx_phi(std::span<const double> psi, std::size_t dim) {
    if (psi.size() == dim) return {psi.begin(), psi.end()};
    return std::vector<double>(dim, 1.0);
}

VbxResult vbx_resegment(std::span<const std::vector<double>> features, std::span<const double> phi_in,
                        std::span<const std::size_t> initial_labels, const VbxParameters& parameters) {
    VbxResult result;
    const std::size_t t_count = features.size();
    // Labels are expected to run from 0 without gaps. With {0, 0, 2} there are two speakers, and
    // label 2 is out of range, so that frame starts out uniform.
    const std::size_t s_count = std::max<std::size_t>(distinct_count(initial_labels), 1);
    // The first vector sets the dimension for all: longer ones are cut to it, and shorter ones
    // count as zero in the missing components.
    const std::size_t dim = t_count == 0 ? 0 : features.front().size();
    result.speakers = s_count;
    const double uniform = 1.0 / static_cast<double>(s_count);
    result.priors.assign(s_count, uniform);
    // With nothing to learn from, the answer is uniform and has no objective values.
    if (t_count == 0 || dim == 0) {
        result.responsibilities.assign(t_count * s_count, uniform);
        return result;
    }

    // Preparation: floored variances, scaled features, per-feature constant.
    std::vector<double> phi(dim);
    std::vector<double> scale(dim);
    for (std::size_t d = 0; d < dim; ++d) {
        // The floor also catches NaN, so the square root stays real. Dimensions beyond the end of
        // phi_in get a variance of 1.
        phi[d] = at_least(d < phi_in.size() ? phi_in[d] : 1.0, 1e-12);
        scale[d] = std::sqrt(phi[d]);
    }
    std::vector<double> rho(t_count * dim, 0.0);
    std::vector<double> g(t_count);
    for (std::size_t t = 0; t < t_count; ++t) {
        const std::vector<double>& x = features[t];
        const std::size_t len = std::min(x.size(), dim);
        double sum_sq = 0.0;
        for (std::size_t d = 0; d < len; ++d) {
            rho[t * dim + d] = x[d] * scale[d];
            sum_sq += x[d] * x[d];
        }
        // The part of the log-likelihood that does not depend on the speaker. For x = (1, 1) it is
        // -0.5 * (2 + 2 * 1.8379) = -2.838.
        g[t] = -0.5 * (sum_sq + static_cast<double>(dim) * kLn2Pi);
    }

    // A reference into the result: each iteration rewrites the responsibilities in place, so the
    // last pass is what the caller gets. The same holds for pi.
    std::vector<double>& gamma = result.responsibilities;
    gamma.assign(t_count * s_count, 0.0);
    for (std::size_t t = 0; t < t_count; ++t) {
        double* row = gamma.data() + t * s_count;
        if (t < initial_labels.size() && initial_labels[t] < s_count) {
            // The smoothing value acts as a logit against zeros. With a value of 2 and two
            // speakers, the softmax gives 0.88 to the initial speaker and 0.12 to the other.
            row[initial_labels[t]] = parameters.initial_smoothing;
        }
        guarded_softmax(row, s_count);
        double sum = 0.0;
        for (std::size_t s = 0; s < s_count; ++s) sum += row[s];
        if (sum > 0.0 && std::isfinite(sum)) {
            const double inv = 1.0 / sum;
            for (std::size_t s = 0; s < s_count; ++s) row[s] *= inv;
        } else {
            for (std::size_t s = 0; s < s_count; ++s) row[s] = uniform;
        }
    }
    std::vector<double>& pi = result.priors;

    std::vector<double> n_s(s_count);
    std::vector<double> inv_l(s_count * dim);
    std::vector<double> alpha(s_count * dim);
    std::vector<double> q(s_count);
    std::vector<double> log_prior(s_count);
    std::vector<double> lpx(t_count);
    const double fa = parameters.fa;
    const double fa_fb = parameters.fa_over_fb;

    double previous_elbo = 0.0;
    // The exit test sits at the bottom, so one pass runs even if max_iterations is 0.
    for (std::size_t k = 1;; ++k) {
        // Speaker models from the current responsibilities.
        std::fill(n_s.begin(), n_s.end(), 0.0);
        for (std::size_t t = 0; t < t_count; ++t) {
            for (std::size_t s = 0; s < s_count; ++s) n_s[s] += gamma[t * s_count + s];
        }
        std::fill(alpha.begin(), alpha.end(), 0.0);
        for (std::size_t t = 0; t < t_count; ++t) {
            const double* rho_t = rho.data() + t * dim;
            for (std::size_t s = 0; s < s_count; ++s) {
                const double weight = gamma[t * s_count + s];
                // Besides saving work, the skip keeps an infinite feature out of speakers with no
                // share in the frame, since 0 times infinity would be NaN.
                if (weight == 0.0) continue;
                double* acc = alpha.data() + s * dim;
                for (std::size_t d = 0; d < dim; ++d) acc[d] += weight * rho_t[d];
            }
        }
        for (std::size_t s = 0; s < s_count; ++s) {
            double q_sum = 0.0;
            for (std::size_t d = 0; d < dim; ++d) {
                const std::size_t i = s * dim + d;
                // Turns the weighted sums into a posterior variance and mean. With fa_fb = 0.5,
                // n_s = 4 and phi = 2, inv_l is 1 / (1 + 4) = 0.2; a sum of 10 then gives alpha =
                // 0.5 * 0.2 * 10 = 1, and the term added to q_sum is (0.2 + 1) * 2 = 2.4. A
                // speaker without frames falls back to variance 1 and mean 0.
                inv_l[i] = 1.0 / at_least(1.0 + fa_fb * n_s[s] * phi[d], 1e-12);
                alpha[i] = fa_fb * inv_l[i] * alpha[i];
                q_sum += (inv_l[i] + alpha[i] * alpha[i]) * phi[d];
            }
            q[s] = q_sum;
            // Reads the priors of the previous pass, or the uniform ones at first, so it must run
            // before pi is cleared below. The floor bounds the logarithm for a speaker whose prior
            // has vanished.
            log_prior[s] = std::log(at_least(pi[s], parameters.prior_floor));
        }

        // New responsibilities: log-likelihood plus log prior, normalised. Four
        // speakers at a time, each dot product still summed in component order.
        for (std::size_t t = 0; t < t_count; ++t) {
            const double* rho_t = rho.data() + t * dim;
            // Overwriting the old responsibilities is possible because the speaker models are
            // complete by now and no longer read them.
            double* row = gamma.data() + t * s_count;
            std::size_t s = 0;
            for (; s + 4 <= s_count; s += 4) {
                const double* a0 = alpha.data() + s * dim;
                const double* a1 = a0 + dim;
                const double* a2 = a1 + dim;
                const double* a3 = a2 + dim;
                double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
                for (std::size_t d = 0; d < dim; ++d) {
                    const double r = rho_t[d];
                    d0 += r * a0[d];
                    d1 += r * a1[d];
                    d2 += r * a2[d];
                    d3 += r * a3[d];
                }
                // g[t] is equal for all speakers and cancels out in the softmax, but it does count
                // in the normaliser and so in the objective.
                row[s] = fa * (d0 - 0.5 * q[s] + g[t]) + log_prior[s];
                row[s + 1] = fa * (d1 - 0.5 * q[s + 1] + g[t]) + log_prior[s + 1];
                row[s + 2] = fa * (d2 - 0.5 * q[s + 2] + g[t]) + log_prior[s + 2];
                row[s + 3] = fa * (d3 - 0.5 * q[s + 3] + g[t]) + log_prior[s + 3];
            }
            // Takes the speakers left over from the groups of four, such as the last two of six.
            // The formula must stay identical to the one above, or a speaker's score would depend
            // on its index.
            for (; s < s_count; ++s) {
                const double* a = alpha.data() + s * dim;
                double dot = 0.0;
                for (std::size_t d = 0; d < dim; ++d) dot += rho_t[d] * a[d];
                row[s] = fa * (dot - 0.5 * q[s] + g[t]) + log_prior[s];
            }
            lpx[t] = guarded_softmax(row, s_count);
        }

        // New priors.
        std::fill(pi.begin(), pi.end(), 0.0);
        double total = 0.0;
        for (std::size_t t = 0; t < t_count; ++t) {
            for (std::size_t s = 0; s < s_count; ++s) {
                pi[s] += gamma[t * s_count + s];
                total += gamma[t * s_count + s];
            }
        }
        // Each row sums to about 1, so total is close to the number of frames and every prior
        // becomes a speaker's average share.
        if (total > 0.0 && std::isfinite(total)) {
            const double inv = 1.0 / total;
            for (double& p : pi) p *= inv;
        } else {
            std::fill(pi.begin(), pi.end(), uniform);
        }

        double sum_lpx = 0.0;
        for (const double v : lpx) sum_lpx += v;
        double sum_log_inv_l = 0.0;
        double sum_inv_l = 0.0;
        double sum_alpha_sq = 0.0;
        for (std::size_t i = 0; i < s_count * dim; ++i) {
            sum_log_inv_l += std::log(inv_l[i]);
            sum_inv_l += inv_l[i];
            sum_alpha_sq += alpha[i] * alpha[i];
        }
        // Frame evidence plus a term for how far the speaker models have moved from their prior.
        // An unused speaker has inv_l = 1 and alpha = 0 and adds 0 - 1 - 0 + 1 = 0 per component.
        const double elbo = sum_lpx + parameters.half_fb * (sum_log_inv_l - sum_inv_l - sum_alpha_sq +
                                                            static_cast<double>(s_count) * static_cast<double>(dim));
        result.elbo.push_back(elbo);
        result.iterations = k;
        // The first pass has no earlier value to compare with. A NaN objective never satisfies the
        // convergence test, so the iteration limit is what ends the loop then.
        if ((k > 1 && std::abs(elbo - previous_elbo) < parameters.convergence) || k >= parameters.max_iterations) {
            break;
        }
        previous_elbo = elbo;
    }
    return result;
}

SpeakerChoice choose_speakers(std::span<const std::vector<double>> train, std::span<const std::size_t> initial_labels,
                              const std::optional<VbxResult>& vbx, std::optional<std::size_t> expected_speakers) {
    SpeakerChoice choice;
    const std::size_t n = train.size();

    // The expected count works as an upper bound on the VBx result. It is cut to the number of
    // vectors and raised to at least 1.
    if (expected_speakers) {
        std::size_t k = std::min(*expected_speakers, n);
        if (k == 0) k = 1;
        bool forced = true;
        std::size_t c = 0;
        if (vbx && !vbx->responsibilities.empty()) {
            // Counts the speakers that win at least one frame, which can be fewer than those with
            // a noticeable prior.
            std::set<std::size_t> hard;
            const std::size_t rows = vbx->speakers == 0 ? 0 : vbx->responsibilities.size() / vbx->speakers;
            for (std::size_t t = 0; t < rows; ++t) {
                if (auto s = hard_speaker(vbx->responsibilities.data() + t * vbx->speakers, vbx->speakers))
                    hard.insert(*s);
            }
            c = hard.size();
            if (c == 0) c = counted_priors(vbx->priors);
        } else if (vbx && !vbx->priors.empty()) {
            c = counted_priors(vbx->priors);
        } else {
            c = 0;
            k = 1;
        }
        // Both counts must lie between 1 and k for VBx to stand. If 2 speakers are expected, 2 win
        // frames but 3 have large priors, c becomes 3 and k-means is forced with k = 2. If 4 are
        // expected and both counts are 3, the VBx result with 3 speakers is kept.
        if (c >= 1 && c <= k) {
            c = vbx ? counted_priors(vbx->priors) : 0;
            if (c >= 1 && c <= k) forced = false;
        }
        if (forced) {
            if (c == 0) k = 1;
            choice.mode = SpeakerMode::kmeans;
            choice.centroids = k < n ? best_kmeans(train, k) : kmeans_cluster(train, k, 0).centroids;
            // Without centroids from k-means, control falls through to the paths below, which set
            // the mode back to vbx.
            if (!choice.centroids.empty()) return choice;
        }
    }

    choice.mode = SpeakerMode::vbx;
    choice.centroids.clear();
    const std::size_t dim = n == 0 ? 0 : train.front().size();
    if (vbx && !vbx->responsibilities.empty() && counted_priors(vbx->priors) > 0) {
        const std::size_t speakers = vbx->speakers;
        const std::size_t rows = std::min(n, vbx->responsibilities.size() / speakers);
        for (std::size_t s = 0; s < vbx->priors.size() && s < speakers; ++s) {
            // A skipped speaker leaves no gap: if speaker 1 of 3 is dropped, the centroid of
            // speaker 2 ends up at index 1.
            if (!(vbx->priors[s] > kSpeakerPriorThreshold)) continue;
            double weight = 0.0;
            std::vector<double> sum(dim, 0.0);
            for (std::size_t t = 0; t < rows; ++t) {
                // Responsibilities serve as weights in a mean: values 1 and 3 with weights 0.9 and
                // 0.1 average to 1.2. The negated comparison also skips NaN weights.
                const double w = vbx->gamma(t, s);
                if (!(w > 0.0)) continue;
                weight += w;
                const std::size_t len = std::min(dim, train[t].size());
                for (std::size_t d = 0; d < len; ++d) sum[d] += w * train[t][d];
            }
            if (weight > 0.0) {
                for (double& v : sum) v /= weight;
            } else {
                // A zero centroid is still added, so that the number of centroids matches the
                // speakers above the threshold.
                std::fill(sum.begin(), sum.end(), 0.0);
            }
            choice.centroids.push_back(std::move(sum));
        }
        return choice;
    }

    // Fallback: the mean of every initial cluster, in label order.
    const std::set<std::size_t> labels(initial_labels.begin(), initial_labels.end());
    for (const std::size_t label : labels) {
        std::vector<double> sum(dim, 0.0);
        std::size_t members = 0;
        for (std::size_t t = 0; t < n && t < initial_labels.size(); ++t) {
            if (initial_labels[t] != label) continue;
            ++members;
            const std::size_t len = std::min(dim, train[t].size());
            for (std::size_t d = 0; d < len; ++d) sum[d] += train[t][d];
        }
        const auto count = static_cast<double>(members);
        for (double& v : sum) v /= count;
        choice.centroids.push_back(std::move(sum));
    }
    return choice;
}

}  // namespace kit::diar
