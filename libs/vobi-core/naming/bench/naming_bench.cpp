// Naming a two-hour call with four other voices: display alignment, matching,
// a split, captions; then the meeting-level text passes.

#include "vobi-core/transcript/transcript_turns.hpp"
#include <benchmark/benchmark.h>

#include "vobi-core/naming/naming.hpp"
#include "vobi-core/naming/naming_meeting.hpp"

namespace {

struct TwoHours {
    vobi::CallContext context;
    std::vector<vobi::SpeakerWord> words;
    std::vector<kit::diar::SpeakerSegment> segments;
    std::vector<vobi::Turn> turns;
};

// Uses no random source, so each run measures the same input. The steps yield 1109 stretches of
// speech, the last starting at 7199 seconds.
TwoHours two_hours() {
    TwoHours m;
    const char* names[] = {"Anna", "Bob", "Carl", "Dora", "Eve"};
    m.context.adapter = "meet";
    for (const char* n : names) m.context.participants.push_back({n, false});
    const char* vocabulary[] = {"budget", "release", "numbers", "quarter", "ship", "review", "design", "plan"};
    double t = 0.0;
    int k = 0;
    while (t < 7200.0) {
        // The whole-number division shifts the cycle every third turn, so the speakers do not
        // simply rotate: the first four are 0, 2, 4, 2.
        const int who = (k * 7 + k / 3) % 5;
        // Speakers 4 and 5 share one diarized label: the display splits it.
        const std::string label = "Speaker " + std::to_string(who == 4 ? 4 : who + 1);
        const double len = 4.0 + (k % 5);
        m.segments.push_back({label, t, t + len});
        // The display runs 0.7 seconds behind the speech, which gives the lag estimate a real
        // offset to find.
        m.context.speaking.push_back({names[who], t + 0.7, t + len + 0.7});
        std::string caption;
        for (double w = t; w + 0.4 < t + len; w += 0.4) {
            const char* word = vocabulary[(k + static_cast<int>(w * 10)) % 8];
            m.words.push_back({word, w, w + 0.35, label});
            // The length is tested before adding, so a caption may end a little over the limit, at
            // 47 characters at most.
            if (caption.size() < 40) caption += std::string(word) + " ";
        }
        m.context.captions.push_back({names[who], caption, t + 1.0});
        t += len + 0.5;
        ++k;
    }
    m.turns = vobi::words_to_turns(m.words);
    return m;
}

void BM_NameSpeakersTwoHours(benchmark::State& state) {
    // Built outside the timed loop, so generating the call is not measured.
    const TwoHours m = two_hours();
    for (auto _ : state) {
        // The turns are passed by value, so each pass copies them and that copy is part of the
        // measured time.
        auto outcome = vobi::name_speakers(m.context, m.segments, m.words, 7200.0, m.turns, true);
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["words"] = static_cast<double>(m.words.size());
}
BENCHMARK(BM_NameSpeakersTwoHours)->Unit(benchmark::kMillisecond);

void BM_AddressedAndSaidTwoHours(benchmark::State& state) {
    const TwoHours m = two_hours();
    // Filtering the turns happens once, before timing starts; the loop measures the two text
    // passes together.
    const auto turns = vobi::spoken_turns(m.turns);
    for (auto _ : state) {
        auto guesses = vobi::addressed_name_guesses(turns);
        benchmark::DoNotOptimize(guesses);
        benchmark::DoNotOptimize(vobi::says_name_of_someone_else(turns, "Speaker 1", "Anna"));
    }
}
BENCHMARK(BM_AddressedAndSaidTwoHours)->Unit(benchmark::kMillisecond);

}  // namespace
