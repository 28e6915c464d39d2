// A synced device shows what a device without sync shows. Random user
// actions, each given through the window's commands, go to a folder that
// never syncs (U) and to one device of a synced pair (A, or now and then B),
// with a session between A and B after every step; then U is compared with
// A and with B as the user sees them: the people by name, every call's
// voices, the notes with their marks, My notes, whether a call is left out,
// and which calls there are. Now and then the session after a step made on
// B finds one of A's meeting folders refusing writes, so that A's files lag
// behind its rows while the user acts on A.
//
// Where sync shows something else by design, the difference is masked, each
// mask named below; nothing else is.
//
// A failure prints the seed, the steps and the first difference. To replay
// seeds, or to run many: VOBI_SYNC_COMPARE_SEEDS=17 or =1-500 (the test then
// runs those seeds instead of its own few).

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include <vobi-core/memory/memory_names.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/notes/notes_output.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/text_helpers.hpp>
#include <vobi-core/records/time_text.hpp>

#include "synced_devices.hpp"
#include "views_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vobi::window::CommandReply;

// Tuesday 5 March 2024, 15:07 UTC; each step is five minutes later, so that
// a pause for an hour ends within a run.
constexpr double t0 = 1709651220;
constexpr double step_seconds = 300;
constexpr int steps_per_seed = 40;

// The seeds every run takes, each a few seconds: between them they take
// every kind of step on both devices, steps on A's lagging files, Forget
// Everything after renames, and both masks below; 48 and 156 add lines to
// a list on both devices at one place, and next to a line reworded on the
// other, while A's files lag.
constexpr unsigned default_seeds[] = {2, 3, 4, 10, 11, 48, 156};

// --- One support folder and the window on it ---------------------------------------

class Window {
public:
    explicit Window(fs::path support) {
        state_.support = std::move(support);
        state_.words = views_fixture::english();
    }
    const fs::path& support() const { return state_.support; }

    // The command as a page of the notes window sends it, at `now`.
    CommandReply run(std::string_view command, const json& args, double now) {
        state_.clock = std::make_shared<views_fixture::FixedClock>(now);
        return views_fixture::dispatched(state_, host_, command, args.dump(), "notes");
    }

private:
    vobi::window::Vobi state_;
    views_fixture::RecordingHost host_;
};

struct SyncedDevice {
    testkit::TempDir dir;
    Window window{dir.path()};
    const fs::path& support() const { return window.support(); }
};

// --- A session ---------------------------------------------------------------------

// One session between A and B as the engine's sync service runs it: each
// side opens its store afresh, records its folder, sends the rows the
// other's vector lacks, applies what it gets, fetches the blobs it lacks,
// merges the other's vector and writes its folder back. A side that fails
// ends the session there, as a session ends on a local error; only A may
// fail, and only when `a_may_fail` (one of its folders refuses writes).
// Returns A's failure, if it had one.
std::optional<std::string> session(SyncedDevice& a, SyncedDevice& b, double now, bool a_may_fail) {
    using namespace vobi::sync;
    StoreReplica ra(synced_devices::open_recorder(a.support()));
    StoreReplica rb(synced_devices::open_recorder(b.support()));
    std::optional<std::string> a_failed;
    // Whether the session goes on after a side's step.
    const auto step = [&](bool on_a, const auto& result) {
        if (result) return true;
        if (on_a && a_may_fail) {
            a_failed = result.error().message();
        } else {
            ADD_FAILURE() << (on_a ? "A" : "B") << "'s side of the session failed: " << result.error().message();
        }
        return false;
    };
    if (!step(true, sync_refresh_local_rows(ra.recorder(), now))) return a_failed;
    if (!step(false, sync_refresh_local_rows(rb.recorder(), now))) return a_failed;
    const auto vector_a = ra.version_vector();
    if (!step(true, vector_a)) return a_failed;
    const auto vector_b = rb.version_vector();
    if (!step(false, vector_b)) return a_failed;
    const auto from_a = ra.rows_since(*vector_b);
    if (!step(true, from_a)) return a_failed;
    const auto from_b = rb.rows_since(*vector_a);
    if (!step(false, from_b)) return a_failed;
    if (!step(false, rb.apply_rows(from_a->rows, now))) return a_failed;
    if (!step(true, ra.apply_rows(from_b->rows, now))) return a_failed;
    for (const auto& [to, from, to_is_a] : {std::tuple{&ra, &rb, true}, std::tuple{&rb, &ra, false}}) {
        const auto wanted = to->list_blobs();
        if (!step(to_is_a, wanted)) return a_failed;
        for (const std::string& hash : *wanted) {
            const auto bytes = from->get_blob(hash);
            if (!step(!to_is_a, bytes)) return a_failed;
            if (*bytes && !step(to_is_a, to->put_blob(hash, **bytes))) return a_failed;
        }
    }
    if (!step(true, ra.merge_vector(from_b->vector, now))) return a_failed;
    if (!step(false, rb.merge_vector(from_a->vector, now))) return a_failed;
    if (!step(true, sync_rescan_all(ra.recorder()))) return a_failed;
    step(false, sync_rescan_all(rb.recorder()));
    return a_failed;
}

