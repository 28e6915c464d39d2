/*
 * Tests the append-only log `vobi.log` in a support folder: the layout of a line, the order of its
 * fields, rotation into `vobi.log.1` and `vobi.log.2`, and appends from several processes at once.
 * The tests call `append_log_line` on a temporary folder and then read the files back, with
 * `is_time_prefix` checking the stamp and `substr(21)` cutting it off. The concurrency test starts
 * this same binary again, filtered to `LogHelper.AppendLoop`, and hands over its settings in an
 * environment variable. Without that variable the helper skips itself.
 */
#include "vobi-core/records/log.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace {

using namespace vobi;
namespace fs = std::filesystem;

// The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
// compares directly with a value such as 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The final newline adds no empty entry: "a\nb\n" gives two lines. Text after the last newline
// still counts as a line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Checks the shape `dddd-dd-ddTdd:dd:ddZ` followed by a space, not whether the numbers form a real
// date. The stamp fills indexes 0 to 19 and the space is index 20, which is why callers find the
// body at 21.
bool is_time_prefix(std::string_view line) {
    // The size test must come first, since it keeps `line[20]` in range.
    if (line.size() < 21 || line[20] != ' ') return false;
    const std::string_view t = line.substr(0, 20);
    for (std::size_t i = 0; i < 20; ++i) {
        const char c = t[i];
        const bool digit = c >= '0' && c <= '9';
        switch (i) {
            case 4:
            case 7:
                if (c != '-') return false;
                break;
            case 10:
                if (c != 'T') return false;
                break;
            case 13:
            case 16:
                if (c != ':') return false;
                break;
            case 19:
                if (c != 'Z') return false;
                break;
            default:
                if (!digit) return false;
        }
    }
    return true;
}

TEST(Log, LineLayoutWithSortedFieldsAndNoEscaping) {
    testkit::TempDir dir;
    append_log_line(dir.path(), "launch", {{"version", "0.2.5"}});
    append_log_line(dir.path(), "notes", {{"b", 2}, {"a", 1}, {"a", 0}});
    append_log_line(dir.path(), "system audio", {});
    append_log_line(dir.path(), "x", {{"detail", "two\nlines = ok"}, {"n", -7}});
    const auto text = testkit::read_file(dir / "vobi.log");
    const auto lines = lines_of(text);
    // Four appends give five lines because the newline inside `detail` is written as it is. The
    // fifth line is the rest of that value and carries no time, so the loop below stops at four.
    ASSERT_EQ(lines.size(), 5u) << text;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(is_time_prefix(lines[i])) << lines[i];
    EXPECT_EQ(lines[0].substr(21), "launch version=0.2.5");
    // Fields with equal keys keep the order they were passed in: a=1 stays before a=0.
    EXPECT_EQ(lines[1].substr(21), "notes a=1 a=0 b=2");
    EXPECT_EQ(lines[2].substr(21), "system audio");
    EXPECT_EQ(lines[3].substr(21), "x detail=two");
    EXPECT_EQ(lines[4], "lines = ok n=-7");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(mode_of(dir / "vobi.log"), 0600u);
}

TEST(Log, KeysSortByBytesWithPrefixFirst) {
    const std::vector<LogField> fields{
        {"settled", "call"}, {"everything heard", "1.0"}, {"call heard", "0.0"}, {"seconds", 3}, {"second", 4u}};
    EXPECT_EQ(log_line_body("t", fields), "t call heard=0.0 everything heard=1.0 second=4 seconds=3 settled=call");
}

TEST(Log, ErrorTexts) {
    EXPECT_EQ(log_error_text(std::error_code(ENOSPC, std::generic_category())), "os#28");
    EXPECT_EQ(log_io_kind_text("WriteZero"), "io#WriteZero");
}

TEST(Log, RotatesPastOneMebibyteOnly) {
    testkit::TempDir dir;
    // Fills the log to exactly the limit. The append then takes it past the limit without a
    // rotation, so it is the size before the append that counts, and it must be greater than the
    // limit.
    const std::string exact(log_rotate_bytes, 'x');
    testkit::write_file(dir / "vobi.log", exact);
    append_log_line(dir.path(), "a", {});
    EXPECT_FALSE(fs::exists(dir / "vobi.log.1")) << "exactly 1 MiB is not rotated";

    testkit::TempDir d2;
    const std::string big(log_rotate_bytes + 1, 'y');
    testkit::write_file(d2 / "vobi.log", big);
    append_log_line(d2.path(), "new", {});
    EXPECT_EQ(testkit::read_file(d2 / "vobi.log.1"), big);
    EXPECT_FALSE(fs::exists(d2 / "vobi.log.2"));
    const auto now = lines_of(testkit::read_file(d2 / "vobi.log"));
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].substr(21), "new");
    EXPECT_EQ(mode_of(d2 / "vobi.log"), 0600u);

    // With both older generations present, each moves up one place: `vobi.log` to `.1`, `.1` to
    // `.2`, and the former `.2` is dropped.
    testkit::TempDir d3;
    testkit::write_file(d3 / "vobi.log", big);
    testkit::write_file(d3 / "vobi.log.1", "one\n");
    testkit::write_file(d3 / "vobi.log.2", "two\n");
    append_log_line(d3.path(), "new", {});
    EXPECT_EQ(testkit::read_file(d3 / "vobi.log.2"), "one\n");
    EXPECT_EQ(testkit::read_file(d3 / "vobi.log.1"), big);
    EXPECT_FALSE(fs::exists(d3 / "vobi.log.3"));
}

