#pragma once
// A meeting's notes as the store keeps them: whole versions in a set, a pin
// that may choose one, and one register per edit of a single item, so that
// two devices editing the same notes at once lose nothing. All cells are of
// the meeting (kind "meeting", object its id):
//
//   field                        key        type      value
//   notes/versions               version id set       a `Version`; null: removed
//   notes/pin                    ""         register  the id of the version shown
//   notes/edit/<item>            ""         register  {"text"}: the item's new text
//   notes/removed/<item>         ""         register  not null: the item is hidden
//   notes/added/<item>           ""         register  {"version","section","text","at","owner"}
//   notes/step/<step>/done       ""         register  the step's done mark
//   notes/title                  ""         register  {"version","text"}
//   notes/conflicts              stamp text set       {"field","text"}: an edit that lost
//
//   notes_versions        the stored versions, with their rows' stamps
//   best_notes_version    the version shown when none is pinned
//   current_notes_view    the version shown, with the edits applied
//   notes_of_version      a version with the edits applied
//   notes_conflict_cells  the texts of edits that lost to a concurrent edit
//
// Nothing here fails: values of another JSON type are passed over.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/records/notes_body.hpp"
#include "vobi-core/records/record_readers.hpp"
#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_rows.hpp"

namespace vobi::sync {

struct StoredVersion {
    Version version{};
    Stamp stamp{};      // of the row it was read from
    std::string key{};  // the row's key, the version's id as the set holds it
    bool operator==(const StoredVersion&) const = default;
};

struct NotesView {
    StoredVersion version{};
    nlohmann::json notes{};  // in the form of meeting.json's "notes"
    bool operator==(const NotesView&) const = default;
};

std::vector<StoredVersion> notes_versions(std::span<const Row> rows);

// Among the versions of the take (of no take without one; all when none
// matches): the greatest rank, then stamp; the later one of equals.
std::optional<StoredVersion> best_notes_version(std::span<const StoredVersion> versions,
                                                const std::optional<std::string>& take_hash);

// The pinned version when the pin names a stored one, else the best.
std::optional<NotesView> current_notes_view(std::span<const Row> rows, const std::optional<std::string>& take_hash);

// The version's body with its items edited, hidden, added (placed by their
// "at"), its steps ticked and its title replaced as the rows say.
Body notes_of_version(const StoredVersion& version, std::span<const Row> rows);

// One "notes/conflicts" cell per losing item or title edit that was made
// without seeing the winning one.
std::vector<LocalChange> notes_conflict_cells(std::span<const ContestedRows> contested);

}  // namespace vobi::sync