// --- What the user sees ------------------------------------------------------------

struct VoiceSeen {
    std::string label;
    std::optional<std::string> name;
    std::optional<std::string> suggestion;
    std::optional<std::string> person;  // the id, which differs between devices: not compared
};

struct CallSeen {
    std::vector<VoiceSeen> voices;
    std::optional<std::string> notes;  // as the notes editor shows them, marks included
    std::optional<std::string> my_notes;
    bool left_out = false;
};

struct Seen {
    std::vector<std::string> people;  // names, sorted
    std::map<std::string, CallSeen> calls;
};

Seen seen_on(const fs::path& support) {
    Seen seen;
    for (const vobi::Person& p : vobi::load_people(support)) seen.people.push_back(p.name);
    std::sort(seen.people.begin(), seen.people.end());
    for (const vobi::Meeting& m : vobi::list_meetings(support)) {
        CallSeen call;
        for (const vobi::Voice& v : m.voices.value_or(std::vector<vobi::Voice>{}))
            call.voices.push_back({v.label, v.name, v.suggestion, v.person});
        if (m.notes) call.notes = vobi::notes_to_markdown(*m.notes);
        call.my_notes = m.scratchpad;
        call.left_out = m.left_out.value_or(false);
        seen.calls.emplace(m.id, std::move(call));
    }
    return seen;
}

std::string shown(const std::optional<std::string>& text) { return text ? json(*text).dump() : "nothing"; }

std::string shown(const std::vector<std::string>& names) { return json(names).dump(); }

// Names by folded form.
std::map<std::string, std::vector<std::string>> by_fold(const std::vector<std::string>& names) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& n : names) out[vobi::fold_name(n)].push_back(n);
    return out;
}

// The folded names that two or more people of U hold.
std::set<std::string> shared_folds(const Seen& u) {
    std::set<std::string> out;
    for (const auto& [fold, names] : by_fold(u.people)) {
        if (names.size() > 1) out.insert(fold);
    }
    return out;
}

// --- The differences sync makes by design ------------------------------------------

struct Masks {
    // Two people whose names fold alike (case, accents) are one person on a
    // synced device unless their voices tell them apart: the survivor keeps
    // one of the two names, and every voice of either shows that name.
    // Folded names U has held twice; once merged, the steps leave those
    // people alone, since the two sides then hold different people.
    std::set<std::string> merged_folds;

    // A voice named with memory on renames its person; the write-back of a
    // synced device then shows the person's new name on their voices in
    // every other call, where a device without sync leaves those as they
    // were. Kept per voice while U shows it unchanged: the name U shows and
    // the person's latest name.
    struct Relabelled {
        std::string without_sync;
        std::string person;  // U's id
        std::string name;
    };
    std::map<std::pair<std::string, std::string>, Relabelled> relabelled;

    bool merged_alike(const std::string& a, const std::string& b) const {
        const std::string fold = vobi::fold_name(a);
        return fold == vobi::fold_name(b) && merged_folds.contains(fold);
    }

    // After a voice was named on U: the people it renamed, and their other
    // voices that now show an older name.
    void note_renames(const std::vector<vobi::Person>& before, const fs::path& u) {
        std::map<std::string, std::string> old_names;
        for (const vobi::Person& p : before) old_names[p.id] = p.name;
        const Seen now = seen_on(u);
        for (const vobi::Person& p : vobi::load_people(u)) {
            const auto old = old_names.find(p.id);
            if (old == old_names.end() || old->second == p.name) continue;
            for (auto& [where, r] : relabelled) {
                if (r.person == p.id) r.name = p.name;
            }
            for (const auto& [id, call] : now.calls) {
                for (const VoiceSeen& v : call.voices) {
                    if (v.person == p.id && v.name == old->second)
                        relabelled[{id, v.label}] = {.without_sync = old->second, .person = p.id, .name = p.name};
                }
            }
        }
    }
};

