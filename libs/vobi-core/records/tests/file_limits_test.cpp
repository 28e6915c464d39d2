// Files of the support folder that others may have damaged are read only up
// to a size their record can take: a larger file is damaged, never built.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/call_context.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/records/prefs.hpp"

namespace {

using namespace vobi;
namespace fs = std::filesystem;

TEST(FileLimits, ReadWholeFileRefusesAFileOverItsLimit) {
    testkit::TempDir dir;
    const fs::path file = dir / "f";
    testkit::write_file(file, "12345");
    // The limit is inclusive: five bytes pass a limit of 5 and fail one of 4.
    EXPECT_EQ(read_whole_file(file, 5), "12345");
    EXPECT_EQ(read_whole_file(file, 4), std::nullopt);
    EXPECT_EQ(read_whole_file(file), "12345");
    testkit::write_file(file, "");
    // An empty file gives an empty string, not nullopt, so callers can tell it from a refused one.
    EXPECT_EQ(read_whole_file(file, 0), "");
}

// Each reader takes its own file as written, and refuses the same record
// once white space after it carries the file past the reader's limit.
TEST(FileLimits, AFileOverItsReaderLimitReadsAsDamaged) {
    Meeting m;
    m.id = "m1";
    m.app = "Zoom";
    m.started_at = *parse_time_text("2024-05-01T09:30:00Z");
    m.status = MeetingStatus::ready;

    // Each row writes a record, names its reader's limit in bytes, and says whether the reader
    // accepts the file. The limits are repeated here by hand except for the meeting, so changing
    // one of those in a reader means changing its row.
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& support)> write;  // the file, as its writer leaves it
        std::size_t limit;
        std::function<bool(const fs::path& support)> reads;
    };
    const Case cases[] = {
        {"settings.json",
         [](const fs::path& support) {
             Prefs p = default_prefs();
             p.memory = false;
             testkit::write_file(support / "settings.json", write_prefs(p));
             return support / "settings.json";
         },
         1024 * 1024,
         [](const fs::path& support) {
             // A damaged file must be told apart from one that was read, and must not let the
             // stored memory = false through: the field comes back unset.
             const PrefsLoad load = load_prefs_checked(support);
             if (load.state == PrefsFileState::read) return true;
             EXPECT_EQ(load.state, PrefsFileState::damaged);
             EXPECT_EQ(load.prefs.memory, std::nullopt);
             return false;
         }},
        {"meeting.json",
         [&](const fs::path& support) {
             EXPECT_TRUE(create_meeting(support, m));
             return meeting_dir(support, m.id) / "meeting.json";
         },
         max_meeting_file_bytes,
         [&](const fs::path& support) {
             // The full reader, the summary reader and the list have to agree. If one took a file
             // the others refuse, a meeting could be listed but not opened.
             const bool whole = load_meeting(support, m.id).has_value();
             EXPECT_EQ(load_meeting_summary(support, m.id).has_value(), whole);
             // Built anew on every call, so no entry from an earlier size of the file can answer.
             MeetingSummaryCache cache(support);
             EXPECT_EQ(cache.list().size(), whole ? 1U : 0U);
             return whole;
         }},
        {"context.json",
         [](const fs::path& support) {
             testkit::write_file(support / "context.json",
                                 R"({"adapter":"zoom","participants":[],"speaking":[],"captions":[]})");
             return support / "context.json";
         },
         std::size_t{16} * 1024 * 1024,
         [](const fs::path& support) { return read_call_context(support).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        const fs::path file = c.write(dir.path());
        ASSERT_TRUE(c.reads(dir.path()));
        std::string text = testkit::read_file(file);
        // Padding with spaces leaves the JSON valid, so size is the one thing that can cause a
        // refusal. The text must start out shorter than the limit, or this would cut it.
        text.resize(c.limit, ' ');
        testkit::write_file(file, text);
        EXPECT_TRUE(c.reads(dir.path())) << "at the limit";
        text.push_back('\n');
        testkit::write_file(file, text);
        EXPECT_FALSE(c.reads(dir.path())) << "one byte over";
    }
}

// Nesting deeper than any record is refused while parsing, on both paths.
TEST(FileLimits, DeepNestingIsRefusedNotBuilt) {
    // The brackets balance, so depth alone is at fault; 100000 levels would strain the stack of a
    // recursive parser that had no limit.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto node = json::parse_node(deep);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message, "recursion limit exceeded");
    EXPECT_FALSE(json::parse_json_value(deep));
    // The same nesting placed inside a settings field must be refused by the typed reader too.
    EXPECT_FALSE(read_prefs(R"({"words":)" + deep + "}"));
}

}  // namespace
