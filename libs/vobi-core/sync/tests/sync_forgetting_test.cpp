// What the user asks to forget stays forgotten on both devices of a library:
// forgetting everything on one device empties the people memory of both
// while every call keeps its voices, as on a device without sync, and a
// voice whose person was forgotten keeps no name, however the library
// changes afterwards. Two support folders with a store each, exchanging as
// the driver does.

#include <gtest/gtest.h>

#include "folder_testing.hpp"
#include "vobi-core/memory/forget_rule.hpp"
#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_recorder.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

constexpr double t0 = 1700000000.0;

Person person(std::string id, std::string name, VoicePrint print, std::vector<std::string> links = {}) {
    Person p{.id = std::move(id), .name = std::move(name), .prints = {std::move(print)}, .last_heard = t0};
    for (const std::string& url : links) p.links.push_back(make_link(url, std::nullopt, t0));
    return p;
}

// Forget Everything as the window does it to the files.
void forget_everything_in_files(const fs::path& support) {
    ASSERT_TRUE(erase_people_memory(support));
    erase_memory_folder(support);
}

// Forget Everything as the window does it on a device with a store: the
// store first, then the files.
void forget_everything(Device& d, double now) {
    expect_ok(sync_record_forget_everything(d.recorder(), now));
    forget_everything_in_files(d.support);
}

// Forgetting one person as the window does it: out of people.json, the name
// into forgotten.json, and the person's voices scrubbed by the one rule.
void forget_person_and_voices(const fs::path& support, const std::string& id) {
    std::string name;
    for (const Person& p : load_people(support)) {
        if (p.id == id) name = p.name;
    }
    forget_person(support, id);
    const Forgetting forgetting{
        .person = [&](std::string_view p) { return p == id; },
        .name = [&](std::string_view n) { return n == name; },
        .suggestion = [&](std::string_view s, bool) { return s == name; },
        .reason = [](std::string_view) { return false; },
        .link = [](std::string_view) { return false; },
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(support / "Meetings", ec)) {
        json value = read_meeting_value(support, entry.path().filename().string());
        const json before = value;
        std::vector<std::string> dropped;
        forget_in_meeting_value(value, forgetting, dropped);
        if (value != before) write_meeting(support, value);
    }
}

// What a device still knows of people: in people.json, in its store's
// view, and in person rows other than deletions.
struct Known {
    std::vector<std::string> in_file;
    std::vector<std::string> in_view;
    std::vector<std::string> person_cells;  // "<id> <field> <key>", deletions left out
    bool forgotten_file = false;
};

Known known_on(Device& d) {
    Known out;
    const PeopleLoad file = load_people_checked(d.support);
    EXPECT_NE(file.state, PeopleFileState::damaged) << d.support;
    for (const Person& p : file.people) out.in_file.push_back(p.id + " " + p.name);
    const PeopleLibraryView view = ok(load_people_library_view(d.recorder().store));
    for (const auto& [id, p] : view.people) out.in_view.push_back(id + " " + p.name);
    for (const std::string& id : ok(sync_list_objects(d.recorder().store, "person"))) {
        for (const Row& r : ok(sync_rows_of_object(d.recorder().store, "person", id))) {
            if (r.ty != RowType::tombstone && !r.value.is_null())
                out.person_cells.push_back(id + " " + r.id.field + " " + r.id.key);
        }
    }
    out.forgotten_file = fs::exists(forgotten_path(d.support));
    return out;
}

std::vector<std::string> names_in_file(const fs::path& support) {
    std::vector<std::string> out;
    for (const Person& p : load_people(support)) out.push_back(p.id + " " + p.name);
    return out;
}