// The first difference between what U shows and what `d` shows, with the
// masks; none when they agree.
std::optional<std::string> first_difference(const Seen& u, const Seen& d, const std::string& device, Masks& masks) {
    for (const std::string& fold : shared_folds(u)) masks.merged_folds.insert(fold);
    // A relabelled voice that U now shows otherwise is no longer masked.
    for (auto it = masks.relabelled.begin(); it != masks.relabelled.end();) {
        const auto call = u.calls.find(it->first.first);
        bool still = false;
        if (call != u.calls.end()) {
            for (const VoiceSeen& v : call->second.voices)
                still = still || (v.label == it->first.second && v.name == it->second.without_sync);
        }
        it = still ? std::next(it) : masks.relabelled.erase(it);
    }

    std::vector<std::string> u_ids;
    std::vector<std::string> d_ids;
    for (const auto& [id, call] : u.calls) u_ids.push_back(id);
    for (const auto& [id, call] : d.calls) d_ids.push_back(id);
    if (u_ids != d_ids) return fmt::format("the calls: without sync {}, on {} {}", shown(u_ids), device, shown(d_ids));

    if (u.people != d.people) {
        const auto u_folds = by_fold(u.people);
        const auto d_folds = by_fold(d.people);
        std::set<std::string> folds;
        for (const auto& [f, n] : u_folds) folds.insert(f);
        for (const auto& [f, n] : d_folds) folds.insert(f);
        for (const std::string& fold : folds) {
            const auto ui = u_folds.find(fold);
            const auto di = d_folds.find(fold);
            const std::vector<std::string> un = ui == u_folds.end() ? std::vector<std::string>{} : ui->second;
            const std::vector<std::string> dn = di == d_folds.end() ? std::vector<std::string>{} : di->second;
            if (un == dn) continue;
            // Merged: fewer people of that name, each one of U's.
            const bool merged = un.size() > 1 && !dn.empty() && dn.size() < un.size() &&
                                std::all_of(dn.begin(), dn.end(), [&](const std::string& n) {
                                    return std::find(un.begin(), un.end(), n) != un.end();
                                });
            if (!merged)
                return fmt::format("the people: without sync {}, on {} {}", shown(u.people), device, shown(d.people));
        }
    }

    for (const auto& [id, uc] : u.calls) {
        const CallSeen& dc = d.calls.at(id);
        if (uc.voices.size() != dc.voices.size())
            return fmt::format("call {}: {} voices without sync, {} on {}", id, uc.voices.size(), dc.voices.size(),
                               device);
        for (std::size_t i = 0; i < uc.voices.size(); ++i) {
            const VoiceSeen& uv = uc.voices[i];
            const VoiceSeen& dv = dc.voices[i];
            if (uv.label != dv.label)
                return fmt::format("call {}: voice {} is {} on {}", id, uv.label, dv.label, device);
            if (uv.name != dv.name) {
                bool masked = uv.name && dv.name && masks.merged_alike(*uv.name, *dv.name);
                if (const auto r = masks.relabelled.find({id, uv.label}); !masked && r != masks.relabelled.end()) {
                    masked = dv.name && (*dv.name == r->second.name || masks.merged_alike(*dv.name, r->second.name));
                }
                if (!masked)
                    return fmt::format("call {}, voice {}: named {} without sync, {} on {}", id, uv.label,
                                       shown(uv.name), shown(dv.name), device);
            }
            if (uv.suggestion != dv.suggestion)
                return fmt::format("call {}, voice {}: suggested {} without sync, {} on {}", id, uv.label,
                                   shown(uv.suggestion), shown(dv.suggestion), device);
        }
        if (uc.notes != dc.notes)
            return fmt::format("call {}: the notes without sync\n{}\n  on {}\n{}", id, uc.notes.value_or("(none)"),
                               device, dc.notes.value_or("(none)"));
        if (uc.my_notes != dc.my_notes)
            return fmt::format("call {}: My notes {} without sync, {} on {}", id, shown(uc.my_notes),
                               shown(dc.my_notes), device);
        if (uc.left_out != dc.left_out)
            return fmt::format("call {}: {} without sync, {} on {}", id, uc.left_out ? "left out" : "in memory",
                               dc.left_out ? "left out" : "in memory", device);
    }
    return std::nullopt;
}

// --- The calls ---------------------------------------------------------------------

std::string time_text(double seconds) { return vobi::format_time_text(vobi::time_from_seconds(seconds)); }

