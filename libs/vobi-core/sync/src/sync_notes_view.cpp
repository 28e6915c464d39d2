/*
 * Rebuilds the notes of a meeting from its sync rows. Stored versions are read from the rows, and
 * one is chosen: the pinned one if it exists, otherwise the best ranked. The cells for removed,
 * edited, added and ticked items and for the title are then laid over that version's body. All
 * items go through one list sorted by position before they are split into their sections again.
 * Separately, contested edits are turned into conflict cells, so that the losing text is kept.
 */
#include "vobi-core/sync/sync_notes_view.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>

#include "sync_values_detail.hpp"
#include "vobi-core/sync/sync_notes.hpp"

namespace vobi::sync {
namespace {

using detail::text_member;

// Position of an added item without a numeric "at": it lands behind the version's own items.
constexpr double after_every_item = std::numeric_limits<double>::max();

// The first row of each field, and the first whose value is not null.
class FieldIndex {
public:
    // try_emplace keeps the first row of a field and ignores later ones. The keys are views into
    // the rows and the values point at them, so the rows must outlive the index.
    explicit FieldIndex(std::span<const Row> rows) {
        for (const Row& r : rows) {
            first_.try_emplace(r.id.field, &r);
            if (!r.value.is_null()) present_.try_emplace(r.id.field, &r);
        }
    }
    const Row* first(const std::string& field) const { return find(first_, field); }
    const Row* present(const std::string& field) const { return find(present_, field); }

private:
    using Map = std::map<std::string_view, const Row*>;
    static const Row* find(const Map& map, const std::string& field) {
        const auto it = map.find(field);
        return it == map.end() ? nullptr : it->second;
    }
    Map first_;
    Map present_;
};

// One item of the notes being rebuilt.
struct Line {
    // Points at a string literal, so it stays valid however the line is moved.
    std::string_view section;  // "summary", "decisions" or "actions"
    std::string id;
    std::string text;
    double position = 0.0;
    std::optional<Step> step;  // for "actions"
};

// A removal row whose value is null hides nothing, so an item can be brought back by writing null.
bool hidden(const FieldIndex& index, const std::string& id) { return index.present("notes/removed/" + id) != nullptr; }

// The text of the item's edit cell, when it holds one.
const std::string* edited_text(const FieldIndex& index, const std::string& id) {
    const Row* edit = index.first("notes/edit/" + id);
    return edit == nullptr ? nullptr : text_member(edit->value, "text");
}

// Positions count from 1 before hidden items are skipped, so removing one item does not shift the
// others. An added item at 1.5 goes between the first and the second.
void add_own_items(const std::vector<Bullet>& items, std::string_view section, const FieldIndex& index,
                   std::vector<Line>& lines) {
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Bullet& item = items[k];
        if (hidden(index, item.id)) continue;
        const std::string* edit = edited_text(index, item.id);
        lines.push_back({section, item.id, edit ? *edit : item.text, static_cast<double>(k + 1), std::nullopt});
    }
}

// A write that has no predecessor cannot have been made on top of the other one.
bool stamps_differ(const std::optional<Stamp>& prev, const Stamp& other) { return !prev || *prev != other; }

}  // namespace

// Null rows and values that do not read as a version are skipped. The row's stamp and key are kept
// beside the version, since the choice between versions needs the stamp.
std::vector<StoredVersion> notes_versions(std::span<const Row> rows) {
    std::vector<StoredVersion> out;
    for (const Row& r : rows) {
        if (r.id.field != "notes/versions" || r.value.is_null()) continue;
        auto version = read_version(r.value);
        if (!version) continue;
        out.push_back({std::move(*version), r.stamp, r.id.key});
    }
    return out;
}