TEST(SyncForgetting, ForgettingEverythingEmptiesBothDevicesAndNamingAfterwardsSyncs) {
    Device a(1);
    Device b(2);
    double now = t0;
    write_meeting(a.support, new_meeting("m1", "kept"));
    save_people_file(a.support, {person("P-ANN", "Ann", {1, 0, 0, 0}, {"mailto:ann@example.com"}),
                                 person("P-CARL", "Carl", {0, 0, 1, 0})});
    save_people_file(b.support, {person("P-BOB", "Bob", {0, 1, 0, 0}, {"https://t.me/bob"})});
    exchange(a, b, now += 1);
    // A forgotten name, so that the forgotten list has something to reset.
    forget_person(a.support, "P-CARL");
    exchange(a, b, now += 1);
    const std::vector<std::string> both{"P-ANN Ann", "P-BOB Bob"};
    ASSERT_EQ(names_in_file(a.support), both);
    ASSERT_EQ(names_in_file(b.support), both);
    ASSERT_TRUE(fs::exists(forgotten_path(b.support)));

    forget_everything(a, now += 1);
    for (int session = 1; session <= 2; ++session) {
        exchange(a, b, now += 1);
        for (Device* d : {&a, &b}) {
            SCOPED_TRACE("session " + std::to_string(session) + (d == &a ? ", A" : ", B"));
            const Known k = known_on(*d);
            EXPECT_EQ(k.in_file, std::vector<std::string>{});
            EXPECT_EQ(k.in_view, std::vector<std::string>{});
            EXPECT_EQ(k.person_cells, std::vector<std::string>{});  // no name, print or link left
            EXPECT_FALSE(k.forgotten_file);
            EXPECT_EQ(ok(sync_referenced_blob_hashes(d->recorder().store)), HashSet{});
            EXPECT_TRUE(fs::exists(meeting_dir(d->support, "m1") / "meeting.json"));  // the calls stay
        }
    }

    // People named afterwards, on either device, travel as usual; an old
    // name given again included.
    save_people_file(b.support, {person("P-ANN-2", "Ann", {0, 0, 0, 1})});
    exchange(a, b, now += 1);
    EXPECT_EQ(names_in_file(a.support), std::vector<std::string>{"P-ANN-2 Ann"});
    std::vector<Person> on_a = load_people(a.support);
    on_a.push_back(person("P-EVE", "Eve", {0.5F, 0.5F, 0, 0}));
    save_people_file(a.support, on_a);
    exchange(a, b, now += 1);
    const std::vector<Person> on_b = load_people(b.support);
    ASSERT_EQ(on_b.size(), 2U);
    EXPECT_EQ(on_b[1].name, "Eve");
    EXPECT_EQ(on_b[1].prints, on_a[1].prints);
    EXPECT_EQ(mirrored_files(a.support), mirrored_files(b.support));
}

// The voices of a call, or null when there is no such call.
json voices_of(const fs::path& support, const std::string& id) {
    const json m = read_meeting_value(support, id);
    if (!m.is_object()) return nullptr;
    return m.value("voices", json::array());
}

// Copies the files a user's programs write (people, memory, calls), not the
// sync folder: a device that never synced, holding what this one holds.
void copy_unsynced(const fs::path& from, const fs::path& to) {
    for (const char* name : {"people.json", "memory", "Meetings"}) {
        if (fs::exists(from / name)) fs::copy(from / name, to / name, fs::copy_options::recursive);
    }
}

