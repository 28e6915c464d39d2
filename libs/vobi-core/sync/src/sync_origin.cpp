/*
 * Drops from a meeting list the ones that another device recorded, going by the recorder id a
 * meeting carries or, without one, by which devices wrote its startedAt row, and keeps a meeting
 * whenever the answer is unknown.
 */
#include "vobi-core/sync/sync_origin.hpp"

#include <algorithm>

#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_roster.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync {

namespace fs = std::filesystem;

namespace {

// The store's id first: the roster is a copy that may lag behind it.
std::optional<std::string> this_device_text(const fs::path& support) {
    if (auto id = read_store_device_id(sync_store_path(support))) return encode_hex(*id);
    auto roster = load_device_roster(support);
    if (!roster || roster->me.empty()) return std::nullopt;
    return roster->me;
}

}  // namespace

bool meeting_recorded_here(const fs::path& support, std::string_view meeting_id,
                           std::optional<std::string_view> recorded_by) {
    // A recorder id is compared with this device's hex text; when this device has no known id, the
    // meeting counts as local.
    if (recorded_by && !recorded_by->empty()) {
        const auto me = this_device_text(support);
        return !me || *me == *recorded_by;
    }
    const auto devices = store_row_devices(sync_store_path(support), "meeting", meeting_id, "startedAt");
    if (!devices) return true;
    // One foreign writer among several makes the answer false, while an empty writer list gives
    // true.
    return std::ranges::all_of(devices->writers, [&](const DeviceId& d) { return d == devices->store_device; });
}

void mark_meetings_by_origin(const fs::path& support, std::vector<Meeting>& meetings) {
    std::erase_if(meetings, [&](const Meeting& m) {
        const std::optional<std::string_view> recorded_by =
            m.recorded_by ? std::optional<std::string_view>(*m.recorded_by) : std::nullopt;
        return !meeting_recorded_here(support, m.id, recorded_by);
    });
}

}  // namespace vobi::sync