// Versions made from the given take are preferred, but if none matches, all compete. A missing
// hash matches versions that have no take.
std::optional<StoredVersion> best_notes_version(std::span<const StoredVersion> versions,
                                                const std::optional<std::string>& take_hash) {
    auto matches = [&](const StoredVersion& v) { return v.version.take == take_hash; };
    const bool any_match = std::any_of(versions.begin(), versions.end(), matches);
    const StoredVersion* best = nullptr;
    auto rank_of = [](const StoredVersion& v) {
        // Tuples compare from left to right, so rank outweighs time: rank 2 at ms 10 beats rank 1
        // at ms 99. Counter and device only settle equal times.
        return std::tuple(v.version.rank, v.stamp.ms, v.stamp.counter, v.stamp.device);
    };
    for (const StoredVersion& v : versions) {
        if (any_match && !matches(v)) continue;
        if (best == nullptr || rank_of(v) >= rank_of(*best)) best = &v;  // equals: the later one
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

std::optional<NotesView> current_notes_view(std::span<const Row> rows, const std::optional<std::string>& take_hash) {
    const std::vector<StoredVersion> versions = notes_versions(rows);
    std::optional<StoredVersion> chosen;
    // A pin that is not a string, or that names a version not among the rows, falls through to the
    // best version.
    if (const Row* pin = detail::first_row(rows, "notes/pin"); pin != nullptr && pin->value.is_string()) {
        const auto& id = pin->value.get_ref<const std::string&>();
        const auto it =
            std::find_if(versions.begin(), versions.end(), [&](const StoredVersion& v) { return v.version.id == id; });
        if (it != versions.end()) chosen = *it;
    }
    if (!chosen) chosen = best_notes_version(versions, take_hash);
    if (!chosen) return std::nullopt;
    // The notes have to be built before the chosen version is moved into the result.
    nlohmann::json notes = notes_view_to_value(notes_of_version(*chosen, rows));
    return NotesView{std::move(*chosen), std::move(notes)};
}

Body notes_of_version(const StoredVersion& stored, std::span<const Row> rows) {
    const Version& v = stored.version;
    const FieldIndex index(rows);
    std::vector<Line> lines;
    add_own_items(v.body.summary, "summary", index, lines);
    add_own_items(v.body.decisions, "decisions", index, lines);
    // Actions carry their whole step along, so that owner, deadline and time survive when only the
    // task text is edited.
    for (std::size_t k = 0; k < v.body.actions.size(); ++k) {
        const Step& step = v.body.actions[k];
        if (hidden(index, step.id)) continue;
        const std::string* edit = edited_text(index, step.id);
        lines.push_back({"actions", step.id, edit ? *edit : step.task, static_cast<double>(k + 1), step});
    }

    constexpr std::string_view added_prefix = "notes/added/";
    for (const Row& r : rows) {
        if (!r.id.field.starts_with(added_prefix) || r.value.is_null()) continue;
        const std::string* version = text_member(r.value, "version");
        // An added item belongs to the version it was added to and does not appear under another
        // one.
        if (version == nullptr || *version != v.id) continue;
        std::string id = r.id.field.substr(added_prefix.size());
        if (hidden(index, id)) continue;
        double position = after_every_item;
        if (const auto at = r.value.find("at"); at != r.value.end() && at->is_number())
            position = detail::number_as_f64(*at);
        std::string text;
        // An edit wins over the text the item was added with; with neither, the text stays empty.
        if (const std::string* edit = edited_text(index, id))
            text = *edit;
        else if (const std::string* own = text_member(r.value, "text"))
            text = *own;
        const std::string* section = text_member(r.value, "section");
        if (section == nullptr) continue;
        if (*section == "summary" || *section == "decisions") {
            lines.push_back({*section == "summary" ? "summary" : "decisions", std::move(id), std::move(text), position,
                             std::nullopt});
        } else if (*section == "actions") {
            const std::string* owner = text_member(r.value, "owner");
            // The step takes copies of id and text, because both are moved into the line right
            // after.
            Step step{.id = id, .owner = owner ? *owner : std::string(), .task = text};
            lines.push_back({"actions", std::move(id), std::move(text), position, std::move(step)});
        }
    }

    // Sorting by position and then by id gives the same list whatever order the rows came in.
    // Sections are mixed here, but each keeps its own relative order when the lines are split up
    // below.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        const auto ka = total_order_key(a.position);
        const auto kb = total_order_key(b.position);
        if (ka != kb) return ka < kb;
        return a.id < b.id;
    });

    Body out{.title = v.body.title, .names = v.body.names, .sections = v.body.sections};
    for (Line& line : lines) {
        if (line.section == "summary") {
            out.summary.push_back({std::move(line.id), std::move(line.text)});
        } else if (line.section == "decisions") {
            out.decisions.push_back({std::move(line.id), std::move(line.text)});
        } else {
            // Only action lines reach this branch, and both places that make them fill in the
            // step, so it can be dereferenced.
            Step step = std::move(*line.step);
            // The line's text already has any edit applied, while the step may still hold the old
            // task.
            step.task = std::move(line.text);
            // A boolean mark overrides the version's own done value; without one, that value
            // stands. The field for item "a1" is "notes/step/a1/done".
            if (const Row* mark = index.present("notes/step/" + step.id + "/done"); mark && mark->value.is_boolean())
                step.done = mark->value.get<bool>();
            out.actions.push_back(std::move(step));
        }
    }

    // Title rows for other versions are passed over. The first one for this version decides, and
    // if it has no text the version's own title remains.
    for (const Row& r : rows) {
        if (r.id.field != "notes/title") continue;
        const std::string* version = text_member(r.value, "version");
        if (version == nullptr || *version != v.id) continue;
        if (const std::string* title = text_member(r.value, "text")) out.title = *title;
        break;
    }
    return out;
}

// Only item edits and titles of meetings are considered, and a conflict is recorded only if
// neither write had seen the other.
std::vector<LocalChange> notes_conflict_cells(std::span<const ContestedRows> contested) {
    std::vector<LocalChange> out;
    for (const ContestedRows& pair : contested) {
        const Row& lost = pair.losing;
        const Row& won = pair.winning;
        if (lost.id.kind != "meeting") continue;
        if (!lost.id.field.starts_with("notes/edit/") && lost.id.field != "notes/title") continue;
        // A write made on top of the other is an ordinary overwrite.
        if (!stamps_differ(won.prev, lost.stamp) || !stamps_differ(lost.prev, won.stamp)) continue;
        const std::string* text = text_member(lost.value, "text");
        if (text == nullptr) continue;
        // Keying the cell by the losing stamp gives the same contested write the same row id each
        // time, so repeated runs do not pile up copies.
        out.push_back(LocalChange{
            .id = make_row_id("meeting", lost.id.object, "notes/conflicts", stamp_text(lost.stamp)),
            .value = {{"field", lost.id.field}, {"text", *text}},
            .ty = RowType::set,
        });
    }
    return out;
}

}  // namespace vobi::sync
