// The change notice: which hook a path reaches, and the writers of a real
// support folder reporting to it (and not reporting a hook's own writes).
#include "vobi-core/records/change_hooks.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/records/time_text.hpp"

namespace {

using namespace vobi;
namespace fs = std::filesystem;

// Records every path it is told of; a test may give it work to do while it
// records.
class Recorder final : public ChangeHook {
public:
    using ChangeHook::ChangeHook;
    std::function<void(const fs::path&)> also;

    void sync_record_file_written(const fs::path& path) override {
        {
            const std::lock_guard lock(mutex_);
            seen_.push_back(path);
        }
        if (also) also(path);
    }
    std::vector<fs::path> seen() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<fs::path> seen_;
};

TEST(ChangeHooks, WithoutAHookTheNoticeFindsNone) {
    for (const fs::path path : {"/", "", "relative/settings.json", "/home/u/.local/share/Vobi/people.json"}) {
        EXPECT_EQ(find_change_hook(path), nullptr) << path;
        notify_change_hook(path);
    }
}

TEST(ChangeHooks, APathReachesTheFirstLiveHookWhoseRootHoldsIt) {
    const auto wide = std::make_shared<Recorder>("/data/Vobi/Meetings");
    const auto narrow = std::make_shared<Recorder>("/data/Vobi/");
    auto dropped = std::make_shared<Recorder>("/data/Vobi/Meetings/1-a");
    register_change_hook(dropped);
    register_change_hook(wide);
    register_change_hook(narrow);
    dropped.reset();
    struct Case {
        fs::path path;
        const Recorder* hook;
    };
    const Case cases[] = {
        {"/data/Vobi/Meetings/1-a/meeting.json", wide.get()},  // the earlier of two that hold it
        {"/data/Vobi/Meetings", wide.get()},
        {"/data/Vobi/settings.json", narrow.get()},
        {"/data/Vobi", narrow.get()},
        {"/data/VobiOld/settings.json", nullptr},  // whole components only
        {"/data/Vob", nullptr},
        {"/data", nullptr},
        {"data/Vobi/settings.json", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(find_change_hook(c.path).get(), c.hook) << c.path;
}

TEST(ChangeHooks, TheWritersReportWhatTheyWroteButNotWhatTheHookWrites) {
    testkit::TempDir support;
    const auto hook = std::make_shared<Recorder>(support.path());
    register_change_hook(hook);
    // While it records, the hook writes a file of its own on its thread (not
    // reported back) and has another thread write one (reported).
    hook->also = [&](const fs::path& path) {
        if (path.filename() != "settings.json") return;
        ASSERT_TRUE(write_file_atomically(support / "mirror.json", "{}"));
        std::jthread other([&] { ASSERT_TRUE(write_file_atomically(support / "other.json", "{}")); });
    };

    ASSERT_TRUE(write_file_atomically(support / "settings.json", "{}"));
    Meeting m;
    m.id = "1-a";
    m.app = "Zoom";
    m.started_at = *parse_time_text("2024-05-01T09:30:00Z");
    ASSERT_TRUE(create_meeting(support.path(), m));
    ASSERT_TRUE(save_meeting(support.path(), m));
    ASSERT_TRUE(delete_meeting(support.path(), "1-a"));
    // A write that fails reports nothing.
    EXPECT_FALSE(write_file_atomically(support / "no-folder" / "x.json", "{}"));

    const fs::path record = support / "Meetings" / "1-a" / "meeting.json";
    const std::vector<fs::path> seen = hook->seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), support / "settings.json"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), support / "other.json"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), support / "mirror.json"), 0);
    EXPECT_GE(std::count(seen.begin(), seen.end(), record), 2);  // saved, then removed
    EXPECT_EQ(seen.back(), record);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), support / "no-folder" / "x.json"), 0);
}

}  // namespace