json step(const std::string& owner, const std::string& task, bool done = false) {
    json s = {{"owner", owner}, {"task", task}};
    if (done) s["done"] = true;
    return s;
}

// A call as the engine leaves it once processed: a transcript, voices named,
// suggested or not, and notes with next steps.
json processed_call(const std::string& id, double started, const json& voices, const std::string& title) {
    json turns = json::array();
    double at = 0;
    for (const json& v : voices) {
        turns.push_back({{"speaker", v["label"]}, {"start", at}, {"end", at + 4}, {"text", "Words of " + title}});
        at += 4;
    }
    return {{"id", id},
            {"app", "Zoom"},
            {"status", "ready"},
            {"startedAt", time_text(started)},
            {"endedAt", time_text(started + 1800)},
            {"turns", turns},
            {"voices", voices},
            // The summary is the lines of the sections, as the notes writer
            // keeps it.
            {"notes",
             {{"title", title},
              {"sections",
               json::array(
                   {{{"heading", "Budget"},
                     {"items", json::array({{{"text", "The budget of " + title}}, {{"text", "Costs of " + title}}})}},
                    {{"heading", "Team"}, {"items", json::array({{{"text", "Hiring for " + title}}})}}})},
              {"summary", json::array({"The budget of " + title, "Costs of " + title, "Hiring for " + title})},
              {"decisions", json::array({"Ship " + title + " in July"})},
              {"actions", json::array({step("Me", "Send the figures"), step("Speaker 1", "Book the room", true),
                                       step("Speaker 2", "Call the vendor")})}}}};
}

json named(const std::string& label, const std::string& name, const std::string& person) {
    return {{"label", label}, {"name", name}, {"person", person}};
}
json suggested(const std::string& label, const std::string& name) {
    return {{"label", label}, {"suggestion", name}, {"why", name + " was invited"}};
}
json bare(const std::string& label) { return {{"label", label}}; }

std::string call_id(int n) { return fmt::format("2024-03-05-{:06}-C{:03}", 90000 + n, n); }

// --- The steps ---------------------------------------------------------------------

// Names given to voices and people: some fold alike ("Dan" and "dan", "Zoë"
// and "Zoe"), some are the names the calls start with.
const std::vector<std::string> names = {"Bob Stone", "Robert", "Dan", "dan", "Zed", "Eve", "Ann Lee", "Zoë", "Zoe"};
const std::vector<std::string> texts = {"Quarterly budget agreed", "Two hires in April", "Ask legal first",
                                        "Move the launch",         "Check the contract", ""};

struct Run {
    unsigned seed;
    std::mt19937 rng;
    testkit::TempDir unsynced_dir;
    Window u{unsynced_dir.path()};
    SyncedDevice a;
    SyncedDevice b;
    Masks masks;
    std::vector<std::string> steps;  // what was done, for the failure text
    double now = t0;
    int calls_made = 0;

    explicit Run(unsigned s) : seed(s), rng(s) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[below(from.size())];
    }
    bool chance(int in) { return below(static_cast<std::size_t>(in)) == 0; }
};

// One user action, given on U and on device `d` alike. False when it does
// not apply to what the folders hold now (then another is drawn).
struct Acting {
    Run& run;
    Window& d;
    const std::string device;
    std::optional<std::string> call;     // the call the step must be about, if any
    bool lagging = false;                // `d` is A, whose files lag behind its rows
    std::string done;                    // what the step did, for the failure text
    std::optional<std::string> touched;  // the call it touched

    Seen u_seen() const { return seen_on(run.u.support()); }

    // The command on both; a command that succeeds on one and fails on the
    // other is a difference itself.
    void both(std::string_view command, const json& u_args, const json& d_args) {
        const CommandReply on_u = run.u.run(command, u_args, run.now);
        const CommandReply on_d = d.run(command, d_args, run.now);
        EXPECT_EQ(on_u.has_value(), on_d.has_value()) << command << ": without sync " << (on_u ? "done" : on_u.error())
                                                      << ", on " << device << " " << (on_d ? "done" : on_d.error());
    }
    void both(std::string_view command, const json& args) { both(command, args, args); }

    // U's calls; only the one the step must be about while U has it.
    std::vector<std::string> call_ids() const {
        std::vector<std::string> out;
        for (const auto& [id, c] : u_seen().calls) out.push_back(id);
        if (call && std::find(out.begin(), out.end(), *call) != out.end()) return {*call};
        return out;
    }