TEST(Log, CreatesMissingSupportFolderAndIgnoresAFileInItsPlace) {
    testkit::TempDir dir;
    append_log_line(dir / "a/b/Vobi", "launch", {{"version", "1"}});
    EXPECT_TRUE(fs::exists(dir / "a/b/Vobi/vobi.log"));

    testkit::write_file(dir / "plain", "data");
    append_log_line(dir / "plain", "launch", {});  // must simply return
    EXPECT_EQ(testkit::read_file(dir / "plain"), "data");
}

// Helper run in child processes: VOBI_TEST_LOG=<support>,<writer>,<lines>.
TEST(LogHelper, AppendLoop) {
    const char* setting = std::getenv("VOBI_TEST_LOG");
    if (setting == nullptr) GTEST_SKIP() << "helper of the concurrency test";
    const std::string s(setting);
    // Splits at the first and the last comma, so the support path itself must hold no comma.
    const auto c1 = s.find(','), c2 = s.rfind(',');
    const fs::path support = s.substr(0, c1);
    const std::string writer = s.substr(c1 + 1, c2 - c1 - 1);
    const int lines = std::stoi(s.substr(c2 + 1));
    const std::string pad(240, 'p');
    // Declared last, so it is destroyed first: the threads are joined while the strings they refer
    // to still exist.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // One thread takes the even numbers and the other the odd ones, so together they write
            // each n below `lines` once.
            for (int i = t; i < lines; i += 2) {
                append_log_line(support, "load", {{"writer", writer}, {"n", i}, {"pad", pad}});
            }
        });
    }
}

// Several processes, each with two threads, append past two rotations: every
// line arrives whole, exactly once, in one of the three generations.
TEST(Log, ConcurrentProcessesLoseAndMixNoLine) {
    testkit::TempDir dir;
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    constexpr int writers = 4;
    // The total has to pass 2 MiB to force two rotations and stay under 3 MiB, because a third
    // rotation would drop the oldest lines and break the count below.
    constexpr int lines = 2000;  // about 2.2 MiB in all
    // Sized before the threads start, so each one fills its own element and the vector never
    // reallocates under them.
    std::vector<testkit::RunResult> results(writers);
    {
        // Leaving this block joins the threads, so all child processes have ended before the
        // results and files are read.
        std::vector<std::jthread> procs;
        for (int w = 0; w < writers; ++w) {
            procs.emplace_back([&, w] {
                testkit::RunOptions options;
                options.env["VOBI_TEST_LOG"] =
                    dir.path().string() + "," + std::to_string(w) + "," + std::to_string(lines);
                results[w] = testkit::run({exe, "--gtest_filter=LogHelper.AppendLoop"}, options);
            });
        }
    }
    for (const auto& r : results) ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir / "vobi.log.1"));
    EXPECT_TRUE(fs::exists(dir / "vobi.log.2"));
    std::map<std::string, std::set<int>> seen;
    std::size_t total = 0;
    const std::string pad(240, 'p');
    for (const char* name : {"vobi.log.2", "vobi.log.1", "vobi.log"}) {
        const std::string text = testkit::read_file(dir / name);
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        for (const auto& line : lines_of(text)) {
            ASSERT_TRUE(is_time_prefix(line)) << line.substr(0, 80);
            const std::string body = line.substr(21);
            // "load n=<i> pad=<pad> writer=<w>"
            ASSERT_EQ(body.rfind("load n=", 0), 0u) << body.substr(0, 80);
            // The number starts at 7, after "load n=". For "load n=12 pad=..." the space is found
            // at 9, and the two characters from 7 are "12".
            const auto sp = body.find(' ', 7);
            const int n = std::stoi(body.substr(7, sp - 7));
            ASSERT_EQ(body.substr(sp, 5 + pad.size()), " pad=" + pad);
            const std::string w = body.substr(sp + 5 + pad.size());
            ASSERT_EQ(w.rfind(" writer=", 0), 0u);
            // Index 8 skips " writer=". The insert reports false when this writer's number was
            // already seen, in this generation or an older one.
            EXPECT_TRUE(seen[w.substr(8)].insert(n).second) << "line twice";
            ++total;
        }
    }
    EXPECT_EQ(total, static_cast<std::size_t>(writers * lines));
    for (const auto& [w, ns] : seen) EXPECT_EQ(ns.size(), static_cast<std::size_t>(lines)) << w;
}

}  // namespace
