/*
 * Checks the VBx speaker clustering and the choice of speaker centroids built on it. The first
 * half feeds seeded synthetic features and initial labels to `vbx_resegment`: one test compares
 * the outcome with an independent Eigen version of the same iteration, the others pin down edge
 * cases such as a single speaker, floored variances, non-finite input and a collapsed speaker. The
 * second half mostly passes hand-written responsibilities and priors to `choose_speakers`, so that
 * the switch between VBx, k-means and the initial clusters can be tested without running the
 * model.
 */
#include "kit-diar/vbx.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>

namespace kit::diar {
namespace {

using Vectors = std::vector<std::vector<double>>;

// The same model in matrix form with Eigen: a check of the equations, not of
// the order of operations (hence the tolerance).
struct Reference {
    Eigen::MatrixXd gamma;
    Eigen::VectorXd pi;
    std::size_t iterations = 0;
};

// `features` must not be empty, since the first row gives the dimension, and each label must be
// below `s_count`, because it is used as a column index.
Reference reference_vbx(const Vectors& features, const std::vector<double>& phi_in,
                        const std::vector<std::size_t>& labels, std::size_t s_count) {
    const auto t_count = static_cast<Eigen::Index>(features.size());
    const auto dim = static_cast<Eigen::Index>(features[0].size());
    const auto s = static_cast<Eigen::Index>(s_count);
    Eigen::MatrixXd x(t_count, dim);
    for (Eigen::Index t = 0; t < t_count; ++t) {
        for (Eigen::Index d = 0; d < dim; ++d)
            x(t, d) = features[static_cast<std::size_t>(t)][static_cast<std::size_t>(d)];
    }
    Eigen::VectorXd phi(dim);
    // The floor keeps a zero or negative variance from reaching the square root below, where a
    // negative one would give NaN.
    for (Eigen::Index d = 0; d < dim; ++d) phi(d) = std::max(phi_in[static_cast<std::size_t>(d)], 1e-12);
    // Column d of x is scaled by sqrt(phi(d)), so that the products with alpha further down need
    // no separate variance factor.
    const Eigen::MatrixXd rho = x * phi.cwiseSqrt().asDiagonal();
    // The part of the log-likelihood that depends on the frame but not on the speaker. Being equal
    // across a row, it cannot change gamma; it does enter `lpx` and so the bound that decides when
    // to stop.
    const Eigen::VectorXd g =
        -0.5 * (x.rowwise().squaredNorm().array() + static_cast<double>(dim) * 1.8378770664093453).matrix();

    // Turns each row into probabilities in place. Subtracting the row maximum first makes the
    // largest exponent 0, so exp cannot overflow for finite input. When `lpx` is given it receives
    // the log of the row's sum of exponentials; the maximum must be added back there because it
    // was taken out before.
    auto softmax_rows = [](Eigen::MatrixXd& m, Eigen::VectorXd* lpx) {
        for (Eigen::Index t = 0; t < m.rows(); ++t) {
            const double mx = m.row(t).maxCoeff();
            const Eigen::ArrayXd e = (m.row(t).array() - mx).exp();
            m.row(t) = (e / e.sum()).matrix();
            if (lpx != nullptr) (*lpx)(t) = mx + std::log(e.sum());
        }
    };
    // The labels become soft assignments: with four speakers a row (7, 0, 0, 0) turns into about
    // (0.997, 0.001, 0.001, 0.001), so a frame can still move away from its initial label.
    Eigen::MatrixXd gamma = Eigen::MatrixXd::Zero(t_count, s);
    for (Eigen::Index t = 0; t < t_count; ++t)
        gamma(t, static_cast<Eigen::Index>(labels[static_cast<std::size_t>(t)])) = 7.0;
    softmax_rows(gamma, nullptr);
    // Priors start equal, whatever the sizes of the initial clusters.
    Eigen::VectorXd pi = Eigen::VectorXd::Constant(s, 1.0 / static_cast<double>(s));

    Reference out;
    double previous = 0.0;
    // The loop has no condition of its own; the break below is its one way out, either on
    // convergence or at iteration 20.
    for (std::size_t k = 1;; ++k) {
        const Eigen::VectorXd n_s = gamma.colwise().sum().transpose();
        // One row per speaker, one column per dimension. A speaker with 40 frames and phi 1 gets 1
        // / (1 + 0.0875 * 40) = 0.222, while a speaker without frames gets exactly 1, so the
        // division is always by at least 1 here.
        const Eigen::MatrixXd inv_l = (1.0 + (0.0875 * n_s * phi.transpose()).array()).inverse().matrix();
        const Eigen::MatrixXd alpha = (0.0875 * inv_l.array() * (gamma.transpose() * rho).array()).matrix();
        // One penalty per speaker, summed over the dimensions; half of it is subtracted from that
        // speaker's whole column of scores.
        const Eigen::VectorXd q = ((inv_l.array() + alpha.array().square()).matrix() * phi);
        Eigen::MatrixXd logp = rho * alpha.transpose();
        logp.rowwise() -= 0.5 * q.transpose();
        logp.colwise() += g;
        logp *= 0.07;
        // The floor turns a prior of 0 into log(1e-8), about -18.4, instead of minus infinity, so
        // the scores stay finite.
        for (Eigen::Index j = 0; j < s; ++j) logp.col(j).array() += std::log(std::max(pi(j), 1e-8));
        Eigen::VectorXd lpx(t_count);
        softmax_rows(logp, &lpx);
        gamma = logp;
        // Priors follow from the new gamma, so this must come after the assignment above. Dividing
        // by the total makes them sum to 1.
        pi = gamma.colwise().sum().transpose() / gamma.sum();
        // `inv_l` and `alpha` still belong to the gamma this iteration started from. The added s *
        // dim cancels the sum of `inv_l` for speakers without frames: with all entries 1 and alpha
        // 0 the bracket is 0.
        const double elbo = lpx.sum() + 0.4 * (inv_l.array().log().sum() - inv_l.sum() - alpha.array().square().sum() +
                                               static_cast<double>(s * dim));
        out.iterations = k;
        // At k = 1 `previous` is just its initial 0, not a bound, so convergence can be tested
        // from the second iteration on.
        if ((k > 1 && std::abs(elbo - previous) < 1e-4) || k == 20) break;
        previous = elbo;
    }
    out.gamma = gamma;
    out.pi = pi;
    return out;
}

// Features around `groups` centres, labels that split or merge them.
Vectors grouped_features(std::size_t t_count, std::size_t dim, std::size_t groups, unsigned seed, double spread) {
    // The fixed seed makes runs repeatable, but the standard leaves the algorithm of
    // `normal_distribution` open, so another standard library may yield other features.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Vectors centres(groups, std::vector<double>(dim));
    for (auto& c : centres) {
        for (double& v : c) v = 3.0 * normal(rng);
    }
    Vectors out;
    for (std::size_t t = 0; t < t_count; ++t) {
        // Frames take turns among the centres, so the true group of frame t is t % groups; the
        // tests build their labels on this.
        std::vector<double> v = centres[t % groups];
        for (double& x : v) x += spread * normal(rng);
        out.push_back(v);
    }
    return out;
}

// The strongest check here: responsibilities, priors and the number of iterations must all match
// the reference. The variances differ by dimension, from 0.5 to 3.25, so mixing up dimensions
// would show.
TEST(Vbx, AgreesWithAMatrixFormOfTheModel) {
    const Vectors features = grouped_features(90, 12, 3, 5, 1.0);
    std::vector<double> phi(12);
    for (std::size_t d = 0; d < phi.size(); ++d) phi[d] = 0.5 + 0.25 * static_cast<double>(d);
    // Initial labels: the three true groups, plus a fourth label stealing a few
    // members of group 0.
    std::vector<std::size_t> labels(90);
    // Frames 0, 3, ..., 18 go to label 3: seven of the 30 members of group 0, which leaves 23
    // under label 0.
    for (std::size_t t = 0; t < labels.size(); ++t) labels[t] = (t % 3 == 0 && t < 20) ? 3 : t % 3;

    const VbxResult result = vbx_resegment(features, phi, labels);
    const Reference expected = reference_vbx(features, phi, labels, 4);
    // Asserted rather than expected, since the loops below index four speakers.
    ASSERT_EQ(result.speakers, 4u);
    EXPECT_EQ(result.iterations, expected.iterations);
    EXPECT_EQ(result.elbo.size(), result.iterations);
    for (std::size_t t = 0; t < 90; ++t) {
        for (std::size_t s = 0; s < 4; ++s) {
            EXPECT_NEAR(result.gamma(t, s), expected.gamma(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(s)),
                        1e-9);
        }
    }
    double sum = 0.0;
    for (std::size_t s = 0; s < 4; ++s) {
        EXPECT_NEAR(result.priors[s], expected.pi(static_cast<Eigen::Index>(s)), 1e-9);
        sum += result.priors[s];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

// With one column the softmax gives exactly 1 for each frame, so the second iteration starts from
// the same state as the first and reaches the same bound. The difference is 0 and the run stops at
// 2, the earliest point where two bounds exist. Hence the exact comparisons.
TEST(Vbx, OneSpeakerStopsAfterTwoIterations) {
    const Vectors features = grouped_features(5, 4, 1, 2, 1.0);
    const VbxResult result = vbx_resegment(features, std::vector<double>(4, 1.0), std::vector<std::size_t>(5, 0));
    EXPECT_EQ(result.iterations, 2u);
    ASSERT_EQ(result.elbo.size(), 2u);
    EXPECT_EQ(result.elbo[0], result.elbo[1]);
    EXPECT_EQ(result.priors, std::vector<double>{1.0});
    EXPECT_EQ(result.responsibilities, std::vector<double>(5, 1.0));
}

TEST(Vbx, IterationsNeverExceedTheLimit) {
    // Every feature its own initial speaker: slow to settle.
    const Vectors features = grouped_features(40, 6, 2, 9, 2.0);
    std::vector<std::size_t> labels(40);
    for (std::size_t t = 0; t < labels.size(); ++t) labels[t] = t;
    const VbxResult result = vbx_resegment(features, std::vector<double>(6, 1.0), labels);
    EXPECT_LE(result.iterations, 20u);
    VbxParameters three;
    three.max_iterations = 3;
    // Exactly 3 also requires that this start has not converged after two iterations, so the data
    // must stay hard enough to settle.
    EXPECT_EQ(vbx_resegment(features, std::vector<double>(6, 1.0), labels, three).iterations, 3u);
}

// A psi vector is taken over when its length equals the dimension; a longer or empty one is
// replaced by ones, not cut or padded.
TEST(Vbx, VariancesAreFlooredAndPsiOfTheWrongLengthIsIgnored) {
    EXPECT_EQ(vbx_phi(std::vector<double>{0.5, 2.0}, 2), (std::vector<double>{0.5, 2.0}));
    EXPECT_EQ(vbx_phi(std::vector<double>{0.5, 2.0, 3.0}, 2), (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(vbx_phi(std::vector<double>{}, 3), (std::vector<double>{1.0, 1.0, 1.0}));

    const Vectors features = grouped_features(12, 3, 2, 4, 1.0);
    std::vector<std::size_t> labels(12);
    for (std::size_t t = 0; t < labels.size(); ++t) labels[t] = t % 2;
    // The baseline already holds the floor value. Zero, negative, NaN and 1e-13 variances must all
    // end up at that same 1e-12, which is why the results are compared exactly and not within a
    // tolerance.
    const VbxResult floored = vbx_resegment(features, std::vector<double>{1e-12, 1e-12, 1.0}, labels);
    for (const std::vector<double>& phi :
         {std::vector<double>{0.0, -3.0, 1.0}, std::vector<double>{std::nan(""), 1e-13, 1.0}}) {
        const VbxResult result = vbx_resegment(features, phi, labels);
        EXPECT_EQ(result.responsibilities, floored.responsibilities);
        EXPECT_EQ(result.priors, floored.priors);
    }
}

// One NaN and one infinity sit in frames 2 and 4; neither may spread as NaN into the
// responsibilities or the shared priors. A difference involving NaN never compares as below a
// tolerance, so the iteration bound is checked as well.
TEST(Vbx, NonFiniteFeaturesGiveUniformRowsNotNaN) {
    Vectors features = grouped_features(6, 3, 2, 4, 1.0);
    features[2][1] = std::nan("");
    features[4][0] = INFINITY;
    std::vector<std::size_t> labels = {0, 1, 0, 1, 0, 1};
    const VbxResult result = vbx_resegment(features, std::vector<double>(3, 1.0), labels);
    for (const double g : result.responsibilities) EXPECT_FALSE(std::isnan(g));
    for (const double p : result.priors) EXPECT_FALSE(std::isnan(p));
    EXPECT_LE(result.iterations, 20u);
}

TEST(Vbx, CollapsedSpeakerHasZeroPrior) {
    // Two tight groups but three initial labels: the third label holds one
    // member of group 0 and loses it.
    const Vectors features = grouped_features(40, 8, 2, 21, 0.3);
    std::vector<std::size_t> labels(40);
    for (std::size_t t = 0; t < labels.size(); ++t) labels[t] = t % 2;
    // Frame 0 belongs to group 0 but starts alone under label 2. Once it returns, the two groups
    // hold 20 of 40 frames each, so priors near 0.5 are expected and 0.4 leaves some margin.
    labels[0] = 2;
    const VbxResult result = vbx_resegment(features, std::vector<double>(8, 1.0), labels);
    ASSERT_EQ(result.priors.size(), 3u);
    EXPECT_LT(result.priors[2], 1e-5);
    EXPECT_GT(result.priors[0], 0.4);
    EXPECT_GT(result.priors[1], 0.4);
}

// -- choosing the speakers ---------------------------------------------------

VbxResult hand_made(std::size_t speakers, std::vector<double> gamma, std::vector<double> priors) {
    // `gamma` is laid out row by row, one row per embedding with `speakers` values. The other
    // fields keep their defaults.
    VbxResult r;
    r.speakers = speakers;
    r.responsibilities = std::move(gamma);
    r.priors = std::move(priors);
    return r;
}

TEST(SpeakerChoice, VbxSpeakersAndTheirWeightedCentroids) {
    const Vectors train = {{1.0, 0.0}, {3.0, 0.0}, {0.0, 2.0}};
    // Speaker 1 collapsed (prior exactly at the threshold does not count).
    const VbxResult vbx = hand_made(3, {0.5, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0}, {0.5, 1e-7, 0.5});
    const SpeakerChoice choice = choose_speakers(train, std::vector<std::size_t>{0, 1, 2}, vbx, std::nullopt);
    EXPECT_EQ(choice.mode, SpeakerMode::vbx);
    // Centroids are packed: speaker 1 is dropped, so index 1 below is the former speaker 2.
    ASSERT_EQ(choice.centroids.size(), 2u);
    // Each centroid is the mean weighted by that speaker's column of gamma, here 0.5, 1 and 0: 3.5
    // / 1.5 = 2.33. The expected value is written as the same arithmetic to allow exact
    // comparison.
    EXPECT_EQ(choice.centroids[0], (std::vector<double>{(0.5 * 1.0 + 1.0 * 3.0) / 1.5, 0.0}));
    EXPECT_EQ(choice.centroids[1], (std::vector<double>{(0.5 * 1.0 + 1.0 * 0.0) / 1.5, (0.5 * 0.0 + 1.0 * 2.0) / 1.5}));
}

TEST(SpeakerChoice, ExpectedCountDecidesBetweenVbxAndKmeans) {
    const Vectors train = {{1.0, 0.0}, {0.9, 0.1}, {0.0, 1.0}, {0.1, 0.9}, {-1.0, 0.0}, {-0.9, -0.1}};
    const std::vector<std::size_t> labels = {0, 0, 1, 1, 2, 2};
    std::vector<double> gamma(18, 0.0);
    // Each embedding belongs fully to its labelled speaker, at row t and column `labels[t]` of the
    // flat 6 by 3 table.
    for (std::size_t t = 0; t < 6; ++t) gamma[t * 3 + labels[t]] = 1.0;
    const VbxResult three = hand_made(3, gamma, {1.0 / 3, 1.0 / 3, 1.0 / 3});

    // Fewer than VBx found: forced by k-means.
    const SpeakerChoice two = choose_speakers(train, labels, three, 2);
    EXPECT_EQ(two.mode, SpeakerMode::kmeans);
    EXPECT_EQ(two.centroids.size(), 2u);
    // More than VBx found: the VBx speakers stand.
    const SpeakerChoice five = choose_speakers(train, labels, three, 5);
    EXPECT_EQ(five.mode, SpeakerMode::vbx);
    EXPECT_EQ(five.centroids.size(), 3u);
    // Exactly as many: VBx.
    EXPECT_EQ(choose_speakers(train, labels, three, 3).mode, SpeakerMode::vbx);

    // No prior counts and an expected number at least N: k-means with k = 1.
    const VbxResult none = hand_made(3, gamma, {1e-7, 1e-8, 0.0});
    // 9 exceeds the six embeddings, and the largest prior, 1e-7, lies on the threshold and so does
    // not count.
    const SpeakerChoice forced = choose_speakers(train, labels, none, 9);
    EXPECT_EQ(forced.mode, SpeakerMode::kmeans);
    EXPECT_EQ(forced.centroids.size(), 1u);
}

TEST(SpeakerChoice, FallsBackToTheInitialClusters) {
    const Vectors train = {{1.0, 0.0}, {0.0, 2.0}, {3.0, 0.0}};
    const std::vector<std::size_t> labels = {0, 1, 0};
    // No usable VBx prior and no expected number: initial cluster means.
    const VbxResult dead = hand_made(2, {1.0, 0.0, 0.0, 1.0, 1.0, 0.0}, {1e-9, 0.0});
    // A VBx result without a usable speaker and no result at all must lead to the same choice.
    for (const std::optional<VbxResult>& vbx : {std::optional<VbxResult>(dead), std::optional<VbxResult>()}) {
        const SpeakerChoice choice = choose_speakers(train, labels, vbx, std::nullopt);
        // The mode stays `vbx` even though the centroids come from the initial labels; a caller
        // cannot tell this fallback from the mode alone.
        EXPECT_EQ(choice.mode, SpeakerMode::vbx);
        ASSERT_EQ(choice.centroids.size(), 2u);
        // Embeddings 0 and 2 share label 0, so the mean is (1 + 3) / 2 = 2.
        EXPECT_EQ(choice.centroids[0], (std::vector<double>{2.0, 0.0}));
        EXPECT_EQ(choice.centroids[1], (std::vector<double>{0.0, 2.0}));
    }
    // Without VBx an expected number forces k-means with k = 1.
    const SpeakerChoice one = choose_speakers(train, labels, std::nullopt, 2);
    EXPECT_EQ(one.mode, SpeakerMode::kmeans);
    // Two speakers were asked for and three embeddings exist, yet a single centroid is expected:
    // the requested number is not used as k here.
    EXPECT_EQ(one.centroids.size(), 1u);
}

TEST(SpeakerChoice, OneEmbedding) {
    const Vectors train = {{0.5, -0.25}};
    const std::vector<std::size_t> labels = {0};
    const VbxResult vbx = vbx_resegment(train, std::vector<double>(2, 1.0), labels);
    EXPECT_EQ(vbx.priors, std::vector<double>{1.0});
    const SpeakerChoice choice = choose_speakers(train, labels, vbx, std::nullopt);
    ASSERT_EQ(choice.centroids.size(), 1u);
    // The sole weight is 1, so the centroid must reproduce the embedding exactly.
    EXPECT_EQ(choice.centroids[0], train[0]);
    // Expected one speaker: k = N = 1, the VBx speaker stands.
    const SpeakerChoice expected = choose_speakers(train, labels, vbx, 1);
    EXPECT_EQ(expected.mode, SpeakerMode::vbx);
    EXPECT_EQ(expected.centroids, choice.centroids);
}

}  // namespace
}  // namespace kit::diar
