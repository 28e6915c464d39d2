// The Markdown notes files of the export folder and the names of the files
// the window writes, on real folders.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <vobi-core/records/time_text.hpp>

#include "views_fixture.hpp"
#include "vobi-window/notes_export.hpp"

using namespace vobi;
using namespace vobi::window;
namespace fs = std::filesystem;

namespace {

Meeting weekly() {
    Meeting m = views_fixture::meeting();
    m.model = "fast";
    Voice ana;
    ana.label = "Speaker 1";
    ana.name = " Ana \"A\" \\ ";
    Voice unnamed;
    unnamed.label = "Speaker 2";
    Voice line_break;
    line_break.label = "Speaker 3";
    line_break.name = "Bo\nB";
    m.voices = {ana, unnamed, line_break};
    m.notes = Notes{.actions = {Action{.at = {}, .deadline = "Friday", .done = true, .owner = " Ann ", .task = "Send"},
                                Action{.at = {}, .deadline = " ", .done = {}, .owner = "", .task = "Call"}},
                    .decisions = {"Ship"},
                    .names = {},
                    .sections = {},
                    .summary = {"One", "Two"},
                    .title = "Weekly"};
    m.scratchpad = "  mine \n";
    return m;
}

TEST(NotesExport, TheDocumentHasItsFrontMatterAndTheNotesAsWritten) {
    EXPECT_EQ(notes_markdown_document(weekly()),
              "---\nid: \"m1\"\ntitle: \"Weekly\"\ndate: 2024-03-05\nstarted_at: \"2024-03-05T15:07:00+00:00\"\n"
              "app: \"Zoom\"\nmodel: \"fast\"\nparticipants:\n  - \"Ana \\\"A\\\" \\\\\"\n  - \"Bo B\"\n"
              "source: vobi\n---\n\n# Weekly\n\n- One\n- Two\n\n## Decisions\n\n- Ship\n\n## Next steps\n\n"
              "- [x] Send (Ann) [due: Friday]\n- [ ] Call\n\n## My notes\n\nmine\n");

    // Sections stand in for the summary; no notes and no event: "Call Notes".
    Meeting sections = weekly();
    sections.notes->sections = {Section{.heading = "Plan", .items = {Item{.text = "Dates", .details = {"June", "July"}}}}};
    sections.notes->decisions.clear();
    sections.notes->actions.clear();
    sections.scratchpad.reset();
    sections.voices.reset();
    sections.app = " ";
    sections.model.reset();
    EXPECT_EQ(notes_markdown_document(sections),
              "---\nid: \"m1\"\ntitle: \"Weekly\"\ndate: 2024-03-05\nstarted_at: \"2024-03-05T15:07:00+00:00\"\n"
              "source: vobi\n---\n\n# Weekly\n\n## Plan\n\n- Dates\n  - June\n  - July\n\n");
    Meeting bare = sections;
    bare.notes.reset();
    EXPECT_NE(notes_markdown_document(bare).find("title: \"Call Notes\"\n"), std::string::npos);
    EXPECT_TRUE(notes_markdown_document(bare).ends_with("---\n\n# Call Notes\n\n"));

    // Fractions of a second in the fewest of 3, 6 or 9 digits.
    for (const auto& [nanos, text] : std::initializer_list<std::pair<std::uint32_t, std::string>>{
             {500'000'000, "15:07:00.500+00:00"}, {123'000, "15:07:00.000123+00:00"}, {1'500, "15:07:00.000001500+00:00"}}) {
        Meeting m = bare;
        m.started_at.nanos = nanos;
        EXPECT_NE(notes_markdown_document(m).find("started_at: \"2024-03-05T" + text + "\""), std::string::npos) << text;
    }
}

TEST(NotesExport, SlugsAndFileNames) {
    struct Slug {
        std::string title;
        std::string want;
    };
    const Slug slugs[] = {
        {"Q3: Plan / Budget", "q3-plan-budget"}, {"\u00c9t\u00e9", "t"},        {"\u00e9\u00e9", "call-notes"},
        {"---", "call-notes"},                   {"   ", "call-notes"},          {"a__b..c", "a-b-c"},
        {std::string(80, 'A'), std::string(56, 'a')},
    };
    for (const Slug& s : slugs) EXPECT_EQ(export_slug(s.title), s.want) << s.title;

    struct Name {
        std::string title;
        std::string want;
    };
    const Name names[] = {
        {".hidden", "hidden"},
        {"..a", "a"},
        {"a/b:c", "a b c"},
        {"", "Vobi"},
        {"?*|", "Vobi"},
        {"x\u200by\u2028z\tw", "x y z w"},
        {"  two   words ", "two words"},
        {std::string(150, 'q'), std::string(100, 'q')},
        {std::string(99, 'q') + " " + std::string(5, 'r'), std::string(99, 'q')},
    };
    for (const Name& n : names) {
        EXPECT_EQ(export_file_name(n.title, "2024-03-05", "md"), n.want + " - 2024-03-05.md") << n.title;
    }
    EXPECT_EQ(trim_spaces("\u3000\t a b \u00a0\n"), "a b \u00a0\n");
    EXPECT_EQ(skip_graphemes("e\u0301x", 1), "x");
    EXPECT_EQ(skip_graphemes("ab", 3), "");
}

TEST(NotesExport, AFileIsWrittenIntoTheFolderThroughItsTemporaryName) {
    testkit::TempDir dir;
    const fs::path folder = dir / "a" / "b";
    const auto path = export_notes_to_folder(folder, weekly());
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, folder / "2024-03-05-weekly.md");
    EXPECT_EQ(testkit::read_file(*path), notes_markdown_document(weekly()));
    // No temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // Written again, the file is replaced.
    Meeting changed = weekly();
    changed.notes->summary = {"Three"};
    ASSERT_TRUE(export_notes_to_folder(folder, changed).has_value());
    EXPECT_EQ(testkit::read_file(*path), notes_markdown_document(changed));

