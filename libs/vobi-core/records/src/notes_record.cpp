/*
 * Maps the records of meeting notes to JSON and back, with one table per record that names its
 * keys and the codec of each field. The tables nest: notes hold actions and sections, and sections
 * hold items, so a change to an inner table also changes what the outer records accept and write.
 * The readers and writers at the end only bind a type to its table and keep no state between
 * calls.
 */
#include "vobi-core/records/notes_record.hpp"

#include "vobi-core/records/json_table.hpp"

namespace vobi {

using json::Node;
using json::Path;

namespace {

using json::AsBool;
using json::AsFiniteF64;
using json::AsListOf;
using json::AsRecord;
using json::AsText;
using json::field;
using json::may_end;
using json::optional;
using json::required;

// clang-format off
constexpr auto action_table = json::table<Action>("struct Action", {
    field<&Action::at, AsFiniteF64>("at", optional | may_end),
    field<&Action::deadline, AsText>("deadline", optional | may_end),
    field<&Action::done, AsBool>("done", optional),
    field<&Action::owner, AsText>("owner", required),
    field<&Action::task, AsText>("task", required),
});

// Serves reading only: no writer uses this table. It has no id, time or deadline, unlike the steps
// below.
constexpr auto written_table = json::table<Written>("struct Written", {
    field<&Written::said, AsText>("said", optional | may_end),
    field<&Written::owner, AsText>("owner", required),
    field<&Written::task, AsText>("task", required),
    field<&Written::done, AsBool>("done", optional | may_end),
});

// The keys of an action and an id, which is required: an action's JSON without one does not read
// as a step.
constexpr auto step_table = json::table<Step>("struct Step", {
    field<&Step::id, AsText>("id", required),
    field<&Step::owner, AsText>("owner", required),
    field<&Step::task, AsText>("task", required),
    field<&Step::done, AsBool>("done", optional | may_end),
    field<&Step::at, AsFiniteF64>("at", optional | may_end),
    field<&Step::deadline, AsText>("deadline", optional | may_end),
});

// The id is required here too, while the summary and decisions of Notes are lists of plain texts
// without ids.
constexpr auto bullet_table = json::table<Bullet>("struct Bullet", {
    field<&Bullet::id, AsText>("id", required),
    field<&Bullet::text, AsText>("text", required),
});

// Must stand before section_table, which takes this table as a template argument.
constexpr auto item_table = json::table<Item>("struct Item", {
    field<&Item::text, AsText>("text", required),
    field<&Item::details, json::SkipEmpty<AsListOf<AsText>>>("details", optional | may_end),
    field<&Item::at, AsFiniteF64>("at", optional | may_end),
});

// The items are required, so a section with a heading alone is refused; one without items has to
// say so with an empty list.
constexpr auto section_table = json::table<Section>("struct Section", {
    field<&Section::heading, AsText>("heading", required),
    field<&Section::items, AsListOf<AsRecord<item_table>>>("items", required),
});
// clang-format on

using AsNameGuesses = AsListOf<json::Via<&read_name_guess, &name_guess_to_value>>;

// clang-format off
constexpr auto notes_table = json::table<Notes>("struct Notes", {
    field<&Notes::actions, AsListOf<AsRecord<action_table>>>("actions", required),
    field<&Notes::decisions, AsListOf<AsText>>("decisions", required),
    field<&Notes::names, AsNameGuesses>("names", optional),
    field<&Notes::sections, json::SkipEmpty<AsListOf<AsRecord<section_table>>>>("sections", optional),
    field<&Notes::summary, AsListOf<AsText>>("summary", required),
    field<&Notes::title, AsText>("title", required),
});
// clang-format on

template <class T>
json::Read<std::vector<T>> list_of(const Node& node, Path path, json::Read<T> (*read)(const Node&, Path)) {
    // Each element is read with the path of the list itself, as no index is added here. The lambda
    // copies the path and the function pointer, so it does not refer back to the arguments of this
    // call.
    return json::read_list<T>(node, [path, read](const Node& n) { return read(n, path); });
}

}  // namespace

// These readers pass the path on unchanged. They are also the functions that other tables name in
// their Via codecs, so they must keep the signature of a node and a path.
json::Read<Action> read_action(const Node& node, Path path) { return json::read_table(node, path, action_table); }
json::Read<Written> read_written(const Node& node, Path path) { return json::read_table(node, path, written_table); }
json::Read<Step> read_step(const Node& node, Path path) { return json::read_table(node, path, step_table); }
json::Read<Bullet> read_bullet(const Node& node, Path path) { return json::read_table(node, path, bullet_table); }
json::Read<Item> read_item(const Node& node, Path path) { return json::read_table(node, path, item_table); }
json::Read<Section> read_section(const Node& node, Path path) { return json::read_table(node, path, section_table); }
json::Read<Notes> read_notes(const Node& node, Path path) { return json::read_table(node, path, notes_table); }

json::Read<std::vector<Action>> read_actions(const Node& node, Path path) { return list_of(node, path, read_action); }

// The outer Read carries a failure and the inner optional the absence of notes, so a caller has to
// test both before it uses them.
json::Read<std::optional<Notes>> read_optional_notes(const Node& node, Path path) {
    return json::read_optional<Notes>(node, [path](const Node& n) { return read_notes(n, path); });
}

// The writers share the tables of the readers, so the keys cannot drift apart. The objects sort
// their keys: a step is written with "at" before "id", though its table starts with the id.
nlohmann::json action_to_value(const Action& a) { return json::write_table(a, action_table); }
nlohmann::json step_to_value(const Step& s) { return json::write_table(s, step_table); }
nlohmann::json bullet_to_value(const Bullet& b) { return json::write_table(b, bullet_table); }
nlohmann::json notes_to_json(const Notes& n) { return json::write_table(n, notes_table); }

}  // namespace vobi
