/*
 * Builds test values in memory and puts them on disk below one temporary directory, then hands the
 * files back parsed or as raw bytes. A test fills the folder, runs the code under test on
 * support() and reads the result. A call's record has to be written before its context, because
 * only meeting() creates the call's directory.
 */
#pragma once
// A support folder with people, calls and their files, written as the engine
// writes them, for the People tab's tests.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/records/json_write.hpp>
#include <vobi-core/records/meeting_store.hpp>

namespace people_fixture {

namespace fs = std::filesystem;
using nlohmann::json;

inline vobi::Person person(std::string id, std::string name, double last_heard = 0.0,
                           std::vector<std::string> urls = {}) {
    vobi::Person p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.last_heard = last_heard;
    for (const std::string& url : urls) p.links.push_back(vobi::make_link(url, std::nullopt, 0.0));
    // make_link gets a time of 0.0 here; clearing it leaves the link with no sighting at all,
    // which differs from one seen at second 0.
    for (vobi::Link& link : p.links) link.seen.reset();
    return p;
}

// A meeting record that loads: `extra` keys are merged over the basics.
inline json meeting_value(std::string_view id, std::string_view started_at, json extra = json::object()) {
    json m = {{"id", id},          {"app", "Talk"},  {"startedAt", started_at}, {"endedAt", started_at},
              {"status", "ready"}, {"turns", json::array()}};
    // A key in `extra` replaces the basic one, so {"status", "processing"} turns the ready call
    // into one still in work.
    for (auto& [key, value] : extra.items()) m[key] = value;
    return m;
}

class Folder {
public:
    const fs::path& support() const { return dir_.path(); }

    void people(const std::vector<vobi::Person>& list) const {
        testkit::write_file(vobi::people_path(support()), vobi::people_json_text(list));
    }
    // meeting.json in the sorted layout the engine writes.
    void meeting(const json& value) const {
        const fs::path dir = support() / "Meetings" / value["id"].get<std::string>();
        fs::create_directories(dir);
        testkit::write_file(dir / "meeting.json", vobi::json::sorted_pretty_text(value));
    }
    void context(std::string_view id, const json& value) const {
        testkit::write_file(support() / "Meetings" / std::string(id) / "context.json", value.dump());
    }
    json read_meeting(std::string_view id) const {
        return json::parse(testkit::read_file(support() / "Meetings" / std::string(id) / "meeting.json"));
    }
    json read_context(std::string_view id) const {
        return json::parse(testkit::read_file(support() / "Meetings" / std::string(id) / "context.json"));
    }
    // Raw bytes show whether a file was rewritten, which parsed JSON would hide when just the
    // layout changed.
    std::string bytes(const fs::path& rel) const { return testkit::read_file(support() / rel); }

private:
    testkit::TempDir dir_;
};

}  // namespace people_fixture
