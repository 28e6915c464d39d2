// Indexing and searching the meeting index at the size of years of calls:
// 10,000 generated meetings, each with notes and ten minutes of transcript.
// Reports the time to index one meeting and the median and 99th percentile
// of full-text searches (the last word always a prefix): of one or two
// words, of every keystroke while a search is typed, and of the commonest
// words.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include "vobi-core/memory/memory_index.hpp"

namespace {

using namespace vobi;

constexpr int meeting_count = 10'000;

// A vocabulary with a long tail: word k is drawn with weight 1/(k+1), so a
// few words are in nearly every meeting and most are rare, as in speech.
class Words {
public:
    Words() : pick_(weights().begin(), weights().end()) {
        static const char* syllables[] = {"ka", "lo",  "mi",  "ra",  "ten", "sul", "bor", "vin", "de",  "po",
                                          "zu", "shi", "gan", "ter", "ol",  "nu",  "fe",  "qua", "rin", "tos"};
        for (int k = 0; k < vocabulary; ++k) {
            std::string w;
            int n = k;
            do {
                w += syllables[n % 20];
                n /= 20;
            } while (n > 0);
            words_.push_back(w);
        }
    }
    const std::string& draw(std::mt19937& rng) { return words_[pick_(rng)]; }
    const std::string& at(std::size_t k) const { return words_[k]; }
    std::string sentence(std::mt19937& rng, int length) {
        std::string s;
        for (int k = 0; k < length; ++k) {
            if (k > 0) s += ' ';
            s += draw(rng);
        }
        return s;
    }
    static constexpr int vocabulary = 20'000;

private:
    static const std::vector<double>& weights() {
        static const std::vector<double> w = [] {
            std::vector<double> out;
            for (int k = 0; k < vocabulary; ++k) out.push_back(1.0 / (k + 1));
            return out;
        }();
        return w;
    }
    std::vector<std::string> words_;
    std::discrete_distribution<std::size_t> pick_;
};

Meeting generated_meeting(int n, Words& words, std::mt19937& rng) {
    Meeting m;
    m.id = "m" + std::to_string(n);
    m.app = "Talk";
    m.status = MeetingStatus::ready;
    m.started_at = time_from_seconds(1'600'000'000.0 + n * 3600.0);
    m.ended_at = time_from_seconds(1'600'000'600.0 + n * 3600.0);
    Notes notes;
    notes.title = "Sync on " + words.sentence(rng, 3) + " with [Speaker 1]";
    for (int k = 0; k < 3; ++k) notes.summary.push_back(words.sentence(rng, 14));
    for (int k = 0; k < 2; ++k) notes.decisions.push_back(words.sentence(rng, 8));
    for (int k = 0; k < 3; ++k) {
        Action a;
        a.owner = k == 0 ? "Me" : "Speaker 1";
        a.task = words.sentence(rng, 7);
        notes.actions.push_back(a);
    }
    m.notes = notes;
    std::vector<Turn> turns;
    for (int k = 0; k < 40; ++k) {
        Turn t;
        t.speaker = k % 2 == 0 ? "Me" : "Speaker " + std::to_string(1 + k % 3);
        t.start = k * 15.0;
        t.end = t.start + 14.0;
        t.text = words.sentence(rng, 35);
        turns.push_back(std::move(t));
    }
    m.turns = std::move(turns);
    Voice v;
    v.label = "Speaker 1";
    v.name = "Ana " + words.draw(rng);
    v.person = "P" + std::to_string(n % 50);
    m.voices = std::vector<Voice>{v};
    m.invitees = std::vector<std::string>{"Bo " + words.draw(rng)};
    return m;
}

struct Corpus {
    testkit::TempDir dir;
    std::optional<MemoryIndex> index;
    Words words;
    double seconds_per_meeting = 0.0;

    Corpus() {
        auto opened = open_memory_index(dir / "support", default_call_titles());
        if (!opened) throw std::runtime_error(memory_index_error_text(opened.error()));
        index.emplace(std::move(*opened));
        std::mt19937 rng(7);
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < meeting_count; ++n) {
            const Meeting m = generated_meeting(n, words, rng);
            if (!index_write_meeting(*index, m, {}, {}, 1.0, 0.0, true)) throw std::runtime_error("index write failed");
        }
        seconds_per_meeting =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / meeting_count;
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

void BM_IndexOneMeeting(benchmark::State& state) {
    Corpus& c = corpus();
    std::mt19937 rng(11);
    int n = meeting_count;
    for (auto _ : state) {
        state.PauseTiming();
        const Meeting m = generated_meeting(n++, c.words, rng);
        state.ResumeTiming();
        if (!index_write_meeting(*c.index, m, {}, {}, 1.0, 0.0, true)) state.SkipWithError("write failed");
    }
    state.counters["first_10k_ms_per_meeting"] = c.seconds_per_meeting * 1000.0;
}
BENCHMARK(BM_IndexOneMeeting)->Unit(benchmark::kMillisecond)->Iterations(500);

// Latency of one search: wall time, and the CPU time of the searching
// thread (the same on an idle machine; on a busy one it leaves out the time
// spent waiting for a processor).
struct Latency {
    std::vector<double> wall_us;
    std::vector<double> cpu_us;
};

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void report_quantiles(benchmark::State& state, Latency& latency) {
    auto quantile = [](std::vector<double>& v, double q) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    };
    state.counters["p50_us"] = quantile(latency.wall_us, 0.5);
    state.counters["p99_us"] = quantile(latency.wall_us, 0.99);
    state.counters["max_us"] = latency.wall_us.back();
    state.counters["cpu_p50_us"] = quantile(latency.cpu_us, 0.5);
    state.counters["cpu_p99_us"] = quantile(latency.cpu_us, 0.99);
}

template <class Search>
void timed_search(benchmark::State& state, Latency& latency, Search&& search) {
    const double cpu = thread_cpu_us();
    const auto start = std::chrono::steady_clock::now();
    auto hits = search();
    latency.wall_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    latency.cpu_us.push_back(thread_cpu_us() - cpu);
    if (!hits) state.SkipWithError(("search failed: " + memory_index_error_text(hits.error())).c_str());
    benchmark::DoNotOptimize(hits);
}

// Searches of one or two words, drawn from the whole vocabulary the way
// people search: mostly for the particular words of a topic or a name; the
// last word is also a prefix of longer words, as in the window.
void BM_Search(benchmark::State& state) {
    Corpus& c = corpus();
    std::mt19937 rng(13);
    std::uniform_int_distribution<std::size_t> any(0, Words::vocabulary - 1);
    Latency latency;
    for (auto _ : state) {
        std::string query = c.words.at(any(rng));
        if (rng() % 2 == 0) query += " " + c.words.draw(rng);
        timed_search(state, latency, [&] { return search_passages(*c.index, query, 20); });
    }
    report_quantiles(state, latency);
}
BENCHMARK(BM_Search)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Search as you type: every keystroke of a word (and of a second word after
// a first one) is a search with the last word as a prefix, from one letter
// on. Short prefixes stand for hundreds of terms, among them the most
// common words of the corpus.
void BM_SearchAsYouType(benchmark::State& state) {
    Corpus& c = corpus();
    std::mt19937 rng(17);
    std::uniform_int_distribution<std::size_t> any(0, Words::vocabulary - 1);
    std::vector<std::string> typed;
    while (typed.size() < 4000) {
        const std::string first = rng() % 2 == 0 ? c.words.at(any(rng)) + " " : std::string();
        const std::string& word = c.words.at(any(rng));
        for (std::size_t n = 1; n <= word.size(); ++n) typed.push_back(first + word.substr(0, n));
    }
    std::size_t k = 0;
    Latency latency;
    for (auto _ : state) {
        const std::string& query = typed[k++ % typed.size()];
        timed_search(state, latency, [&] { return search_passages(*c.index, query, 80); });
    }
    report_quantiles(state, latency);
}
BENCHMARK(BM_SearchAsYouType)->Unit(benchmark::kMicrosecond)->Iterations(4000);

// The worst case: the most common words of the corpus, in nearly every
// meeting.
void BM_SearchCommonWords(benchmark::State& state) {
    Corpus& c = corpus();
    std::size_t k = 0;
    Latency latency;
    for (auto _ : state) {
        const std::string query = c.words.at(k++ % 20);
        timed_search(state, latency, [&] { return search_passages(*c.index, query, 20); });
    }
    report_quantiles(state, latency);
}
BENCHMARK(BM_SearchCommonWords)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
