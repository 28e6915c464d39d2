// Clustering steps on realistic sizes, each timed against a reference run of
// the same input in the same benchmark: SciPy's centroid linkage for the
// agglomerative clustering, a NumPy version of the VBx equations for VBx.
// Counters: ref_s (reference seconds), ours_over_ref, agree (1 when the
// labels match the reference's).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <testkit/testkit.hpp>

#include "kit-diar/ahc.hpp"
#include "kit-diar/assignment.hpp"
#include "kit-diar/kmeans.hpp"
#include "kit-diar/reconstruction.hpp"
#include "kit-diar/vbx.hpp"

namespace {

using Vectors = std::vector<std::vector<double>>;
using kit::diar::agglomerative_labels;

// Speaker embeddings: `speakers` random directions, each embedding its
// speaker's direction plus noise (about 0.3 of its length).
Vectors speaker_embeddings(std::size_t n, std::size_t dim, std::size_t speakers, unsigned seed) {
    // A fixed seed repeats the same input on each run, so timings and label agreement can be
    // compared between runs.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Vectors centres(speakers, std::vector<double>(dim));
    for (auto& c : centres) {
        for (double& x : c) x = normal(rng);
    }
    // `speakers` must be at least 1, as the unsigned upper bound would wrap around at 0. Speakers
    // are drawn at random, so with few embeddings some may not occur at all.
    std::uniform_int_distribution<std::size_t> pick(0, speakers - 1);
    Vectors out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> v = centres[pick(rng)];
        // In high dimensions two embeddings of one speaker have a cosine near 1 / 1.09 = 0.92,
        // which is about 0.41 apart at unit length. Different speakers lie near 1.41, so a cut at
        // 0.6 separates them well.
        for (double& x : v) x += 0.3 * normal(rng);
        out.push_back(std::move(v));
    }
    return out;
}

// Writes raw doubles row after row with no header, so the reader must be told the shape
// separately. The scripts read them as little-endian 64-bit floats.
void write_matrix(const std::filesystem::path& path, const Vectors& rows) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& row : rows)
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(double)));
}

// Labels renumbered by first appearance, so that two clusterings compare.
std::vector<std::size_t> canonical(const std::vector<std::size_t>& labels) {
    std::map<std::size_t, std::size_t> seen;
    std::vector<std::size_t> out;
    out.reserve(labels.size());
    // `seen.size()` is taken before the insertion, so a new label gets the next free number, while
    // `emplace` leaves a known label's number alone. For example, {7, 7, 2, 7} becomes {0, 0, 1,
    // 0}.
    for (std::size_t l : labels) out.push_back(seen.emplace(l, seen.size()).first->second);
    return out;
}

// `error` is filled only when `ok` stays false. `values` holds everything printed after the
// seconds, in the order the script printed it.
struct Reference {
    bool ok = false;
    std::string error;
    double seconds = 0.0;
    std::vector<double> values;
};

// Runs a Python reference: it prints its seconds on the first line, then
// whitespace-separated numbers.
Reference run_reference(const std::string& script, const std::vector<std::string>& args) {
    // Holds the script for the length of the run, so it must outlive the `testkit::run` call
    // below.
    testkit::TempDir dir;
    const auto path = dir / "reference.py";
    testkit::write_file(path, script);
    std::vector<std::string> argv = {"/usr/bin/python3", path.string()};
    // The script path comes first, so `args[0]` reaches Python as `sys.argv[1]`.
    argv.insert(argv.end(), args.begin(), args.end());
    const testkit::RunResult run = testkit::run(argv);
    Reference ref;
    if (run.exit_code != 0) {
        ref.error = run.err.empty() ? "reference failed" : run.err.substr(0, 300);
        return ref;
    }
    std::istringstream in(run.out);
    in >> ref.seconds;
    // Reading stops at the first token that isn't a number, so a stray word in the output shortens
    // `values` without setting an error. Callers that index into it should check its size first.
    for (double v; in >> v;) ref.values.push_back(v);
    ref.ok = true;
    return ref;
}

