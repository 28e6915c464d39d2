#pragma once
// Two support folders of one library for the window's edits: each with its
// device key and its store, and a session between them carried out as the
// engine's sync service runs one, through two replicas with no network. Also
// a copy of a folder without sync, to hold beside them.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>
#include <vobi-core/lan/identity.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/json_record.hpp>
#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/sync/store_replica.hpp>
#include <vobi-core/sync/sync_recorder.hpp>

namespace synced_devices {

namespace fs = std::filesystem;

template <typename T>
T ok(vobi::sync::StoreResult<T> result) {
    if (!result) {
        ADD_FAILURE() << result.error().message();
        std::abort();
    }
    return std::move(*result);
}

inline void ok(const vobi::sync::StoreResult<void>& result) {
    if (!result) ADD_FAILURE() << result.error().message();
}

// The store of a folder, opened under the folder's own device key as the
// window and the engine open it.
inline vobi::sync::SyncRecorder open_recorder(const fs::path& support) {
    auto identity = vobi::lan::load_or_create_identity(support);
    if (!identity) {
        ADD_FAILURE() << identity.error();
        std::abort();
    }
    return ok(vobi::sync::sync_store_open(support, identity->device_id));
}

struct Device {
    testkit::TempDir dir;
    fs::path support = dir.path();
    vobi::sync::StoreReplica replica;
    Device() : replica(open_recorder(dir.path())) {}
};

// One session: both record their folders, each applies what the other's
// vector lacks and fetches the blobs it lacks, both merge the other's
// vector, and both write their folders back.
inline void session(Device& a, Device& b, double now) {
    ok(vobi::sync::sync_refresh_local_rows(a.replica.recorder(), now));
    ok(vobi::sync::sync_refresh_local_rows(b.replica.recorder(), now));
    const auto from_a = ok(a.replica.rows_since(ok(b.replica.version_vector())));
    const auto from_b = ok(b.replica.rows_since(ok(a.replica.version_vector())));
    ok(b.replica.apply_rows(from_a.rows, now));
    ok(a.replica.apply_rows(from_b.rows, now));
    for (auto [to, from] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        for (const std::string& hash : ok(to->replica.list_blobs())) {
            if (auto bytes = ok(from->replica.get_blob(hash))) ok(to->replica.put_blob(hash, *bytes));
        }
    }
    ok(a.replica.merge_vector(from_b.vector, now));
    ok(b.replica.merge_vector(from_a.vector, now));
    ok(vobi::sync::sync_rescan_all(a.replica.recorder()));
    ok(vobi::sync::sync_rescan_all(b.replica.recorder()));
}

// The files a user's programs write (settings, people, memory, calls), not
// the sync folder: a device that never synced, holding what this one holds.
inline void copy_unsynced(const fs::path& from, const fs::path& to) {
    for (const char* name : {"settings.json", "people.json", "memory", "Meetings"}) {
        if (fs::exists(from / name)) fs::copy(from / name, to / name, fs::copy_options::recursive);
    }
}

inline void write_meeting(const fs::path& support, const nlohmann::json& value) {
    const std::string id = value.at("id").get<std::string>();
    ASSERT_TRUE(vobi::ensure_private_dir(vobi::meeting_dir(support, id)));
    ASSERT_TRUE(
        vobi::write_file_atomically(vobi::meeting_dir(support, id) / "meeting.json", vobi::meeting_text_from_value(value, true)));
}

inline nlohmann::json voices_of(const fs::path& support, const std::string& id) {
    const auto text = vobi::read_whole_file(vobi::meeting_dir(support, id) / "meeting.json");
    if (!text) return nullptr;
    return nlohmann::json::parse(*text).value("voices", nlohmann::json::array());
}

}  // namespace synced_devices