    // The id of the one person of this name in `support`.
    static std::optional<std::string> person_named(const fs::path& support, const std::string& name) {
        std::optional<std::string> found;
        for (const vobi::Person& p : vobi::load_people(support)) {
            if (p.name != name) continue;
            if (found) return std::nullopt;
            found = p.id;
        }
        return found;
    }

    // The name of the person a voice is linked to, if any.
    static std::optional<std::string> person_of(const fs::path& support, const VoiceSeen& voice) {
        for (const vobi::Person& p : vobi::load_people(support)) {
            if (voice.person == p.id) return p.name;
        }
        return std::nullopt;
    }

    // On a lagging A only voices that A shows as U does: naming one means the
    // same on both only then (whose person it renames, say).
    bool name_voice() {
        const Seen seen = u_seen();
        const Seen on_d = seen_on(d.support());
        const std::set<std::string> shared = shared_folds(seen);
        std::vector<std::pair<std::string, std::string>> voices;
        for (const std::string& id : call_ids()) {
            const std::vector<VoiceSeen>& here = seen.calls.at(id).voices;
            const auto there = on_d.calls.find(id);
            for (std::size_t k = 0; k < here.size(); ++k) {
                const VoiceSeen& v = here[k];
                if (v.label == "Me") continue;
                const std::optional<std::string> person = person_of(run.u.support(), v);
                if (person && shared.contains(vobi::fold_name(*person))) continue;
                if (lagging) {
                    if (there == on_d.calls.end() || k >= there->second.voices.size()) continue;
                    const VoiceSeen& w = there->second.voices[k];
                    if (w.name != v.name || w.suggestion != v.suggestion || person_of(d.support(), w) != person)
                        continue;
                }
                voices.emplace_back(id, v.label);
            }
        }
        if (voices.empty()) return false;
        const auto [id, label] = run.pick(voices);
        std::vector<std::string> given;
        for (const std::string& n : names) {
            if (!shared.contains(vobi::fold_name(n))) given.push_back(n);
        }
        const std::string name = run.chance(10) ? "" : run.pick(given);
        const std::vector<vobi::Person> before = vobi::load_people(run.u.support());
        both("name_voice", {{"id", id}, {"label", label}, {"name", name}});
        run.masks.note_renames(before, run.u.support());
        done = fmt::format("name the voice {} of {} {}", label, id, json(name).dump());
        touched = id;
        return true;
    }

    // A person of U whose name no other person of U shares, found on D.
    std::optional<std::pair<std::string, std::string>> lone_person(std::string& name) {
        const Seen seen = u_seen();
        const std::set<std::string> shared = shared_folds(seen);
        std::vector<std::string> lone;
        for (const std::string& n : seen.people) {
            if (!shared.contains(vobi::fold_name(n))) lone.push_back(n);
        }
        if (lone.empty()) return std::nullopt;
        name = run.pick(lone);
        const auto on_u = person_named(run.u.support(), name);
        const auto on_d = person_named(d.support(), name);
        if (!on_u || !on_d) return std::nullopt;
        return std::pair{*on_u, *on_d};
    }

    bool rename_person() {
        std::string name;
        const auto ids = lone_person(name);
        if (!ids) return false;
        const Seen seen = u_seen();
        const std::set<std::string> shared = shared_folds(seen);
        std::vector<std::string> given;
        // Another person's name too: two people of one name, which sync merges.
        for (const std::string& n : names) {
            if (n != name && !shared.contains(vobi::fold_name(n))) given.push_back(n);
        }
        const std::string to = run.pick(given);
        both("rename_person", {{"id", ids->first}, {"name", to}}, {{"id", ids->second}, {"name", to}});
        done = fmt::format("rename the person {} {}", json(name).dump(), json(to).dump());
        return true;
    }

    bool forget_person() {
        std::string name;
        const auto ids = lone_person(name);
        if (!ids) return false;
        both("forget_person", {{"id", ids->first}}, {{"id", ids->second}});
        done = fmt::format("forget the person {}", json(name).dump());
        return true;
    }

    bool forget_everything() {
        both("memory_change", {{"change", {{"change", "forgetEverything"}}}});
        done = "Forget Everything";
        return true;
    }