    // An id that is no meeting id would name a path outside the folder.
    Meeting escaping = weekly();
    escaping.id = "../../outside";
    const auto refused = export_notes_to_folder(folder, escaping);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("not the id of a call"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(dir / "outside.tmp"));

    // A link planted at the name an earlier export used, symbolic or hard,
    // is not written through, and does not stop this export or the next.
    testkit::write_file(dir / "target", "keep");
    for (const bool symbolic : {true, false}) {
        const fs::path planted = folder / ".vobi-export-m1.tmp";
        const auto plant = symbolic ? ::symlink : ::link;
        ASSERT_EQ(plant((dir / "target").c_str(), planted.c_str()), 0);
        const auto linked = export_notes_to_folder(folder, weekly());
        ASSERT_TRUE(linked.has_value()) << linked.error();
        EXPECT_EQ(testkit::read_file(*linked), notes_markdown_document(weekly()));
        EXPECT_EQ(testkit::read_file(dir / "target"), "keep");
        ASSERT_TRUE(export_notes_to_folder(folder, changed).has_value());
        EXPECT_EQ(testkit::read_file(*path), notes_markdown_document(changed));
        EXPECT_EQ(testkit::read_file(dir / "target"), "keep");
        fs::remove(planted);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }

    // A file where the folder should be: the system's error, nothing written.
    testkit::write_file(dir / "file", "");
    const auto blocked = export_notes_to_folder(dir / "file" / "notes", weekly());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().find((dir / "file" / "notes").string()), std::string::npos) << blocked.error();
}

// Two exports of one call at the same moment, as two windows make them, one
// before its retitling and one after: each target reported saved holds its
// own export's text, and no temporary file is left.
TEST(NotesExport, TwoExportsOfOneCallAtOnceNeverMix) {
    // An export folder in memory where there is one: its flushes cost
    // nothing, so the many rounds stay quick.
    testkit::ScopedEnv env;
    if (std::error_code ec; fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
        env.set("TMPDIR", "/dev/shm");
    testkit::TempDir dir;
    const fs::path folder = dir / "Notes";
    constexpr int rounds = 2000;
    Meeting exports[2] = {weekly(), weekly()};
    exports[1].notes->title = "Monthly";
    std::barrier start(2);
    std::array<std::vector<std::string>, 2> failures;
    const auto exporter = [&](int k) {
        Meeting meeting = exports[k];
        for (int round = 0; round < rounds; ++round) {
            meeting.scratchpad = "round " + std::to_string(round);
            const std::string text = notes_markdown_document(meeting);
            start.arrive_and_wait();
            const auto saved = export_notes_to_folder(folder, meeting);
            if (!saved) {
                failures[k].push_back(saved.error());
            } else if (testkit::read_file(*saved) != text) {
                failures[k].push_back("round " + std::to_string(round) + ": " + saved->filename().string() +
                                      " holds another export's text");
            }
            // Both exports of the round are read back before either writes
            // again.
            start.arrive_and_wait();
        }
    };
    std::thread other(exporter, 1);
    exporter(0);
    other.join();
    for (const auto& failed : failures) {
        EXPECT_TRUE(failed.empty()) << failed.size() << " failed, the first: " << failed.front();
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"2024-03-05-weekly.md", "2024-03-05-monthly.md"}));
}

TEST(NotesExport, OnlyAnAbsoluteFolderWithoutControlCharactersIsTaken) {
    EXPECT_TRUE(check_export_folder("/home/ann/Notes").has_value());
    EXPECT_TRUE(check_export_folder("/home/ann/Notes \u00e9t\u00e9").has_value());
    for (const std::string& folder : {std::string("Notes"), std::string("./Notes"), std::string("~/Notes"),
                                     std::string("/home/ann\nNotes"), std::string("/home/ann/\0x", 12)}) {
        EXPECT_FALSE(check_export_folder(folder).has_value()) << folder;
    }
}

}  // namespace
