#pragma once
// Which meetings were recorded on this device: the engine's scan of
// unfinished meetings processes only those, because a meeting that arrived
// through sync has its audio on the device that recorded it. Nothing here
// fails: whenever this device's id or the store cannot be read, a meeting
// stays with this device.
//
//   meeting_recorded_here    one meeting, by its recordedBy or its rows
//   mark_meetings_by_origin  keep the meetings recorded here, in order

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vobi-core/records/meeting.hpp"

namespace vobi::sync {

// With a recordedBy text: whether it is byte for byte this device's id, taken
// from the store file (as 64 lowercase hex digits) or else from the roster's
// "me" (true when neither is known). Without: whether every device that
// wrote the meeting's "startedAt" cell is the store's own (true when the
// store cannot be read).
bool meeting_recorded_here(const std::filesystem::path& support, std::string_view meeting_id,
                           std::optional<std::string_view> recorded_by);

void mark_meetings_by_origin(const std::filesystem::path& support, std::vector<Meeting>& meetings);

}  // namespace vobi::sync