// Uses the steady clock, which wall-clock adjustments can't move backwards during a measurement.
template <typename F>
double seconds_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr const char* kScipyLinkage = R"py(
import sys, time
import numpy as np
from scipy.cluster.hierarchy import linkage, fcluster
n, d = int(sys.argv[2]), int(sys.argv[3])
x = np.fromfile(sys.argv[1], dtype='<f8').reshape(n, d)
best = None
for _ in range(2):
    t0 = time.perf_counter()
    norms = np.sqrt((x * x).sum(axis=1, keepdims=True))
    xn = np.where(norms > 0, x / np.where(norms > 0, norms, 1), x)
    z = linkage(xn, method='centroid', metric='euclidean')
    # Cut on each merged node's own height, top-down (as our cut does).
    labels = fcluster(z, 0.6, criterion='monocrit', monocrit=z[:, 2])
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
print(best)
print(' '.join(str(int(v)) for v in labels))
)py";

void BM_Agglomerative(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t dim = 256;
    const Vectors embeddings = speaker_embeddings(n, dim, 40, 17);
    std::vector<std::size_t> labels;
    // Starts at infinity so that the first sample replaces it. The fastest run is kept, as in the
    // script, so both sides report a best time.
    double ours = INFINITY;
    for (auto _ : state) {
        ours = std::min(ours, seconds_of([&] { labels = agglomerative_labels(embeddings); }));
        benchmark::DoNotOptimize(labels.data());
    }

    // The reference runs after the benchmark loop, so Python's start-up and the file writing stay
    // out of the measured time.
    testkit::TempDir dir;
    write_matrix(dir / "x.f64", embeddings);
    const Reference ref =
        run_reference(kScipyLinkage, {(dir / "x.f64").string(), std::to_string(n), std::to_string(dim)});
    if (!ref.ok) {
        state.SkipWithError(ref.error.c_str());
        return;
    }
    std::vector<std::size_t> scipy_labels;
    for (double v : ref.values) scipy_labels.push_back(static_cast<std::size_t>(v));
    // The two sides may number the same clusters differently, SciPy from 1, so only the grouping
    // is compared.
    const bool agree = canonical(scipy_labels) == canonical(labels);
    std::size_t clusters = 0;
    // The largest label plus one is the cluster count as long as labels start at 0 and leave no
    // gaps.
    for (std::size_t l : labels) clusters = std::max(clusters, l + 1);
    state.counters["ours_s"] = ours;
    state.counters["ref_s"] = ref.seconds;
    state.counters["ours_over_ref"] = ours / ref.seconds;
    state.counters["agree"] = agree ? 1.0 : 0.0;
    state.counters["clusters"] = static_cast<double>(clusters);
    if (!agree) state.SkipWithError("labels differ from SciPy's");
}
// Two iterations match the script's two passes, so each side gets the same number of tries at its
// best time.
BENCHMARK(BM_Agglomerative)->Arg(2000)->Arg(5000)->Iterations(2)->Unit(benchmark::kMillisecond);

// Prints the best of three timings, the iteration count, one label per frame and one prior per
// speaker, an order `BM_Vbx` relies on when indexing. A starting label gets 7 before the softmax,
// so with 24 speakers it begins at e^7 / (e^7 + 23), about 0.98, and frames can still move.
// `softmax_rows` subtracts each row's maximum first, which keeps `exp` from overflowing. The loop
// ends after 20 rounds or once the bound changes by less than 1e-4. Priors are printed with `repr`
// so that no digits are lost to the comparison.
constexpr const char* kNumpyVbx = R"py(
import sys, time
import numpy as np
t_count, d, s_count = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
x = np.fromfile(sys.argv[1], dtype='<f8').reshape(t_count, d)
phi = np.maximum(np.fromfile(sys.argv[2], dtype='<f8'), 1e-12)
labels = np.fromfile(sys.argv[3], dtype='<u8').astype(np.int64)

def softmax_rows(v):
    m = v.max(axis=1, keepdims=True)
    e = np.exp(v - m)
    z = e.sum(axis=1, keepdims=True)
    return e / z, (m + np.log(z))[:, 0]

def vbx():
    rho = x * np.sqrt(phi)
    g = -0.5 * ((x * x).sum(axis=1) + d * 1.8378770664093453)
    r = np.zeros((t_count, s_count))
    r[np.arange(t_count), labels] = 7.0
    gamma, _ = softmax_rows(r)
    pi = np.full(s_count, 1.0 / s_count)
    prev = 0.0
    for k in range(1, 21):
        n_s = gamma.sum(axis=0)
        inv_l = 1.0 / np.maximum(1.0 + 0.0875 * n_s[:, None] * phi[None, :], 1e-12)
        alpha = 0.0875 * inv_l * (gamma.T @ rho)
        q = ((inv_l + alpha * alpha) * phi).sum(axis=1)
        logp = 0.07 * (rho @ alpha.T - 0.5 * q[None, :] + g[:, None])
        gamma, lpx = softmax_rows(logp + np.log(np.maximum(pi, 1e-8))[None, :])
        pi = gamma.sum(axis=0) / gamma.sum()
        elbo = lpx.sum() + 0.4 * (np.log(inv_l).sum() - inv_l.sum() - (alpha * alpha).sum() + s_count * d)
        if k > 1 and abs(elbo - prev) < 1e-4:
            break
        prev = elbo
    return gamma, pi, k

