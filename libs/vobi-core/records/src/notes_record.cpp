#include "vobi-core/records/notes_record.hpp"

#include <array>
#include <cmath>

namespace vobi {

using json::Node;
using json::Path;

namespace {

constexpr std::array<json::FieldRule, 5> action_fields{{
    {"at", false, true}, {"deadline", false, true}, {"done", false, false}, {"owner", true, false}, {"task", true, false},
}};
constexpr json::RecordShape action_shape{"struct Action", "struct Action with 5 elements", action_fields};

constexpr std::array<json::FieldRule, 4> written_fields{{
    {"said", false, true}, {"owner", true, false}, {"task", true, false}, {"done", false, true},
}};
constexpr json::RecordShape written_shape{"struct Written", "struct Written with 4 elements", written_fields};

constexpr std::array<json::FieldRule, 6> step_fields{{
    {"id", true, false}, {"owner", true, false}, {"task", true, false},
    {"done", false, true}, {"at", false, true}, {"deadline", false, true},
}};
constexpr json::RecordShape step_shape{"struct Step", "struct Step with 6 elements", step_fields};

constexpr std::array<json::FieldRule, 2> bullet_fields{{{"id", true, false}, {"text", true, false}}};
constexpr json::RecordShape bullet_shape{"struct Bullet", "struct Bullet with 2 elements", bullet_fields};

constexpr std::array<json::FieldRule, 3> item_fields{{{"text", true, false}, {"details", false, true}, {"at", false, true}}};
constexpr json::RecordShape item_shape{"struct Item", "struct Item with 3 elements", item_fields};

constexpr std::array<json::FieldRule, 2> section_fields{{{"heading", true, false}, {"items", true, false}}};
constexpr json::RecordShape section_shape{"struct Section", "struct Section with 2 elements", section_fields};

constexpr std::array<json::FieldRule, 6> notes_fields{{
    {"actions", true, false}, {"decisions", true, false}, {"names", false, false},
    {"sections", false, false}, {"summary", true, false}, {"title", true, false},
}};
constexpr json::RecordShape notes_shape{"struct Notes", "struct Notes with 6 elements", notes_fields};

json::Status set(std::string& out, const Node& v) {
    auto t = json::read_text(v);
    if (!t) return std::unexpected(std::move(t.error()));
    out = std::move(*t);
    return {};
}

json::Status set(std::optional<std::string>& out, const Node& v) {
    auto t = json::read_optional<std::string>(v, json::read_text);
    if (!t) return std::unexpected(std::move(t.error()));
    out = std::move(*t);
    return {};
}

json::Status set(std::optional<bool>& out, const Node& v) {
    auto t = json::read_optional<bool>(v, json::read_bool);
    if (!t) return std::unexpected(std::move(t.error()));
    out = *t;
    return {};
}

json::Status set(std::optional<double>& out, const Node& v) {
    auto t = json::read_optional<double>(v, json::read_f64);
    if (!t) return std::unexpected(std::move(t.error()));
    out = *t;
    return {};
}

json::Status set(std::vector<std::string>& out, const Node& v) {
    auto t = json::read_list<std::string>(v, json::read_text);
    if (!t) return std::unexpected(std::move(t.error()));
    out = std::move(*t);
    return {};
}

template <class T>
json::Status set_list(std::vector<T>& out, const json::Read<std::vector<T>>& read) {
    if (!read) return std::unexpected(read.error());
    out = *read;
    return {};
}

template <class T, class F>
json::Read<T> record(const Node& node, Path path, const json::RecordShape& shape, F&& fields) {
    T value;
    auto st = json::read_record(node, path, shape, [&](std::size_t field, const Node& v) { return fields(value, field, v); });
    if (!st) return std::unexpected(std::move(st.error()));
    return value;
}

nlohmann::json finite_or_null(double x) {
    if (!std::isfinite(x)) return nullptr;
    return x;
}

}  // namespace

json::Read<Action> read_action(const Node& node, Path path) {
    return record<Action>(node, path, action_shape, [](Action& a, std::size_t f, const Node& v) -> json::Status {
        switch (f) {
            case 0: return set(a.at, v);
            case 1: return set(a.deadline, v);
            case 2: return set(a.done, v);
            case 3: return set(a.owner, v);
            default: return set(a.task, v);
        }
    });
}

json::Read<Written> read_written(const Node& node, Path path) {
    return record<Written>(node, path, written_shape, [](Written& w, std::size_t f, const Node& v) -> json::Status {
        switch (f) {
            case 0: return set(w.said, v);
            case 1: return set(w.owner, v);
            case 2: return set(w.task, v);
            default: return set(w.done, v);
        }
    });
}

json::Read<Step> read_step(const Node& node, Path path) {
    return record<Step>(node, path, step_shape, [](Step& s, std::size_t f, const Node& v) -> json::Status {
        switch (f) {
            case 0: return set(s.id, v);
            case 1: return set(s.owner, v);
            case 2: return set(s.task, v);
            case 3: return set(s.done, v);
            case 4: return set(s.at, v);
            default: return set(s.deadline, v);
        }
    });
}

json::Read<Bullet> read_bullet(const Node& node, Path path) {
    return record<Bullet>(node, path, bullet_shape, [](Bullet& b, std::size_t f, const Node& v) -> json::Status {
        return f == 0 ? set(b.id, v) : set(b.text, v);
    });
}

json::Read<Item> read_item(const Node& node, Path path) {
    return record<Item>(node, path, item_shape, [](Item& i, std::size_t f, const Node& v) -> json::Status {
        switch (f) {
            case 0: return set(i.text, v);
            case 1: return set(i.details, v);
            default: return set(i.at, v);
        }
    });
}

json::Read<Section> read_section(const Node& node, Path path) {
    return record<Section>(node, path, section_shape, [path](Section& s, std::size_t f, const Node& v) -> json::Status {
        if (f == 0) return set(s.heading, v);
        return set_list(s.items, json::read_list<Item>(v, [path](const Node& n) { return read_item(n, path); }));
    });
}

json::Read<std::vector<Action>> read_actions(const Node& node, Path path) {
    return json::read_list<Action>(node, [path](const Node& n) { return read_action(n, path); });
}
json::Read<std::vector<Written>> read_written_list(const Node& node, Path path) {
    return json::read_list<Written>(node, [path](const Node& n) { return read_written(n, path); });
}
json::Read<std::vector<Step>> read_steps(const Node& node, Path path) {
    return json::read_list<Step>(node, [path](const Node& n) { return read_step(n, path); });
}
json::Read<std::vector<Bullet>> read_bullets(const Node& node, Path path) {
    return json::read_list<Bullet>(node, [path](const Node& n) { return read_bullet(n, path); });
}

json::Read<Notes> read_notes(const Node& node, Path path) {
    return record<Notes>(node, path, notes_shape, [path](Notes& n, std::size_t f, const Node& v) -> json::Status {
        switch (f) {
            case 0: return set_list(n.actions, read_actions(v, path));
            case 1: return set(n.decisions, v);
            case 2: {
                auto names = read_name_guesses(v, path);
                if (!names) return std::unexpected(std::move(names.error()));
                n.names = std::move(*names);
                return {};
            }
            case 3:
                return set_list(n.sections,
                                json::read_list<Section>(v, [path](const Node& s) { return read_section(s, path); }));
            case 4: return set(n.summary, v);
            default: return set(n.title, v);
        }
    });
}

json::Read<std::optional<Notes>> read_optional_notes(const Node& node, Path path) {
    return json::read_optional<Notes>(node, [path](const Node& n) { return read_notes(n, path); });
}

nlohmann::json action_to_value(const Action& a) {
    nlohmann::json o = nlohmann::json::object();
    if (a.at) o["at"] = finite_or_null(*a.at);
    if (a.deadline) o["deadline"] = *a.deadline;
    if (a.done) o["done"] = *a.done;
    o["owner"] = a.owner;
    o["task"] = a.task;
    return o;
}

nlohmann::json step_to_value(const Step& s) {
    nlohmann::json o = nlohmann::json::object();
    if (s.at) o["at"] = finite_or_null(*s.at);
    if (s.deadline) o["deadline"] = *s.deadline;
    if (s.done) o["done"] = *s.done;
    o["id"] = s.id;
    o["owner"] = s.owner;
    o["task"] = s.task;
    return o;
}

nlohmann::json bullet_to_value(const Bullet& b) { return nlohmann::json{{"id", b.id}, {"text", b.text}}; }

nlohmann::json notes_to_json(const Notes& n) {
    nlohmann::json o = nlohmann::json::object();
    nlohmann::json actions = nlohmann::json::array();
    for (const Action& a : n.actions) actions.push_back(action_to_value(a));
    o["actions"] = std::move(actions);
    o["decisions"] = n.decisions;
    if (n.decisions.empty()) o["decisions"] = nlohmann::json::array();
    if (n.names) {
        nlohmann::json names = nlohmann::json::array();
        for (const NameGuess& g : *n.names) names.push_back(name_guess_to_value(g));
        o["names"] = std::move(names);
    }
    if (!n.sections.empty()) {
        nlohmann::json sections = nlohmann::json::array();
        for (const Section& s : n.sections) {
            nlohmann::json items = nlohmann::json::array();
            for (const Item& i : s.items) {
                nlohmann::json item = nlohmann::json::object();
                if (i.at) item["at"] = finite_or_null(*i.at);
                if (!i.details.empty()) item["details"] = i.details;
                item["text"] = i.text;
                items.push_back(std::move(item));
            }
            sections.push_back(nlohmann::json{{"heading", s.heading}, {"items", std::move(items)}});
        }
        o["sections"] = std::move(sections);
    }
    o["summary"] = n.summary.empty() ? nlohmann::json::array() : nlohmann::json(n.summary);
    o["title"] = n.title;
    return o;
}

}  // namespace vobi
