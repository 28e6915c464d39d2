#pragma once
// The shared record readers of the sync store's own records: the rows of an
// opened sync envelope, the take of a meeting and the canonical id of a
// person in the people library.

#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/records/json_record.hpp"
#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_rows.hpp"
#include "vobi-core/sync/sync_take.hpp"

namespace vobi {

// A JSON array of rows; errors carry line and column.
json::Read<std::vector<sync::Row>> parse_sync_rows(std::string_view bytes);
// The bytes of a take blob, which are consumed whatever the result.
json::Read<sync::Take> parse_take_text(std::string text);
// The canonical id of a person id, which is consumed; never fails.
std::string people_map_lookup(const sync::PeopleLibraryView& view, std::string id);

}  // namespace vobi
