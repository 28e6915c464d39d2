// Forget Everything after a voice or a person was given a new name: every
// call keeps the name its voices showed, on both devices of a library as on a
// device without sync, whichever device took each step. Two folders of one
// library, exchanging as the engine's sync service does, beside a copy that
// never syncs; every step goes through the window's own commands.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <vobi-core/memory/memory_people.hpp>

#include "synced_devices.hpp"
#include "vobi-window/meeting_edits.hpp"
#include "vobi-window/memory_pane.hpp"
#include "vobi-window/people_services.hpp"

namespace {

namespace fs = std::filesystem;
using namespace synced_devices;
using nlohmann::json;

constexpr double t0 = 1709651220;

using Step = std::function<void(const fs::path& support, double now)>;

Step name_voice(std::string name) {
    return [name](const fs::path& support, double now) {
        ASSERT_TRUE(vobi::window::name_voice_in_meeting(support, "m1", "Speaker 1", name, now)) << name;
    };
}

Step memory(bool on) {
    return [on](const fs::path& support, double now) {
        ASSERT_TRUE(vobi::window::apply_memory_change(support, vobi::window::memory_change::On{on}, now, [] {}));
    };
}

Step both(Step first, Step second) {
    return [first, second](const fs::path& support, double now) {
        first(support, now);
        second(support, now);
    };
}

Step rename_bob(std::string name) {
    return [name](const fs::path& support, double now) {
        const auto renamed = vobi::window::rename_person_everywhere(support, "p-bob", name, now, nullptr);
        ASSERT_TRUE(renamed && *renamed) << name;
    };
}

void forget_everything(const fs::path& support, double now) {
    const auto forgot =
        vobi::window::apply_memory_change(support, vobi::window::memory_change::ForgetEverything{}, now, [] {});
    ASSERT_TRUE(forgot) << forgot.error();
}

// The call's voices as the user sees them: who is linked to a person, not
// under which id, since each device that names someone new makes its own.
json shown_voices(const fs::path& support) {
    json voices = voices_of(support, "m1");
    if (!voices.is_array()) return voices;
    for (json& voice : voices) {
        if (voice.contains("person")) voice["person"] = "linked";
    }
    return voices;
}

TEST(SyncedForgetting, ForgettingEverythingKeepsTheNameEachVoiceShowedLast) {
    const json bob = {{"label", "Speaker 1"}, {"name", "Bob Stone"}, {"person", "p-bob"}};
    const json nameless = {{"label", "Speaker 1"}};
    const struct {
        const char* what;
        json voice;  // the call's voice before the steps
        std::vector<Step> steps;
    } sequences[] = {
        {"Bob Stone renamed Robert", bob, {rename_bob("Robert")}},
        {"a voice named Dan, then Zed", nameless, {name_voice("Dan"), name_voice("Zed")}},
        {"a voice named Eve with memory off, then Dan with memory on",
         nameless,
         {both(memory(false), name_voice("Eve")), both(memory(true), name_voice("Dan"))}},
    };
    // Which device takes each step, Forget Everything last.
    const std::vector<std::string> takers[] = {{"AA", "BA", "AB", "BB"}, {"AAA", "BAA", "ABA", "BBA", "AAB"}};
    for (const auto& sequence : sequences) {
        for (const std::string& who : takers[sequence.steps.size() - 1]) {
            SCOPED_TRACE(std::string(sequence.what) + ", steps taken on " + who);
            Device a;
            Device b;
            testkit::TempDir plain;
            const fs::path u = plain.path();
            double now = t0;
            ASSERT_TRUE(
                vobi::save_people(a.support, {vobi::Person{.id = "p-bob", .name = "Bob Stone", .last_heard = now}}));
            json m = {{"id", "m1"}, {"app", "Zoom"}, {"status", "ready"}, {"startedAt", "2024-03-05T14:00:00Z"}};
            m["turns"] = json::array({{{"speaker", "Speaker 1"}, {"start", 0.0}, {"end", 2.0}, {"text", "hola"}}});
            m["voices"] = json::array({sequence.voice});
            write_meeting(a.support, m);
            session(a, b, now += 1);
            ASSERT_EQ(voices_of(b.support, "m1"), m["voices"]);
            copy_unsynced(a.support, u);

            const auto same_calls = [&](const std::string& when) {
                for (const fs::path& support : {a.support, b.support}) {
                    SCOPED_TRACE((support == a.support ? "A " : "B ") + when);
                    EXPECT_EQ(shown_voices(support), shown_voices(u));
                    EXPECT_EQ(vobi::load_people(support).size(), vobi::load_people(u).size());
                }
            };
            for (std::size_t k = 0; k < who.size(); ++k) {
                const fs::path& taker = who[k] == 'A' ? a.support : b.support;
                now += 1;
                for (const fs::path& support : {taker, u}) {
                    if (k < sequence.steps.size())
                        sequence.steps[k](support, now);
                    else
                        forget_everything(support, now);
                }
                session(a, b, now += 1);
                same_calls("after step " + std::to_string(k + 1));
            }
            ASSERT_TRUE(vobi::load_people(u).empty());
            session(a, b, now += 1);
            same_calls("a session later");
        }
    }
}

// Naming a person's voice in one call renames the person, and sync shows
// the new name in the person's other calls too: Forget Everything keeps it
// there, on both devices, as they showed it.
TEST(SyncedForgetting, APersonRenamedInOneCallKeepsTheNewNameInEveryCall) {
    for (const std::string who : {"AA", "AB", "BA"}) {
        SCOPED_TRACE("renamed on " + who.substr(0, 1) + ", everything forgotten on " + who.substr(1));
        Device a;
        Device b;
        double now = t0;
        for (const char* id : {"m1", "m2"}) {
            json m = {{"id", id}, {"app", "Zoom"}, {"status", "ready"}, {"startedAt", "2024-03-05T14:00:00Z"}};
            m["turns"] = json::array({{{"speaker", "Speaker 1"}, {"start", 0.0}, {"end", 2.0}, {"text", "hola"}}});
            m["voices"] = json::array({{{"label", "Speaker 1"}}});
            write_meeting(a.support, m);
            ASSERT_TRUE(vobi::window::name_voice_in_meeting(a.support, id, "Speaker 1", "Dan", now));
        }
        ASSERT_EQ(vobi::load_people(a.support).size(), 1U);
        session(a, b, now += 1);
        Device& renamer = who[0] == 'A' ? a : b;
        ASSERT_TRUE(vobi::window::name_voice_in_meeting(renamer.support, "m1", "Speaker 1", "Zed", now += 1));
        session(a, b, now += 1);
        for (const fs::path& support : {a.support, b.support})
            ASSERT_EQ(voices_of(support, "m2").at(0).value("name", ""), "Zed");
        forget_everything((who[1] == 'A' ? a : b).support, now += 1);
        for (int k = 0; k < 2; ++k) {
            session(a, b, now += 1);
            for (const fs::path& support : {a.support, b.support}) {
                SCOPED_TRACE((support == a.support ? "A" : "B") + std::string(" after session ") +
                             std::to_string(k + 1));
                EXPECT_TRUE(vobi::load_people(support).empty());
                for (const char* id : {"m1", "m2"})
                    EXPECT_EQ(voices_of(support, id).at(0).value("name", ""), "Zed") << id;
            }
        }
    }
}

}  // namespace