    bool memory() {
        const vobi::Prefs prefs = vobi::load_prefs_without_key(run.u.support());
        json change;
        if (prefs.memory == false) {
            change = {{"change", "on"}, {"on", true}};
        } else if (prefs.memory_paused_until && *prefs.memory_paused_until > run.now) {
            change = {{"change", "resume"}};
        } else {
            switch (run.below(3)) {
                case 0:
                    change = {{"change", "on"}, {"on", false}};
                    break;
                case 1:
                    change = {{"change", "pause"}, {"pause", "hour"}};
                    break;
                default:
                    change = {{"change", "pause"}, {"pause", "resume"}};
                    break;
            }
        }
        both("memory_change", {{"change", change}});
        done = "memory: " + change.dump();
        return true;
    }

    static std::vector<bool> marks(const fs::path& support, const std::string& id) {
        std::vector<bool> out;
        const auto m = vobi::load_meeting(support, id);
        if (m && m->notes) {
            for (const vobi::Action& a : m->notes->actions) out.push_back(a.done == true);
        }
        return out;
    }

    // A tick means the same on both only where both show the step alike.
    bool tick() {
        std::vector<std::pair<std::string, std::size_t>> steps;
        for (const std::string& id : call_ids()) {
            const std::vector<bool> on_u = marks(run.u.support(), id);
            const std::vector<bool> on_d = marks(d.support(), id);
            for (std::size_t k = 0; k < on_u.size() && k < on_d.size(); ++k) {
                if (on_u[k] == on_d[k]) steps.emplace_back(id, k);
            }
        }
        if (steps.empty()) return false;
        const auto [id, k] = run.pick(steps);
        const bool ticking = !marks(run.u.support(), id)[k];
        both("tick_step", {{"id", id}, {"index", k}});
        done = fmt::format("{} step {} of {}", ticking ? "tick" : "untick", k, id);
        touched = id;
        return true;
    }

    // The editor's Markdown with one line changed: a line of a section
    // replaced, or one added to it. None when it has no such line.
    static std::optional<std::string> edited(std::string markdown, const std::string& section, std::size_t index,
                                             const std::string& text, bool add) {
        std::vector<std::string> lines;
        for (std::size_t at = 0; at <= markdown.size();) {
            const std::size_t end = std::min(markdown.find('\n', at), markdown.size());
            lines.push_back(markdown.substr(at, end - at));
            at = end + 1;
        }
        const auto heading = std::find(lines.begin(), lines.end(), "## " + section);
        if (heading == lines.end()) return std::nullopt;
        auto first = heading + 1;
        auto last = first;
        while (last != lines.end() && last->starts_with("- ")) ++last;
        if (add) {
            lines.insert(last, "- " + text);
        } else {
            if (index >= static_cast<std::size_t>(last - first)) return std::nullopt;
            std::string& line = *(first + static_cast<std::ptrdiff_t>(index));
            const std::string was = line;
            if (section == "Next steps") {
                const std::size_t bar = line.find(" | ");
                if (bar == std::string::npos) return std::nullopt;
                line = line.substr(0, bar + 3) + text;
            } else {
                line = "- " + text;
            }
            if (line == was) return std::nullopt;  // no edit at all
        }
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
        return out;
    }

    bool notes_edit() {
        const std::vector<std::string> ids = call_ids();
        if (ids.empty()) return false;
        const std::string id = run.pick(ids);
        static const std::vector<std::string> sections = {"Budget", "Team", "Decisions", "Next steps"};
        const std::string& section = run.pick(sections);
        const bool add = section != "Next steps" && run.chance(4);
        const std::size_t index = run.below(3);
        std::string text = run.pick(texts);
        if (text.empty()) text = "Nothing more";
        std::vector<std::string> saved;
        for (Window* w : {&run.u, &d}) {
            const CommandReply markdown = w->run("notes_markdown", {{"id", id}}, run.now);
            if (!markdown) return false;
            const json value = json::parse(*markdown);
            if (!value.is_string()) return false;
            const auto changed = edited(value.get<std::string>(), section, index, text, add);
            if (!changed) return false;
            saved.push_back(*changed);
        }
        both("save_notes_edit", {{"id", id}, {"markdown", saved[0]}}, {{"id", id}, {"markdown", saved[1]}});
        done = add ? fmt::format("edit the notes of {}: add {} to {}", id, json(text).dump(), section)
                   : fmt::format("edit the notes of {}: {} line {} reads {}", id, section, index, json(text).dump());
        touched = id;
        return true;
    }

