// A voice named in the window on a synced device ends as on a device
// without sync: two folders of one library, exchanging as the engine's sync
// service does, beside a copy that never syncs.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include <vobi-core/memory/memory_people.hpp>

#include "synced_devices.hpp"
#include "vobi-window/meeting_edits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace synced_devices;
using nlohmann::json;

constexpr double now = 1709651220;

// With memory off or paused, naming a person's voice otherwise renames
// nobody: the voice's own name is the one both devices show after a
// session, as on the device without sync, also when it differs from the
// person's only in case or accents.
TEST(SyncedNaming, AVoiceRenamedWhileMemoryTakesNoNameKeepsItThroughASession) {
    const struct {
        const char* what;
        std::string settings;
        std::string name;
    } cases[] = {
        {"memory off", R"({"memory":false})", "Eve"},
        {"memory paused", fmt::format(R"({{"memoryPausedUntil":{}}})", now + 3600), "Eve"},
        {"memory off, the case changed", R"({"memory":false})", "ana lópez"},
        {"memory paused, the accent dropped", fmt::format(R"({{"memoryPausedUntil":{}}})", now + 3600), "Ana Lopez"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device a;
        Device b;
        testkit::TempDir plain;
        const fs::path u = plain.path();
        ASSERT_TRUE(vobi::save_people(a.support, {vobi::Person{.id = "p1", .name = "Ana López", .last_heard = now}}));
        json m = {{"id", "m1"}, {"app", "Zoom"}, {"status", "ready"}, {"startedAt", "2024-03-05T14:00:00Z"}};
        m["turns"] = json::array({{{"speaker", "Speaker 1"}, {"start", 0.0}, {"end", 2.0}, {"text", "hola"}}});
        m["voices"] = json::array({{{"label", "Speaker 1"}, {"name", "Ana López"}, {"person", "p1"}}});
        write_meeting(a.support, m);
        testkit::write_file(a.support / "settings.json", c.settings);
        session(a, b, now);
        ASSERT_EQ(voices_of(b.support, "m1"), m["voices"]);
        copy_unsynced(a.support, u);

        for (const fs::path& support : {a.support, u})
            ASSERT_TRUE(vobi::window::name_voice_in_meeting(support, "m1", "Speaker 1", c.name, now + 1));
        ASSERT_EQ(voices_of(u, "m1").at(0).value("name", ""), c.name);
        EXPECT_EQ(vobi::load_people(u).at(0).name, "Ana López") << "memory renamed nobody";
        session(a, b, now + 2);
        for (const fs::path& support : {a.support, b.support}) {
            SCOPED_TRACE(support == a.support ? "A" : "B");
            EXPECT_EQ(voices_of(support, "m1"), voices_of(u, "m1"));
            EXPECT_EQ(vobi::load_people(support).at(0).name, "Ana López");
        }
    }
}

}  // namespace
