#pragma once
// The support folder's files as rows: the change check that visits every
// mirrored file, and the recording of one source at a time.
//
//   source            files                                   cells of
//   People            people.json                             person, library (deletions)
//   Forgotten         memory/forgotten.json                   library "forgotten", "memory_reset"
//   Meeting <id>      Meetings/<id>/meeting.json, voices.json, meeting <id>
//                     context.json
//   (deletions)       a marked meeting.json that is gone      meeting <id> "deleted"
//   (settings)        settings.json's memory share            library, the user's person
//
//   sync_record_changed_files   the whole check, sources in the order above
//   sync_record_local_source    one source
//   sync_record_meeting_deleted tombstones of the meetings removed here
//   sync_record_settings        settings.json
//
// A source is recorded only when one of its files changed since its mark.
// Marks are stored in the transaction of the rows they stand for, so a
// failure between the two cannot leave a file marked that was not recorded;
// a tombstone and the clearing of its meeting's mark go together as well.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "vobi-core/sync/sync_file_marks.hpp"
#include "vobi-core/sync/sync_recorder.hpp"

namespace vobi::sync {

struct PeopleSource {};
struct ForgottenSource {};
struct MeetingSource {
    std::string id;
};
using LocalSource = std::variant<PeopleSource, ForgottenSource, MeetingSource>;

// The number of recordings that wrote rows; the first error ends the check,
// leaving what was recorded before it. `meetings`: only these meetings (and
// their removal) besides people.json, forgotten.json and settings.json;
// none: every meeting of the folder and the store.
StoreResult<std::size_t> sync_record_changed_files(SyncRecorder& recorder, double now, const IdSet* meetings = nullptr);

// Whether rows were written. Files that do not read or parse record nothing
// and keep their marks, so they are looked at again next time. `marks`: every
// mark, read at once by a pass over many sources (none: each is read here).
StoreResult<bool> sync_record_local_source(SyncRecorder& recorder, const LocalSource& source, double now,
                                           const FileMarks* marks = nullptr);

// For each stored meeting whose meeting.json has a mark but is gone, and
// which is not deleted yet: its tombstone, written with the clearing of the
// mark in one transaction. The number of tombstones written.
StoreResult<std::size_t> sync_record_meeting_deleted(SyncRecorder& recorder, const std::vector<std::string>& ids,
                                                     double now, const FileMarks* marks = nullptr);

// Whether settings.json's memory share wrote rows.
StoreResult<bool> sync_record_settings(SyncRecorder& recorder, double now);

}  // namespace vobi::sync