    // The text typed replaces the pad; on a lagging A it is one that changes
    // what A shows, or the user would have typed nothing there.
    bool my_notes() {
        const std::vector<std::string> ids = call_ids();
        if (ids.empty()) return false;
        const std::string id = run.pick(ids);
        const std::string text = run.pick(texts);
        if (lagging) {
            const Seen on_d = seen_on(d.support());
            const auto there = on_d.calls.find(id);
            if (there == on_d.calls.end() || there->second.my_notes.value_or("") == text) return false;
        }
        both("save_scratchpad", {{"id", id}, {"text", text}});
        done = fmt::format("My notes of {}: {}", id, json(text).dump());
        touched = id;
        return true;
    }

    bool leave_out() {
        const std::vector<std::string> ids = call_ids();
        if (ids.empty()) return false;
        const std::string id = run.pick(ids);
        const bool out = !u_seen().calls.at(id).left_out;
        if (lagging) {
            const Seen on_d = seen_on(d.support());
            const auto there = on_d.calls.find(id);
            if (there == on_d.calls.end() || there->second.left_out == out) return false;
        }
        both("leave_out", {{"id", id}, {"out", out}});
        done = fmt::format("{} {}", out ? "leave out" : "take back", id);
        touched = id;
        return true;
    }

    bool delete_call() {
        const Seen seen = u_seen();
        if (seen.calls.size() < 2) return false;
        std::vector<std::string> ids;
        for (const auto& [id, c] : seen.calls) ids.push_back(id);
        const std::string id = run.pick(ids);
        both("delete_call", {{"id", id}});
        done = "delete " + id;
        return true;
    }

    // A call the engine records and processes on this device; its naming
    // never suggests a forgotten name.
    bool new_call() {
        const int n = ++run.calls_made;
        const std::string id = call_id(n);
        const std::string title = fmt::format("Call {}", n);
        const vobi::Forgotten forgotten = vobi::load_forgotten(run.u.support());
        std::vector<std::string> suggestions;
        for (const std::string& name : names) {
            if (!vobi::is_name_forgotten(forgotten, name)) suggestions.push_back(name);
        }
        const json voices = json::array(
            {bare("Me"), suggestions.empty() ? bare("Speaker 1") : suggested("Speaker 1", run.pick(suggestions)),
             bare("Speaker 2"), bare("Speaker 3")});
        const json m = processed_call(id, run.now - 1800, voices, title);
        synced_devices::write_meeting(run.u.support(), m);
        synced_devices::write_meeting(d.support(), m);
        done = "a new call " + id;
        touched = id;
        return true;
    }
};

// The library every run starts from: two people and three calls, made on A,
// synced to B, copied to U.
void start(Run& run, const fs::path& u) {
    const double at = run.now;
    ASSERT_TRUE(vobi::save_people(run.a.support(), {vobi::Person{.id = "P-BOB", .name = "Bob Stone", .last_heard = at},
                                                    vobi::Person{.id = "P-ANN", .name = "Ann Lee", .last_heard = at}}));
    const json calls[] = {
        processed_call(
            call_id(0), at - 86400,
            json::array({bare("Me"), named("Speaker 1", "Bob Stone", "P-BOB"), suggested("Speaker 2", "Eve")}),
            "Budget"),
        processed_call(
            call_id(1), at - 7200,
            json::array({bare("Me"), named("Speaker 1", "Ann Lee", "P-ANN"), named("Speaker 2", "Bob Stone", "P-BOB")}),
            "Hiring"),
        processed_call(call_id(2), at - 3600,
                       json::array({bare("Me"), bare("Speaker 1"), suggested("Speaker 2", "Dan")}), "Launch"),
    };
    run.calls_made = 2;
    for (const json& m : calls) synced_devices::write_meeting(run.a.support(), m);
    EXPECT_EQ(session(run.a, run.b, run.now, false), std::nullopt);
    synced_devices::copy_unsynced(run.a.support(), u);
}

std::string failure_text(const Run& run, const std::string& difference) {
    std::string text = fmt::format("seed {} (VOBI_SYNC_COMPARE_SEEDS={} replays it), after step {}:\n", run.seed,
                                   run.seed, run.steps.size());
    for (std::size_t i = 0; i < run.steps.size(); ++i) text += fmt::format("  {:2}. {}\n", i + 1, run.steps[i]);
    return text + "first difference: " + difference;
}

