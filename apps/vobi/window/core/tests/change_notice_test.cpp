// The window's edits of people and calls give the change notice for every
// file they rewrite, through the shared writers, to a hook rooted at the
// support folder.
#include <algorithm>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <vobi-core/records/change_hooks.hpp>

#include "people_fixture.hpp"
#include "vobi-window/people_services.hpp"

using namespace vobi::window;
using namespace people_fixture;

namespace {

// Keeps each reported path as text relative to the hook's root, in a set: a file written twice
// counts once and the order of writes does not matter.
class Recorder final : public vobi::ChangeHook {
public:
    using ChangeHook::ChangeHook;
    // lexically_relative works on the text alone and never looks at the disk, so a path has to be
    // spelled with the same root as the hook's: root/Meetings/m1/meeting.json becomes
    // "Meetings/m1/meeting.json".
    void sync_record_file_written(const fs::path& path) override {
        const std::lock_guard lock(mutex_);
        seen_.insert(path.lexically_relative(root()).string());
    }
    // Hands over the set and leaves an empty one under the same lock, so no notice is lost between
    // reading and clearing, and each expectation sees only what came since the last take.
    std::set<std::string> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mutex_;
    std::set<std::string> seen_;
};

TEST(ChangeNotice, PeopleEditsAndAReprocessRestoreReportTheFilesTheyRewrote) {
    Folder folder;
    const auto hook = std::make_shared<Recorder>(folder.support());
    vobi::register_change_hook(hook);
    folder.people({person("P-ANA", "Ana", 0, {"https://t.me/ana"}), person("P-BO", "Bo")});
    folder.meeting(meeting_value("m1", "2024-06-03T12:05:00Z",
                                 {{"voices", json::array({{{"label", "Speaker 1"}, {"person", "P-ANA"},
                                                           {"name", "Ana"}, {"link", "https://t.me/ana"}}})}}));
    folder.meeting(meeting_value("m2", "2024-06-04T12:05:00Z", {{"invitees", {"Bo"}}}));

    // The link stands in Ana's record and in the voice entry of m1, so both files change. The
    // whole set is compared: a needless rewrite of m2, or a notice from the fixture's own writes
    // above, would fail here.
    ASSERT_TRUE(remove_person_link(folder.support(), "P-ANA", "https://t.me/ana"));
    EXPECT_EQ(hook->take(), (std::set<std::string>{"people.json", "Meetings/m1/meeting.json"}));

    ASSERT_TRUE(rename_person_everywhere(folder.support(), "P-BO", "Bob", 1000.0, nullptr));
    EXPECT_EQ(hook->take(), (std::set<std::string>{"people.json", "Meetings/m2/meeting.json"}));

    // A pending reprocess of m1 is put back first: its restored files are
    // reported too.
    const fs::path dir = folder.support() / "Meetings" / "m1";
    const ReprocessBackup backup{folder.bytes("Meetings/m1/meeting.json"), std::string("{}"), false, std::nullopt};
    testkit::write_file(dir / "before-reprocess.json", backup_json_text(backup));
    ASSERT_TRUE(cancel_pending_reprocess(folder.support(), "m1"));
    const auto restored = hook->take();
    // Looks for these two by count, so other files the restore touches may be reported as well.
    for (const std::string file : {"Meetings/m1/meeting.json", "Meetings/m1/voices.json"}) {
        EXPECT_EQ(restored.count(file), 1u) << file;
    }

    // The backup was taken from m1 after the link was removed, so the restored meeting still ties
    // a voice to P-ANA and has to be rewritten.
    ASSERT_TRUE(forget_person_everywhere(folder.support(), "P-ANA", nullptr, 2000.0));
    const auto forgotten = hook->take();
    for (const std::string file : {"people.json", "Meetings/m1/meeting.json"}) {
        EXPECT_EQ(forgotten.count(file), 1u) << file;
    }
}

}  // namespace