// Forget Everything keeps every call as it is: a voice linked to a person,
// with the person's address, and a named voice with no person stay on both
// synced devices exactly as on a device without sync, and the people stay
// gone through later sessions.
TEST(SyncForgetting, ForgettingEverythingKeepsTheCallsAsADeviceWithoutSyncDoes) {
    Device a(1);
    Device b(2);
    testkit::TempDir unsynced;
    const fs::path u = unsynced.path();
    double now = t0;
    json m = new_meeting("m1", "a call");
    m["turns"] = json::array({json{{"speaker", "Speaker 1"}, {"start", 0.0}, {"end", 2.0}, {"text", "hola"}},
                              json{{"speaker", "Speaker 2"}, {"start", 2.0}, {"end", 4.0}, {"text", "hi"}}});
    m["voices"] = json::array({json{{"label", "Speaker 1"},
                                    {"name", "Ana López"},
                                    {"person", "p1"},
                                    {"link", "https://t.me/ana"},
                                    {"why", "Ana López said so"}},
                               json{{"label", "Speaker 2"}, {"name", "Bob"}}});
    m["invitees"] = json::array({"Ana López", "Bob"});
    write_meeting(a.support, m);
    save_people_file(a.support, {person("p1", "Ana López", {1, 0, 0, 0}, {"https://t.me/ana"})});
    exchange(a, b, now += 1);
    ASSERT_EQ(names_in_file(b.support), std::vector<std::string>{"p1 Ana López"});
    const json voices = voices_of(a.support, "m1");
    ASSERT_EQ(voices_of(b.support, "m1"), voices);
    copy_unsynced(a.support, u);

    forget_everything(a, now += 1);
    forget_everything_in_files(u);
    ASSERT_EQ(voices_of(u, "m1"), voices);
    for (int session = 1; session <= 2; ++session) {
        exchange(a, b, now += 1);
        for (Device* d : {&a, &b}) {
            SCOPED_TRACE("session " + std::to_string(session) + (d == &a ? ", A" : ", B"));
            const Known k = known_on(*d);
            EXPECT_EQ(k.in_file, std::vector<std::string>{});
            EXPECT_EQ(k.in_view, std::vector<std::string>{});
            EXPECT_EQ(k.person_cells, std::vector<std::string>{});
            EXPECT_EQ(voices_of(d->support, "m1"), voices_of(u, "m1"));
            EXPECT_EQ(read_meeting_value(d->support, "m1")["invitees"], m["invitees"]);
        }
    }
    EXPECT_EQ(names_in_file(u), std::vector<std::string>{});
    EXPECT_EQ(mirrored_files(a.support), mirrored_files(b.support));

    // Named again afterwards on B: a new person, who travels as usual, and
    // the call still as the user left it.
    save_people_file(b.support, {person("p2", "Ana López", {0, 1, 0, 0})});
    exchange(a, b, now += 1);
    EXPECT_EQ(names_in_file(a.support), std::vector<std::string>{"p2 Ana López"});
    EXPECT_EQ(voices_of(a.support, "m1"), voices);
}

json meeting_with_voice() {
    json m = new_meeting("m1", "a call");
    m["turns"] = json::array({json{{"speaker", "Speaker 1"}, {"start", 0.0}, {"end", 2.0}, {"text", "hola"}}});
    m["voices"] = json::array({json{{"label", "Speaker 1"}, {"name", "Ana López"}, {"person", "p1"}}});
    return m;
}

json voice_on(const fs::path& support) {
    const json m = read_meeting_value(support, "m1");
    if (!m.is_object() || !m.contains("voices") || m["voices"].empty()) return nullptr;
    return m["voices"][0];
}

TEST(SyncForgetting, AForgottenVoiceStaysNamelessWhenAnotherOfItsNameIsKnown) {
    const struct {
        const char* what;
        bool named_before;  // B names the other Ana before the forgetting reaches it
    } cases[] = {{"the other Ana known on B before the forgetting arrives", true},
                 {"the other Ana named on B afterwards", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device a(1);
        Device b(2);
        double now = t0;
        write_meeting(a.support, meeting_with_voice());
        save_people_file(a.support, {person("p1", "Ana López", {1, 0, 0, 0})});
        exchange(a, b, now += 1);
        ASSERT_EQ(voice_on(b.support).value("name", ""), "Ana López");

        const auto name_other_ana = [&] {
            std::vector<Person> people = load_people(b.support);
            people.push_back(person("p2", "Ana López", {0, 1, 0, 0}));
            save_people_file(b.support, people);
        };
        forget_person_and_voices(a.support, "p1");
        ASSERT_FALSE(voice_on(a.support).contains("name"));
        if (c.named_before) name_other_ana();
        exchange(a, b, now += 1);
        if (!c.named_before) name_other_ana();
        for (int k = 0; k < 3; ++k) exchange(a, b, now += 1);

        ASSERT_EQ(names_in_file(a.support), std::vector<std::string>{"p2 Ana López"});
        for (Device* d : {&a, &b}) {
            const json voice = voice_on(d->support);
            EXPECT_EQ(voice, (json{{"label", "Speaker 1"}})) << (d == &a ? "A" : "B");
        }
    }
}

}  // namespace
