#pragma once
// What the recorder's tests share: devices with a support folder and a
// replica of their own, the files a user's programs write there, a session
// carried out through two `StoreReplica`s with no network between them, and
// the folder's files read back for comparison.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testkit/testkit.hpp>

#include "store_testing.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/sync/store_replica.hpp"

namespace vobi::sync::testing {

namespace fs = std::filesystem;

inline void expect_ok(const StoreResult<void>& result) {
    if (!result) ADD_FAILURE() << result.error().message();
}

inline SyncRecorder open_recorder(const fs::path& support, const DeviceId& id) {
    auto recorder = sync_store_open(support, id);
    if (!recorder) {
        ADD_FAILURE() << recorder.error().message();
        std::abort();
    }
    return std::move(*recorder);
}

// One device: its support folder and the replica its sessions talk to.
struct Device {
    testkit::TempDir dir;
    fs::path support = dir.path();
    StoreReplica replica;
    explicit Device(std::uint8_t n) : replica(open_recorder(dir.path(), device(n))) {}
    SyncRecorder& recorder() { return replica.recorder(); }
};

// meeting.json as the window and the processing child write it.
inline void write_meeting(const fs::path& support, const nlohmann::json& value) {
    const std::string id = value.at("id").get<std::string>();
    ASSERT_TRUE(ensure_private_dir(meeting_dir(support, id)));
    ASSERT_TRUE(write_file_atomically(meeting_dir(support, id) / "meeting.json", meeting_text_from_value(value, true)));
}

inline nlohmann::json new_meeting(const std::string& id, const std::string& scratchpad) {
    return {{"id", id},
            {"app", "Zoom"},
            {"status", "ready"},
            {"startedAt", "2024-05-01T09:30:00Z"},
            {"scratchpad", scratchpad}};
}

inline nlohmann::json read_meeting_value(const fs::path& support, const std::string& id) {
    auto text = read_whole_file(meeting_dir(support, id) / "meeting.json");
    if (!text) return nullptr;
    auto value = json::parse_json_value(*text);
    return value ? *value : nlohmann::json(nullptr);
}

inline void edit_meeting(const fs::path& support, const std::string& id, const std::string& key, nlohmann::json value) {
    nlohmann::json m = read_meeting_value(support, id);
    ASSERT_TRUE(m.is_object()) << id;
    m[key] = std::move(value);
    write_meeting(support, m);
}

inline void save_people_file(const fs::path& support, const std::vector<Person>& people) {
    ASSERT_TRUE(save_people(support, people));
}

// The user forgets a person as the window does it: out of people.json, the
// name into forgotten.json.
inline void forget_person(const fs::path& support, const std::string& id) {
    std::vector<Person> people = load_people(support);
    Forgotten forgotten = load_forgotten(support);
    for (auto it = people.begin(); it != people.end(); ++it) {
        if (it->id != id) continue;
        forget_name(forgotten, it->name);
        people.erase(it);
        break;
    }
    ASSERT_TRUE(save_forgotten(support, forgotten));
    ASSERT_TRUE(save_people(support, people));
}

// One session as the driver runs it: both refresh, each applies the rows the
// other's vector lacks, each fetches the blobs it lacks, both merge the
// other's vector, and both write back at the end.
inline void exchange(Device& a, Device& b, double now) {
    ASSERT_TRUE(sync_refresh_local_rows(a.recorder(), now));
    ASSERT_TRUE(sync_refresh_local_rows(b.recorder(), now));
    const VersionVector va = ok(a.replica.version_vector());
    const VersionVector vb = ok(b.replica.version_vector());
    const PeerRows from_a = ok(a.replica.rows_since(vb));
    const PeerRows from_b = ok(b.replica.rows_since(va));
    expect_ok(b.replica.apply_rows(from_a.rows, now));
    expect_ok(a.replica.apply_rows(from_b.rows, now));
    for (auto [to, from] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        for (const std::string& hash : ok(to->replica.list_blobs())) {
            if (auto bytes = ok(from->replica.get_blob(hash))) ok(to->replica.put_blob(hash, *bytes));
        }
    }
    ok(a.replica.merge_vector(from_b.vector, now));
    ok(b.replica.merge_vector(from_a.vector, now));
    ok(sync_rescan_all(a.recorder()));
    ok(sync_rescan_all(b.recorder()));
}

// The mirrored files of a support folder: path -> content, JSON files
// parsed and written again compactly so that layouts do not count.
inline std::map<std::string, std::string> mirrored_files(const fs::path& support) {
    std::map<std::string, std::string> out;
    const auto take = [&](const fs::path& path) {
        auto text = read_whole_file(path);
        if (!text) return;
        const std::string rel = fs::relative(path, support).string();
        auto value = json::parse_json_value(*text);
        out[rel] = value ? value->dump() : *text;
    };
    take(people_path(support));
    // Each device hashes under its own salt: the names count, each in the
    // "<salt>:<hash>" form.
    if (auto text = read_whole_file(forgotten_path(support))) {
        if (auto record = read_forgotten(*text)) {
            std::set<std::string> names;
            for (const std::string& n : record->names)
                names.insert(n.find(':') == std::string::npos ? record->salt + ":" + n : n);
            std::string joined;
            for (const std::string& n : names) joined += n + "\n";
            out["memory/forgotten.json"] = joined;
        }
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(support / "Meetings", ec)) {
        for (const char* name : {"meeting.json", "voices.json", "context.json"}) take(entry.path() / name);
    }
    return out;
}

// Temporary files left anywhere in the folder.
inline std::vector<std::string> temporary_files(const fs::path& support) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(support, ec)) {
        if (entry.path().extension() == ".tmp") out.push_back(entry.path().string());
    }
    return out;
}

}  // namespace vobi::sync::testing
