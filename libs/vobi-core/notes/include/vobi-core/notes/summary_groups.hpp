#pragma once
// The summary lines of a call of ideas sorted into groups by what each line
// names before its first colon or comma: a word marked with "#", or the
// words after a keyword such as "for" or "project" ("Idea for the garden:
// raised beds" is in the group "the garden").
//
//   note_groups_of_call   summary lines -> groups, or none when fewer than two
//
// Pure: nothing is read or written.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vobi {

struct NoteGroup {
    std::vector<std::size_t> indices;  // positions of the lines, ascending
    std::optional<std::string> name;   // as first written; none for the lines that name no group
    bool operator==(const NoteGroup&) const = default;
};

// Groups in the order each first occurs; empty when the lines make fewer
// than two groups.
std::vector<NoteGroup> note_groups_of_call(const std::vector<std::string>& lines);

}  // namespace vobi