// Runs one seed to its end; the first difference, if any, with its replay.
std::optional<std::string> run_seed(unsigned seed) {
    const auto failed = [] { return testing::Test::HasFailure(); };  // this seed's test
    Run run(seed);
    start(run, run.unsynced_dir.path());
    if (failed()) return failure_text(run, "the start failed");

    Masks& masks = run.masks;
    std::optional<std::string> lagging;  // A's call whose folder refused the last session's writes
    for (int n = 1; n <= steps_per_seed; ++n) {
        run.now += step_seconds;
        const bool on_b = !lagging && run.chance(3);
        SyncedDevice& device = on_b ? run.b : run.a;
        Acting act{.run = run,
                   .d = device.window,
                   .device = on_b ? "B" : "A",
                   .call = std::nullopt,
                   .lagging = lagging.has_value(),
                   .done = {},
                   .touched = std::nullopt};
        // On a lagging A, the user mostly goes on with the call that lags.
        if (lagging && !run.chance(4)) act.call = lagging;
        using Action = bool (Acting::*)();
        static const std::vector<std::pair<Action, int>> weights = {
            {&Acting::name_voice, 5},        {&Acting::rename_person, 3}, {&Acting::forget_person, 1},
            {&Acting::forget_everything, 1}, {&Acting::tick, 4},          {&Acting::notes_edit, 3},
            {&Acting::my_notes, 2},          {&Acting::memory, 2},        {&Acting::leave_out, 1},
            {&Acting::delete_call, 1},       {&Acting::new_call, 1},
        };
        static const std::vector<Action> on_a_call = {&Acting::name_voice, &Acting::tick, &Acting::notes_edit,
                                                      &Acting::my_notes};
        int total = 0;
        for (const auto& [a, w] : weights) total += w;
        bool acted = false;
        for (int tries = 0; tries < 50 && !acted; ++tries) {
            Action action = nullptr;
            if (act.call) {
                action = run.pick(on_a_call);
            } else {
                int at = static_cast<int>(run.below(static_cast<std::size_t>(total)));
                for (const auto& [a, w] : weights) {
                    if ((at -= w) < 0) {
                        action = a;
                        break;
                    }
                }
            }
            acted = (act.*action)();
            if (failed()) return failure_text(run, "a step failed (above)");
        }
        if (!acted) continue;

        // Now and then, after a step made on B, A's folder of the call it
        // touched refuses the session's writes: A ends that session early,
        // and its files lag behind its rows for the next step.
        // (Where folders cannot be made immutable the step goes on without.)
        std::optional<testkit::Immutable> refusing;
        const fs::path folder = act.touched ? vobi::meeting_dir(run.a.support(), *act.touched) : fs::path();
        if (on_b && act.touched && fs::is_directory(folder) && run.chance(2)) {
            refusing.emplace(folder);
            if (!refusing->set()) refusing.reset();
        }
        run.steps.push_back(
            fmt::format("{}: {}{}", act.device, act.done,
                        refusing ? ", then a session in which A's folder of the call refuses writes" : ""));
        if (failed()) return failure_text(run, "a command answered otherwise (above)");
        const std::optional<std::string> a_failed = session(run.a, run.b, run.now, refusing.has_value());
        refusing.reset();
        if (failed()) return failure_text(run, "the session failed (above)");
        lagging = a_failed ? act.touched : std::nullopt;

        const Seen u = seen_on(run.u.support());
        // A lags by design until the next session: only B is compared.
        for (SyncedDevice* d : {&run.a, &run.b}) {
            if (d == &run.a && a_failed) continue;
            if (auto diff = first_difference(u, seen_on(d->support()), d == &run.a ? "A" : "B", masks))
                return failure_text(run, *diff);
        }
    }
    return std::nullopt;
}

std::vector<unsigned> seeds_to_run() {
    const char* given = std::getenv("VOBI_SYNC_COMPARE_SEEDS");
    if (given == nullptr || *given == '\0') return {std::begin(default_seeds), std::end(default_seeds)};
    const std::string text(given);
    const std::size_t dash = text.find('-');
    const unsigned first = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    const unsigned last =
        dash == std::string::npos ? first : static_cast<unsigned>(std::strtoul(text.c_str() + dash + 1, nullptr, 10));
    std::vector<unsigned> out;
    for (unsigned s = first; s <= last; ++s) out.push_back(s);
    return out;
}

// One test per seed, so that the seeds run side by side.
class SyncedLikeUnsynced : public testing::TestWithParam<unsigned> {};

TEST_P(SyncedLikeUnsynced, RandomActionsShowTheSameOnEveryDeviceAsWithoutSync) {
    if (const std::optional<std::string> failure = run_seed(GetParam())) ADD_FAILURE() << *failure;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncedLikeUnsynced, testing::ValuesIn(seeds_to_run()),
                         [](const testing::TestParamInfo<unsigned>& seed) { return std::to_string(seed.param); });

}  // namespace