best = None
for _ in range(3):
    t0 = time.perf_counter()
    gamma, pi, k = vbx()
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
print(best)
print(k)
print(' '.join(str(int(v)) for v in gamma.argmax(axis=1)))
print(' '.join(repr(float(v)) for v in pi))
)py";

void BM_Vbx(benchmark::State& state) {
    const auto t_count = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t dim = 128;
    constexpr std::size_t speakers = 12;
    // PLDA-like features: speaker means with per-dimension variance psi, unit
    // within-speaker noise. The initial labels split every speaker in two, as
    // an over-segmenting first pass does.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> psi(dim);
    // Falls from 4.05 in the first dimension to about 0.22 in the last, so early dimensions
    // separate speakers far better than late ones.
    for (std::size_t d = 0; d < dim; ++d) psi[d] = 4.0 * std::exp(-static_cast<double>(d) / 40.0) + 0.05;
    Vectors means(speakers, std::vector<double>(dim));
    for (auto& m : means) {
        // `psi` is a variance, so its square root scales the unit normal draw.
        for (std::size_t d = 0; d < dim; ++d) m[d] = std::sqrt(psi[d]) * normal(rng);
    }
    Vectors features;
    std::vector<std::size_t> labels;
    for (std::size_t t = 0; t < t_count; ++t) {
        const std::size_t s = t % speakers;
        std::vector<double> v = means[s];
        for (double& x : v) x += normal(rng);
        features.push_back(std::move(v));
        // Speakers take turns, and each full round switches between a speaker's two labels. Frame
        // 1 is speaker 1 with label 2, frame 13 is speaker 1 with label 3, and frame 25 returns to
        // label 2.
        labels.push_back(2 * s + (t / speakers) % 2);
    }
    const std::size_t s_count = 2 * speakers;

    kit::diar::VbxResult result;
    double ours = INFINITY;
    for (auto _ : state) {
        ours = std::min(ours, seconds_of([&] { result = kit::diar::vbx_resegment(features, psi, labels); }));
        benchmark::DoNotOptimize(result.priors.data());
    }

    testkit::TempDir dir;
    write_matrix(dir / "x.f64", features);
    // The variances go out as a one-row matrix, which is the flat array the script reads.
    write_matrix(dir / "phi.f64", Vectors{psi});
    {
        // The script reads unsigned 64-bit integers, so labels are widened to that size whatever
        // the width of `size_t`.
        std::vector<std::uint64_t> wide(labels.begin(), labels.end());
        std::ofstream out(dir / "labels.u64", std::ios::binary);
        out.write(reinterpret_cast<const char*>(wide.data()), static_cast<std::streamsize>(wide.size() * 8));
    }
    const Reference ref =
        run_reference(kNumpyVbx, {(dir / "x.f64").string(), (dir / "phi.f64").string(), (dir / "labels.u64").string(),
                                  std::to_string(t_count), std::to_string(dim), std::to_string(s_count)});
    // Checks the count before any indexing below. At 3000 frames and 24 speakers, 1 + 3000 + 24 =
    // 3025 numbers are expected.
    if (!ref.ok || ref.values.size() != 1 + t_count + s_count) {
        state.SkipWithError(ref.ok ? "reference output malformed" : ref.error.c_str());
        return;
    }
    // Both sides must stop after the same number of rounds, since a differing stopping point would
    // make the later values incomparable.
    bool agree = static_cast<std::size_t>(ref.values[0]) == result.iterations;
    for (std::size_t t = 0; t < t_count && agree; ++t) {
        // Responsibilities lie in one flat array, a row of `s_count` values for each frame.
        const double* row = result.responsibilities.data() + t * s_count;
        std::size_t hard = 0;
        for (std::size_t s = 1; s < s_count; ++s) {
            // The strict comparison keeps the lowest index on a tie, as NumPy's `argmax` does.
            if (row[s] > row[hard]) hard = s;
        }
        agree = hard == static_cast<std::size_t>(ref.values[1 + t]);
    }
    double prior_error = 0.0;
    std::size_t counted = 0;
    for (std::size_t s = 0; s < s_count; ++s) {
        // Priors are compared index by index without renumbering, because both sides start from
        // the same labels and so keep the same speaker order.
        prior_error = std::max(prior_error, std::abs(result.priors[s] - ref.values[1 + t_count + s]));
        // Counts the speakers still in use. The run starts with 24 for 12 real ones, so this shows
        // how far the split halves were merged again.
        if (result.priors[s] > kit::diar::kSpeakerPriorThreshold) ++counted;
    }
    agree = agree && prior_error < 1e-9;
    state.counters["ours_s"] = ours;
    state.counters["ref_s"] = ref.seconds;
    state.counters["ours_over_ref"] = ours / ref.seconds;
    state.counters["agree"] = agree ? 1.0 : 0.0;
    state.counters["iterations"] = static_cast<double>(result.iterations);
    state.counters["speakers"] = static_cast<double>(counted);
    state.counters["prior_err"] = prior_error;
    if (!agree) state.SkipWithError("VBx differs from the NumPy equations");
}
// Three iterations match the script's three timed passes.
BENCHMARK(BM_Vbx)->Arg(3000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The rest of the pipeline at the size of a long recording: k-means with
// restarts, per-window matching and reconstruction.
void BM_BestKmeans(benchmark::State& state) {
    const Vectors embeddings = speaker_embeddings(static_cast<std::size_t>(state.range(0)), 256, 8, 3);
    // There is no reference here, so only the time is reported, and `DoNotOptimize` keeps the
    // unused result from being optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(kit::diar::best_kmeans(embeddings, 4));
}
BENCHMARK(BM_BestKmeans)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_AssignAndReconstruct(benchmark::State& state) {
    // An hour of windows (one every 2 s), two local speakers each.
    const std::size_t windows = 1800;
    // The two seeds give unrelated directions, so these centroids are not the embeddings' own
    // speakers. That suits a timing of the work, but the resulting assignment says nothing about
    // accuracy.
    const Vectors centroid_list = speaker_embeddings(6, 256, 6, 8);
    const Vectors raw = speaker_embeddings(2 * windows, 256, 6, 9);
    std::vector<kit::diar::LocalSpeakerEmbedding> embeddings;
    // Embeddings come in pairs per window: number 7 belongs to window 3 as its second local
    // speaker.
    for (std::size_t i = 0; i < raw.size(); ++i)
        embeddings.push_back(
            {.embedding = std::vector<float>(raw[i].begin(), raw[i].end()), .rho = {}, .window = i / 2});
    std::vector<kit::diar::SegmentationWindow> activity(windows);
    for (std::size_t w = 0; w < windows; ++w) {
        activity[w].start = 2.0 * static_cast<double>(w);
        activity[w].activity.resize(589);
        // The first speaker covers frames 0 to 299 and the second 280 to 588, so 20 frames
        // overlap, and the third slot stays silent. At the frame step used below, 589 frames last
        // about 10 s, so windows starting 2 s apart overlap heavily.
        for (std::size_t f = 0; f < 589; ++f)
            activity[w].activity[f] = {f < 300 ? 1.0F : 0.0F, f >= 280 ? 1.0F : 0.0F, 0.0F};
    }
    for (auto _ : state) {
        const auto assigned = kit::diar::assign_to_centroids(embeddings, centroid_list, true);
        std::vector<kit::diar::WindowAssignment> table(windows, kit::diar::WindowAssignment(3));
        // Relies on `assigned` keeping the order of `embeddings`, since the window and slot are
        // worked out from the index alone. The third slot keeps its initial value.
        for (std::size_t i = 0; i < assigned.size(); ++i) table[i / 2][i % 2] = assigned[i];
        auto segments = kit::diar::reconstruct_segments({.windows = activity,
                                                         .frame_step = 0.01697792869269949,
                                                         .frames_per_window = 589,
                                                         .local_speakers = 3,
                                                         .assignment = table,
                                                         .centroids = centroid_list});
        benchmark::DoNotOptimize(segments.data());
    }
    // 1800 windows at 2 s intervals make 3600 s, hence the fixed figure.
    state.counters["audio_hours"] = 1.0;
}
BENCHMARK(BM_AssignAndReconstruct)->Unit(benchmark::kMillisecond);

}  // namespace
