// meeting.json of a two-hour call (about 20,000 words in turns, 8 voices,
// full notes): writing and reading it, saving and loading it on disk; listing
// 2,000 small meetings; and listing 1,000 meetings of about 500 KB each, as
// the notes window's calls list does every five seconds while a call is
// unfinished. Each benchmark reports the peak resident memory of the process
// so far.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include "vobi-core/records/meeting_store.hpp"

namespace {

using namespace vobi;

// On Linux ru_maxrss is in kibibytes, hence the division by 1024. It is a high-water mark that
// does not fall again, so a benchmark run after a heavier one reports the heavier one's peak.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Builds the same record each time for the same arguments, so runs can be compared. Only the
// transcript scales with words_total; voices, notes and timings keep their size even for a
// 300-word call.
Meeting two_hour_call(const std::string& id, int words_total) {
    Meeting m;
    m.id = id;
    m.app = "Zoom";
    m.status = MeetingStatus::ready;
    m.started_at = *parse_time_text("2024-05-01T09:30:00Z");
    m.ended_at = *parse_time_text("2024-05-01T11:30:00Z");
    // The same instant as started_at, given in microseconds, plus 123,456 of them.
    m.mic_started_at_micros = 1714555800'123'456;
    m.timings =
        std::map<std::string, double>{{"asr", 412.25}, {"diarize", 96.5}, {"notes", 120.75}, {"total", 640.125}};
    std::vector<Turn> turns;
    double t = 0.0;
    int words = 0;
    int k = 0;
    // The check comes before a whole turn is added, so the total can pass words_total by up to 17
    // words.
    while (words < words_total) {
        Turn turn;
        turn.speaker = k % 8 == 0 ? "Me" : "Speaker " + std::to_string(k % 8);
        turn.start = t;
        // Since 7 and 11 share no factor, eleven turns in a row go through every length from 8 to
        // 18, an average of 13 words. The first three have 8, 15 and 11.
        const int n = 8 + (k * 7) % 11;
        for (int w = 0; w < n; ++w) {
            if (w > 0) turn.text += ' ';
            turn.text += (w % 3 == 0) ? "planning" : (w % 3 == 1 ? "the" : "release/v2");
            // One span per word of the text, 0.31 s long in a step of 0.36 s, which leaves a short
            // gap before the next word.
            turn.words.push_back(WordSpan{t, t + 0.31});
            t += 0.36;
        }
        turn.end = t;
        // Even the shortest turn lasts 8 * 0.36 = 2.88 s, so an aside starting one second before
        // the end lies inside its host. The values go by field position, and the neighbouring
        // numbers would still compile if swapped.
        if (k % 5 == 0) turn.asides.push_back(Aside{2, t - 0.8, "Speaker 3", t - 1.0, "yeah", {{t - 1.0, t - 0.8}}});
        turns.push_back(std::move(turn));
        // The turn has been moved from by now, so the count comes from n and not from turn.words.
        words += n;
        ++k;
        // The pause comes after turn.end is set, so turns do not overlap.
        t += 0.7;
    }
    m.turns = std::move(turns);
    std::vector<Voice> voices;
    for (int v = 0; v < 8; ++v) {
        Voice voice;
        voice.label = v == 0 ? "Me" : "Speaker " + std::to_string(v);
        voice.name = "Person " + std::to_string(v);
        voice.person = "P-" + std::to_string(v);
        voice.why = "introduced themselves";
        voices.push_back(std::move(voice));
    }
    m.voices = std::move(voices);
    Notes notes;
    notes.title = "Quarterly planning";
    for (int s = 0; s < 8; ++s) notes.summary.push_back("Summary point " + std::to_string(s) + " about the release");
    for (int d = 0; d < 6; ++d) notes.decisions.push_back("Decision " + std::to_string(d));
    for (int a = 0; a < 15; ++a)
        notes.actions.push_back(Action{60.0 * a + 0.5, "Friday", a % 2 == 0, "Person 1", "Task " + std::to_string(a)});
    std::vector<NameGuess> names;
    // Starts at 1 because voice 0 is labelled Me; the guesses cover Speaker 1 to Speaker 7.
    for (int v = 1; v < 8; ++v)
        names.push_back(NameGuess{"said their name", "Person " + std::to_string(v), "Speaker " + std::to_string(v)});
    notes.names = std::move(names);
    for (int s = 0; s < 10; ++s) {
        Section section;
        section.heading = "Topic " + std::to_string(s);
        for (int i = 0; i < 5; ++i)
            section.items.push_back(Item{"Point " + std::to_string(i), {"detail a", "detail b"}, 30.25 * i});
        notes.sections.push_back(std::move(section));
    }
    m.notes = std::move(notes);
    return m;
}

void BM_WriteMeetingJson(benchmark::State& state) {
    // Built before the loop, so only the writing is timed.
    const Meeting m = two_hour_call("1714555800000-0a1b2c3d", 20000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = meeting_text(m);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_WriteMeetingJson)->Unit(benchmark::kMillisecond);

void BM_ReadMeetingJson(benchmark::State& state) {
    const std::string text = *meeting_text(two_hour_call("1714555800000-0a1b2c3d", 20000));
    for (auto _ : state) {
        auto m = read_meeting(text);
        // Reports the run as failed instead of giving a time for a text that was refused.
        if (!m) state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(m);
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_ReadMeetingJson)->Unit(benchmark::kMillisecond);

// The same text read for a list of calls: everything but the turns kept.
void BM_ReadMeetingSummaryJson(benchmark::State& state) {
    const std::string text = *meeting_text(two_hour_call("1714555800000-0a1b2c3d", 20000));
    for (auto _ : state) {
        auto m = read_meeting_summary(text);
        if (!m) state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(m);
    }
    // Gives a throughput besides the time. The text is the same as in the full read above, so the
    // two times compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadMeetingSummaryJson)->Unit(benchmark::kMillisecond);

void BM_SaveAndLoadMeeting(benchmark::State& state) {
    testkit::TempDir dir;
    const Meeting m = two_hour_call("1714555800000-0a1b2c3d", 20000);
    // The meeting is created once, outside the timing; the loop then saves over the same record.
    if (!create_meeting(dir.path(), m)) state.SkipWithError("create failed");
    for (auto _ : state) {
        if (!save_meeting(dir.path(), m)) state.SkipWithError("save failed");
        // One iteration covers both the save and the load, so the reported time is their sum.
        auto back = load_meeting_with_turns(dir.path(), m.id);
        benchmark::DoNotOptimize(back);
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_SaveAndLoadMeeting)->Unit(benchmark::kMillisecond);

void BM_ListMeetings(benchmark::State& state) {
    testkit::TempDir dir;
    const int count = static_cast<int>(state.range(0));
    for (int k = 0; k < count; ++k) {
        // The ids are one minute (60,000 ms) apart, which gives each meeting a folder of its own.
        Meeting m = two_hour_call(std::to_string(1714555800000LL + k * 60000LL) + "-0a1b2c3d", 300);
        if (!create_meeting(dir.path(), m)) state.SkipWithError("create failed");
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        auto list = list_meetings(dir.path());
        listed = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["meetings"] = static_cast<double>(listed);
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
// A fixed iteration count spares the library's trial runs, each of which would write the 2,000
// meetings again.
BENCHMARK(BM_ListMeetings)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1,000 meeting folders whose meeting.json files are about 500 KB each, most of
// it transcript, written once for the benchmarks below and removed at exit.
struct BigListing {
    static constexpr std::size_t count = 1000;
    testkit::TempDir dir;
    std::size_t file_bytes = 0;
    // Taken after the last file is written, so waiting from this moment covers every file. The
    // warm benchmark relies on that.
    std::chrono::system_clock::time_point written;

    BigListing() {
        const std::string first_id = "1714555800000-0a1b2c3d";
        // The record is turned into text once and only its id is patched per folder, which is far
        // cheaper than writing out 1,000 full records.
        const std::string text = *meeting_text(two_hour_call(first_id, 17000));
        // The search includes the quotes so that it finds the whole JSON string; adding 1 steps
        // past the opening quote.
        const std::size_t id_at = text.find("\"" + first_id + "\"") + 1;
        file_bytes = text.size();
        for (std::size_t k = 0; k < count; ++k) {
            const std::string id = std::to_string(1714555800000LL + static_cast<long long>(k) * 60000LL) + "-0a1b2c3d";
            std::string file = text;
            // The ids all have 22 characters, so the replacement fits exactly, the JSON stays
            // valid and file_bytes holds for every file.
            file.replace(id_at, id.size(), id);
            // The files are written directly rather than through create_meeting, so this path must
            // match the layout that the listing functions read.
            const std::filesystem::path folder = dir / "Meetings" / id;
            std::filesystem::create_directories(folder);
            testkit::write_file(folder / "meeting.json", file);
        }
        written = std::chrono::system_clock::now();
    }

    // Must stay equal to the id made for k = 0 in the constructor, or the single-meeting
    // benchmarks would look for a folder that does not exist.
    std::string first_id() const { return "1714555800000-0a1b2c3d"; }
};

// Built on the first call and shared from then on, so a filtered run that needs no big files does
// not pay for them. It also stays built when the library calls a benchmark function several times
// to settle its iteration count.
const BigListing& big_listing() {
    static const BigListing fixture;
    return fixture;
}

void BM_ListBigMeetings(benchmark::State& state) {
    const BigListing& fixture = big_listing();
    std::size_t listed = 0;
    for (auto _ : state) {
        auto list = list_meetings(fixture.dir.path());
        listed = list.size();
        benchmark::DoNotOptimize(list);
    }
    // A listing that drops meetings would look faster than it is, so a short count fails the run.
    if (listed != fixture.count) state.SkipWithError("a meeting did not list");
    state.counters["file_kb"] = static_cast<double>(fixture.file_bytes) / 1000.0;
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_ListBigMeetings)->Unit(benchmark::kMillisecond)->Iterations(2);

// Cold: the first listing of a process, a fresh cache reading every file
// (the files themselves are in the page cache, which cannot be dropped here).
void BM_ListBigSummariesCold(benchmark::State& state) {
    const BigListing& fixture = big_listing();
    std::size_t listed = 0;
    for (auto _ : state) {
        // Constructed inside the loop on purpose: a cache kept between iterations would make every
        // pass but the first a warm one.
        MeetingSummaryCache cache(fixture.dir.path());
        auto list = cache.list();
        listed = list.size();
        benchmark::DoNotOptimize(list);
    }
    if (listed != fixture.count) state.SkipWithError("a meeting did not list");
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_ListBigSummariesCold)->Unit(benchmark::kMillisecond);

// Warm: every later listing while nothing changed.
void BM_ListBigSummariesWarm(benchmark::State& state) {
    const BigListing& fixture = big_listing();
    MeetingSummaryCache cache(fixture.dir.path());
    // Files are kept only once their last change is older than the settle
    // time: wait that long after the fixture was written.
    std::this_thread::sleep_until(fixture.written + MeetingSummaryCache::Options{}.settle);
    // Primes the cache outside the timing.
    cache.list();
    const std::size_t primed = cache.files_read();
    std::size_t listed = 0;
    for (auto _ : state) {
        auto list = cache.list();
        listed = list.size();
        benchmark::DoNotOptimize(list);
    }
    if (listed != fixture.count) state.SkipWithError("a meeting did not list");
    // files_read is a running total, so the reads of the priming pass are taken off. A result of 0
    // means that every timed listing was served from the cache.
    state.counters["files_read"] = static_cast<double>(cache.files_read() - primed);
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_ListBigSummariesWarm)->Unit(benchmark::kMillisecond);

// One 500 KB meeting.json: the whole record, and its summary.
void BM_LoadBigMeeting(benchmark::State& state) {
    const BigListing& fixture = big_listing();
    for (auto _ : state) {
        auto m = load_meeting(fixture.dir.path(), fixture.first_id());
        if (!m) state.SkipWithError("did not load");
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_LoadBigMeeting)->Unit(benchmark::kMillisecond);

void BM_LoadBigMeetingSummary(benchmark::State& state) {
    const BigListing& fixture = big_listing();
    for (auto _ : state) {
        // Reads the same file as the benchmark above, so the difference in time is what the full
        // record costs over its summary.
        auto m = load_meeting_summary(fixture.dir.path(), fixture.first_id());
        if (!m) state.SkipWithError("did not load");
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_LoadBigMeetingSummary)->Unit(benchmark::kMillisecond);

}  // namespace
