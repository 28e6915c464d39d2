#pragma once
// A support folder's meetings as the LAN tests write and read them: the
// calls a device holds and what the user sees of them.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"

namespace lan_folders {

// A small ready call with one turn and the given scratchpad.
inline void write_meeting(const std::filesystem::path& support, const std::string& id, const std::string& scratchpad) {
    const nlohmann::json value = {
        {"id", id},
        {"app", "Zoom"},
        {"status", "ready"},
        {"startedAt", "2024-05-01T09:30:00Z"},
        {"scratchpad", scratchpad},
        {"turns", nlohmann::json::array(
                      {nlohmann::json{{"speaker", "Me"}, {"start", 0.0}, {"end", 2.0}, {"text", "hello " + id}}})}};
    ASSERT_TRUE(vobi::ensure_private_dir(vobi::meeting_dir(support, id)));
    ASSERT_TRUE(vobi::write_file_atomically(vobi::meeting_dir(support, id) / "meeting.json",
                                            vobi::meeting_text_from_value(value, true)));
}

inline std::optional<nlohmann::json> meeting_on(const std::filesystem::path& support, const std::string& id) {
    const auto text = vobi::read_whole_file(vobi::meeting_dir(support, id) / "meeting.json");
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
}

// Every meeting.json of a support folder, by meeting id.
inline std::map<std::string, nlohmann::json> meetings_on(const std::filesystem::path& support) {
    std::map<std::string, nlohmann::json> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(support / "Meetings", ec)) {
        if (auto m = meeting_on(support, entry.path().filename().string())) out[entry.path().filename()] = *m;
    }
    return out;
}

inline std::string scratchpad_on(const std::filesystem::path& support, const std::string& id) {
    const auto m = meeting_on(support, id);
    return m ? m->value("scratchpad", "") : "<no call>";
}

}  // namespace lan_folders
