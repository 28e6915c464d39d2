#pragma once
// The People views' own readers of meeting.json, for their tests.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <vobi-core/records/json_record.hpp>

namespace vobi::window::detail {

// The owner of each voice of a meeting.json, in the order of its "voices"
// list: a voice's "person" (object form) or its one value (array form), null
// or absent for none, other keys skipped. A "voices" that is neither null nor
// a list, or a voice that is neither an object nor a list, fails the reading.
json::Read<std::vector<std::string>> read_voice_owners(std::string_view meeting_text);

// The "emails" of a meeting.json, a name to its address; null or absent for
// none. An address that is not a text fails the reading.
json::Read<std::map<std::string, std::string>> read_invitations(std::string_view meeting_text);

}  // namespace vobi::window::detail
