// The People list and a person page at the size of years of calls: 300
// people, 3,000 indexed calls with four participants and two open items
// each, and 200 calls left out of memory whose meeting.json files are read
// on every refresh. The list runs two index queries per person and nothing
// is cached, so this is the cost of each refresh while the tab is shown.

#include <string>

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/records/json_write.hpp>
#include <vobi-core/records/meeting_store.hpp>

#include "vobi-window/people_views.hpp"

namespace {

using namespace vobi;
using namespace vobi::window;

// Times building the People list and one person's facts over a made-up library on disk. Both
// benchmarks share one Library, whose constructor writes the people file, the index rows and the
// folders of the left-out calls before either timed loop starts. Participants, item owners and
// voices pick their person by arithmetic on the call number modulo people_count, so every run
// measures the same data.
constexpr int people_count = 300;
constexpr int call_count = 3000;
constexpr int left_out_count = 200;

std::string person_id(int k) { return "P-" + std::to_string(k); }

struct Library {
    testkit::TempDir dir;
    // Declared after `dir` because the constructor opens it from dir.path(); members are
    // initialised in this order.
    MemoryIndex index;

    Library() : index(*open_memory_index(dir.path(), default_call_titles())) {
        std::vector<Person> people;
        for (int k = 0; k < people_count; ++k) {
            Person p;
            p.id = person_id(k);
            p.name = "Person " + std::to_string(k);
            p.last_heard = 1.7e9 + k;
            people.push_back(std::move(p));
        }
        testkit::write_file(people_path(dir.path()), people_json_text(people));
        // One transaction holds all 21,200 inserts, so SQLite commits once instead of after every
        // row.
        std::string sql = "BEGIN;";
        for (int c = 0; c < call_count; ++c) {
            const std::string id = "c" + std::to_string(c);
            sql += "INSERT INTO meetings(id, started, title, left_out) VALUES('" + id + "', " +
                   std::to_string(1.6e9 + c * 3600.0) + ", 'Call', 0);";
            // The steps of 31 keep a call's four people distinct: call 1 gets P-7, P-38, P-69 and
            // P-100. As 7 and 300 share no factor, each person lands in exactly 40 calls.
            for (int p = 0; p < 4; ++p)
                sql += "INSERT INTO participants(meeting, label, person, seconds) VALUES('" + id + "', 'S', '" +
                       person_id((c * 7 + p * 31) % people_count) + "', 60);";
            // Item 0 belongs to "me", item 1 to person c % 300, which gives each person ten open
            // items.
            for (int i = 0; i < 2; ++i)
                sql += "INSERT INTO items(id, meeting, kind, owner_person, text, done) VALUES('" + id + "-" +
                       std::to_string(i) + "', '" + id + "', 'action', '" +
                       (i == 0 ? std::string("me") : person_id(c % people_count)) + "', 'a task', 0);";
        }
        for (int c = 0; c < left_out_count; ++c) {
            const std::string id = "l" + std::to_string(c);
            // No participants rows are added for these calls; their people stand only in the
            // voices of meeting.json.
            sql += "INSERT INTO meetings(id, started, title, left_out) VALUES('" + id + "', 1.5e9, 'Hidden', 1);";
            nlohmann::json voices = nlohmann::json::array();
            for (int p = 0; p < 4; ++p)
                voices.push_back({{"label", "Speaker " + std::to_string(p + 1)},
                                  {"person", person_id((c * 13 + p) % people_count)}});
            const nlohmann::json meeting = {{"id", id}, {"app", "Talk"}, {"startedAt", "2020-01-01T00:00:00Z"},
                                            {"status", "ready"}, {"leftOut", true}, {"voices", voices}};
            std::filesystem::create_directories(dir / "Meetings" / id);
            testkit::write_file(dir / "Meetings" / id / "meeting.json", json::sorted_pretty_text(meeting));
        }
        sql += "COMMIT;";
        if (!index.with_connection([&](kit::sql::Database& db) { return db.exec(sql); }))
            throw std::runtime_error("people bench: the index rows were not written");
    }
};

Library& library() {
    static Library lib;
    return lib;
}

void BM_PeopleList(benchmark::State& state) {
    Library& lib = library();
    const kit::words::Words words = kit::words::load_words(kit::words::kProductSet, "en");
    const PeopleDates dates = people_dates("en", false);
    for (auto _ : state) {
        auto rows = build_people_list(lib.dir.path(), &lib.index, "Me");
        benchmark::DoNotOptimize(people_list_view(words, *rows, dates, false).dump());
    }
}
BENCHMARK(BM_PeopleList)->Unit(benchmark::kMillisecond);

void BM_PersonFacts(benchmark::State& state) {
    Library& lib = library();
    // P-7 has 40 indexed calls, ten open items, and a voice in left-out calls 139, 162 and 185.
    for (auto _ : state) benchmark::DoNotOptimize(gather_person_facts(lib.dir.path(), "P-7", &lib.index, "Me", {}));
}
BENCHMARK(BM_PersonFacts)->Unit(benchmark::kMillisecond);

}  // namespace
