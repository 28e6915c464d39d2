// The People list and the person page.

#include "vobi-window/people_views.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <kit-text/text.hpp>
#include <kit-words/dates.hpp>
#include <vobi-core/agents/grants.hpp>
#include <vobi-core/memory/memory_apply.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/naming/naming.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/json_record.hpp>
#include <vobi-core/records/json_table.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/text_helpers.hpp>

#include "vobi-window/memory_access.hpp"
#include "vobi-window/people_services.hpp"
#include "vobi-window/state.hpp"
#include "people_views_detail.hpp"

namespace vobi::window {

namespace {

// The People views read a meeting.json only for the keys they show.
struct VoiceOf {
    // Left unset when the voice carries no person. read_voice_owners skips such voices, so they
    // count for nobody.
    std::optional<std::string> person;
};

struct Voices {
    std::optional<std::vector<VoiceOf>> voices;
};

// The map goes from a name, as the invitation spells it, to an address. Names are stored unfolded,
// so add_invitation_rows folds each one before it compares.
struct Invitations {
    std::optional<std::map<std::string, std::string>> emails;
};

// clang-format off
constexpr auto voice_of_table = json::table<VoiceOf>("struct VoiceOf", {
    json::field<&VoiceOf::person, json::ReadOnly<json::AsText>>("person", json::optional),
});
constexpr auto voices_table = json::table<Voices>("struct Voices", {
    json::field<&Voices::voices, json::ReadOnly<json::AsListOf<json::AsRecord<voice_of_table>>>>(
        "voices", json::optional | json::may_end),
});
constexpr auto invitations_table = json::table<Invitations>("struct Invitations", {
    json::field<&Invitations::emails, json::ReadOnly<json::AsMapOf<json::AsText>>>(
        "emails", json::optional | json::may_end),
});
// clang-format on

}  // namespace

namespace detail {

// Gives one entry per voice that has a person, so a person who owns two voices in the meeting
// appears twice and the caller must remove duplicates. A document without voices gives an empty
// list. A document that can't be read gives an error, so the two cases stay distinct.
json::Read<std::vector<std::string>> read_voice_owners(std::string_view meeting_text) {
    auto read = json::read_document<Voices>(meeting_text, [](const json::Node& node, json::Path path) {
        return json::read_table(node, path, voices_table);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    std::vector<std::string> owners;
    // value_or returns its own copy of the list, which the loop keeps alive, so moving each string
    // out of it leaves the parsed document untouched.
    for (VoiceOf& voice : read->voices.value_or(std::vector<VoiceOf>{}))
        if (voice.person) owners.push_back(std::move(*voice.person));
    return owners;
}

// A meeting without invitation addresses gives an empty map, while a document that fails to read
// gives an error. add_invitation_rows treats both as nothing to add.
json::Read<std::map<std::string, std::string>> read_invitations(std::string_view meeting_text) {
    auto read = json::read_document<Invitations>(meeting_text, [](const json::Node& node, json::Path path) {
        return json::read_table(node, path, invitations_table);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->emails).value_or(std::map<std::string, std::string>{});
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using kit::words::PlaceholderArg;

// The page shows at most this many calls and items of each list, with a
// "more" count for the rest.
constexpr std::size_t page_list_limit = 5;

// The key must hold one placeholder for the count, as in "And %@ more". The count is converted to
// a signed 64-bit number because that is the form in which this file passes numbers to a
// translation.
std::string tr_count(const kit::words::Words& words, std::string_view key, std::uint64_t count) {
    const PlaceholderArg args[] = {static_cast<std::int64_t>(count)};
    return translate(words, key, args);
}

// IEEE 754 total order as a signed integer: larger keys sort first.
std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    // Negative doubles have the sign bit set and their bit patterns grow with magnitude, so
    // flipping the other 63 bits reverses their order: -1.0 then ranks above -2.0. For -0.0 the
    // result is -1, just below the 0 of +0.0. A NaN also gets a fixed place, which a plain
    // comparison of doubles can't give and a sort needs.
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// An unset value becomes an explicit JSON null, so the key is still present in the row.
ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Web links leave the switch by break and share the final return with a value outside the enum, so
// the function has a label for whatever it is given. The labels are English, and
// person_page_from_facts decides which of them are translated.
std::string_view kind_label(LinkKind kind) {
    switch (kind) {
        case LinkKind::telegram:
            return "Telegram";
        case LinkKind::whatsapp:
            return "WhatsApp";
        case LinkKind::email:
            return "Email";
        case LinkKind::web:
            break;
    }
    return "Link";
}

// A chat link that can carry a call's notes: a Telegram or WhatsApp link the
// page may open, naming somebody.
bool chat_handle_in(const Link& link) {
    // A handle of one character or none is taken to name nobody, so such a link can't carry notes
    // even when its URL is a valid https link.
    if (link.kind != LinkKind::telegram && link.kind != LinkKind::whatsapp) return false;
    return is_https_link(link.url) && link_handle(link.url).size() > 1;
}

// Builds the display row for a stored link. The kind is worked out again from the URL and the
// stored kind is not used, so label, template and send ability all follow from the same address.
LinkRow row_of_link(const Link& link) {
    LinkRow row;
    const LinkKind kind = link_kind_of_url(link.url);
    const bool chat = kind == LinkKind::telegram || kind == LinkKind::whatsapp;
    row.seen = link.seen;
    // The app is set for exactly those rows whose template below starts with an app placeholder.
    // If the two conditions drifted apart, fill_line would put the date where the app belongs or
    // leave a placeholder without a value.
    if (chat) row.app = std::string(kind_label(kind));
    row.call = link.call;
    if (chat)
        row.seen_template = link.seen ? "Seen in a %@ call on %@" : "Seen in a %@ call";
    else
        row.seen_template = link.seen ? "Seen in a call on %@" : "Seen in a call";
    row.url = link.url;
    row.handle = link_handle(link.url);
    // Copying an email link yields the bare handle, without the mailto: prefix. Other kinds copy
    // the whole URL.
    row.copy = kind == LinkKind::email ? row.handle : link.url;
    row.label = std::string(kind_label(kind));
    row.send_capable = chat_handle_in(Link{kind, link.url, row.handle, std::nullopt, std::nullopt});
    row.kind = std::string(word_of(kind));
    return row;
}

// Looks in each call's meeting.json for invitation names that fold to the same text as the
// person's name. Names are the sole evidence here, so the caller must first make sure that no
// other known person folds to the same name.
void add_invitation_rows(const fs::path& support, const std::vector<CallTogether>& calls, std::string_view folded,
                         std::vector<LinkRow>& rows) {
    for (const CallTogether& call : calls) {
        // The id becomes part of a file path on the next line, so an id that isn't well formed is
        // dropped before it gets there.
        if (!valid_meeting_id(call.meeting)) continue;
        auto text = read_whole_file(meeting_dir(support, call.meeting) / "meeting.json");
        // A plain text search is cheaper than a parse and skips files that don't contain the key
        // at all. A hit elsewhere in the text does no harm, because the parse that follows
        // decides.
        if (!text || text->find("\"emails\"") == std::string::npos) continue;
        auto emails = detail::read_invitations(*text);
        // One unreadable meeting costs its own rows and no more; the loop goes on with the other
        // calls.
        if (!emails) continue;
        for (const auto& [name, address] : *emails) {
            if (fold_name(name) != folded) continue;
            LinkRow row;
            row.url = "mailto:" + address;
            row.handle = link_handle(row.url);
            row.copy = row.handle;
            row.seen = call.started;
            row.seen_template = "In a calendar invitation on %@";
            row.call = call.meeting;
            row.label = "Email";
            row.kind = std::string(word_of(LinkKind::email));
            // push_link_row drops malformed addresses and those already listed. The calls arrive
            // with the newest at the front, so an address repeated over several invitations keeps
            // the date of the first one met.
            push_link_row(std::move(row), rows);
        }
    }
}

template <class T>
std::vector<T> first_of(const std::vector<T>& all) {
    // The minimum keeps the end iterator inside the vector when the list is short. With a limit of
    // 5, a list of 7 gives its first 5 items and a list of 3 gives all 3.
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), page_list_limit))};
}

// The comparison comes first because the type is unsigned: 3 - 5 would wrap to a huge number. With
// the limit of 5, 7 items leave 2 beyond it and 5 leave 0.
std::size_t beyond_limit(std::size_t n) { return n > page_list_limit ? n - page_list_limit : 0; }

// The items are already cut to the page limit, and more is the number that was cut off. Zero
// becomes null, so the page doesn't get a line saying that 0 more follow.
ordered_json build_steps_section(const kit::words::Words& words, const PeopleDates& dates, std::string_view title,
                                 const std::vector<OpenItem>& items, std::size_t more) {
    ordered_json steps = ordered_json::array();
    for (const OpenItem& item : items)
        steps.push_back(ordered_json{{"text", item.text},
                                     {"call", item.meeting},
                                     {"from", item.meeting_title + " \u00b7 " + dates.date(item.started)}});
    return ordered_json{
        {"title", translate(words, title)},
        {"steps", std::move(steps)},
        {"more", more == 0 ? ordered_json(nullptr) : ordered_json(tr_count(words, "And %@ more", more))}};
}

// The pointer refers into the optional it is given, so that optional must outlive every use of it.
// Null stands for memory being off, and the functions that take an index accept it.
MemoryIndex* pointer_of(std::optional<MemoryIndex>& index) { return index ? &*index : nullptr; }

}  // namespace

// --- Texts ---------------------------------------------------------------------

PeopleDates people_dates(std::string_view language, bool hour24) {
    PeopleDates dates;
    // The returned functions outlive this call, so the language view is copied into a string that
    // the lambda owns. A time that can't be split into local parts gives an empty string.
    dates.date_time = [language = std::string(language), hour24](double t) -> std::string {
        const auto parts = kit::words::local_time_parts(t);
        return parts ? kit::words::format_date_time(language, *parts, hour24) : std::string();
    };
    // The locale is looked up once, when the lambda is made, and reused for each date it formats.
    dates.date = [locale = kit::words::date_locale_for_language(language)](double t) -> std::string {
        const auto parts = kit::words::local_time_parts(t);
        std::string out;
        if (parts) kit::words::format_date_pattern(out, locale, locale.short_date, *parts);
        return out;
    };
    return dates;
}

std::string fill_line(const kit::words::Words& words, const LineTemplate& line, const PeopleDates& dates) {
    // Arguments are added in a fixed order: app, count, date. An unset field adds nothing, so a
    // template needs one placeholder per set field, in that order. "%@ calls, the last on %@" with
    // count 3 and a date fills in 3 first and the date second.
    std::vector<PlaceholderArg> args;
    if (line.app) args.emplace_back(*line.app);
    if (line.count) args.emplace_back(static_cast<std::int64_t>(*line.count));
    if (line.date) args.emplace_back(line.style == DateStyle::date_time ? dates.date_time(*line.date) : dates.date(*line.date));
    return translate(words, line.text, args);
}

// --- People list ------------------------------------------------------------------

IndexResult<LeftOutCounts> count_left_out_calls(const fs::path& support, MemoryIndex& index,
                                                std::optional<std::string_view> person_id) {
    // The index tells which meetings are left out, but not who spoke in them. The people come from
    // the meeting files below. A failing index ends the count with an error, while a bad id or
    // unreadable file is skipped.
    auto ids = memory_index_left_out_meetings(index);
    if (!ids) return std::unexpected(ids.error());
    LeftOutCounts counts;
    for (const std::string& id : *ids) {
        if (!valid_meeting_id(id)) continue;
        auto text = read_whole_file(meeting_dir(support, id) / "meeting.json");
        if (!text) continue;
        // Skips the parse when the wanted id occurs nowhere in the text. A match may come from
        // some other key or a longer id, so the exact comparison in the counting loop is still
        // needed.
        if (person_id && text->find(*person_id) == std::string::npos) continue;
        auto owners = detail::read_voice_owners(*text);
        if (!owners) continue;
        // Sorting first is required, because unique removes only neighbouring duplicates. It makes
        // a meeting count once per person: if two voices both belong to the same person, that
        // person gains 1, not 2.
        std::sort(owners->begin(), owners->end());
        owners->erase(std::unique(owners->begin(), owners->end()), owners->end());
        for (const std::string& owner : *owners)
            if (!person_id || owner == *person_id) ++counts[owner];
    }
    return counts;
}

// With a null index there are no histories and no left-out counts, so each person gets the line
// "No call together yet" and is ordered by last_heard. With an index, a failed query fails the
// whole list instead of showing a partial one.
IndexResult<std::vector<PeopleRow>> build_people_list(const fs::path& support, MemoryIndex* index,
                                                      std::string_view me) {
    const std::vector<Person> people = load_people(support);
    LeftOutCounts left_out;
    if (index != nullptr) {
        auto counted = count_left_out_calls(support, *index, std::nullopt);
        if (!counted) return std::unexpected(counted.error());
        left_out = std::move(*counted);
    }
    // The sort key travels beside the row because it isn't shown and may differ from the date in
    // the line.
    std::vector<std::pair<double, PeopleRow>> keyed;
    for (const Person& person : people) {
        PeopleRow row{person.id, person.name, 0, {}, std::nullopt};
        // The fallback key. It is replaced by the start of the newest call when memory holds one,
        // so a person whose calls are all left out is still placed by when they were last heard.
        double key = person.last_heard;
        std::optional<PersonHistory> history;
        if (index != nullptr) {
            // The list shows no items: only the calls are asked for.
            auto read = memory_index_calls_together(*index, person.id, person.name, me);
            if (!read) return std::unexpected(read.error());
            history = std::move(*read);
        }
        if (history && !history->calls.empty()) {
            // The history is taken to start with the newest call. The line, the last_call id and
            // the sort key all rely on that order.
            const CallTogether& newest = history->calls.front();
            row.line = LineTemplate{"Last call %@", std::nullopt, std::nullopt, newest.started, DateStyle::date_time};
            row.last_call = newest.meeting;
            row.calls = history->calls.size();
            key = newest.started;
        } else {
            auto it = left_out.find(person.id);
            // A person missing from the map has no left-out call. Using find instead of the index
            // operator avoids adding an entry just by asking. row.calls stays 0 in this branch
            // even when calls were left out.
            const std::uint64_t n = it == left_out.end() ? 0 : it->second;
            if (n == 0)
                row.line = LineTemplate{"No call together yet"};
            else if (n == 1)
                row.line = LineTemplate{"1 call with them is left out of memory"};
            else
                row.line = LineTemplate{"%@ calls with them are left out of memory", std::nullopt, n};
        }
        keyed.emplace_back(key, std::move(row));
    }
    // Arguments are compared through total_order_key, so even a NaN time can't upset the sort.
    // People with equal keys keep the order in which load_people returned them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return total_order_key(a.first) > total_order_key(b.first);
    });
    std::vector<PeopleRow> rows;
    for (auto& [key, row] : keyed) rows.push_back(std::move(row));
    return rows;
}

// The number of calls is sent as text, and as null when it is zero, which covers people whose
// calls are all left out of memory. hour12 is the opposite of the hour24 setting passed in.
ordered_json people_list_view(const kit::words::Words& words, const std::vector<PeopleRow>& rows,
                              const PeopleDates& dates, bool hour24) {
    ordered_json list = ordered_json::array();
    for (const PeopleRow& row : rows)
        list.push_back(ordered_json{{"id", row.id},
                                    {"name", row.name},
                                    {"calls", row.calls == 0 ? ordered_json(nullptr) : ordered_json(std::to_string(row.calls))},
                                    {"line", fill_line(words, row.line, dates)},
                                    {"last_call", text_or_null(row.last_call)}});
    return ordered_json{{"empty", translate(words, "Name a voice in your notes, and Vobi knows it next time.")},
                        {"pick", translate(words, "Pick someone")},
                        {"rows", std::move(list)},
                        {"hour12", !hour24}};
}

// --- Person page ---------------------------------------------------------------------

void push_link_row(LinkRow row, std::vector<LinkRow>& rows) {
    // This view points into row.url, so it must not be used after the row is moved into the list
    // at the end.
    const std::string_view url = row.url;
    // "mailto:" is 7 characters long, so substr(7) leaves the bare address to be checked. Anything
    // that is neither a valid mailto address nor an https link is dropped silently.
    const bool valid = (url.starts_with("mailto:") && is_email_address(url.substr(7))) || is_https_link(url);
    if (!valid) return;
    // URLs that differ just in ASCII letter case count as the same link. The row already in the
    // list wins, so callers decide by their order of calls which date and template are kept.
    if (std::any_of(rows.begin(), rows.end(),
                    [&](const LinkRow& kept) { return kit::text::ascii_iequal(kept.url, url); }))
        return;
    rows.push_back(std::move(row));
}

// With 3 calls and 2 left out, this gives two lines: the template for several calls with count 3
// and the newest date, then "And %@ left out of memory" with count 2. Singular forms are separate
// texts, so 1 is never passed as a count.
std::vector<LineTemplate> together_lines(std::size_t calls, std::uint64_t left_out, double newest) {
    std::vector<LineTemplate> lines;
    if (calls == 0) {
        // Without calls in memory exactly one line comes back, and newest isn't read, so the
        // caller may pass a filler for it.
        if (left_out == 0) lines.push_back({"No call together yet"});
        else if (left_out == 1) lines.push_back({"1 call with them is left out of memory"});
        else lines.push_back({"%@ calls with them are left out of memory", std::nullopt, left_out});
        return lines;
    }
    if (calls == 1)
        lines.push_back({"1 call, on %@", std::nullopt, std::nullopt, newest});
    else
        lines.push_back({"%@ calls, the last on %@", std::nullopt, calls, newest});
    if (left_out == 1) lines.push_back({"And 1 left out of memory"});
    if (left_out > 1) lines.push_back({"And %@ left out of memory", std::nullopt, left_out});
    return lines;
}

// There are three outcomes: an error when the index fails, an empty optional when no person has
// this id, and otherwise the facts. build_person_page turns the empty optional into a JSON null.
IndexResult<std::optional<PersonFacts>> gather_person_facts(const fs::path& support, std::string_view person_id,
                                                            MemoryIndex* index, std::string_view me,
                                                            std::optional<std::string_view> from) {
    const std::vector<Person> people = load_people(support);
    auto person = std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == person_id; });
    if (person == people.end()) return std::optional<PersonFacts>();
    PersonFacts facts;
    facts.id = person->id;
    facts.name = person->name;
    facts.voice_known = !person->prints.empty();
    facts.agents_out = person->agents_out.value_or(false);

    // Stays unset when there is no index, which is different from a history without calls: unset
    // leaves out the whole together part of the page, while an empty history still gives it a
    // line.
    std::optional<PersonHistory> history;
    std::uint64_t left_out = 0;
    if (index != nullptr) {
        auto read = memory_index_person_history(*index, person->id, person->name, me);
        if (!read) return std::unexpected(read.error());
        history = std::move(*read);
        auto counted = count_left_out_calls(support, *index, person->id);
        if (!counted) return std::unexpected(counted.error());
        if (auto it = counted->find(person->id); it != counted->end()) left_out = it->second;
    }

    // A copy, because the list of people is const and the display order differs from the stored
    // one.
    std::vector<Link> links = person->links;
    constexpr double lowest = std::numeric_limits<double>::lowest();
    // Links without a date count as the lowest double and so end up last. The order matters beyond
    // display: when two links differ in letter case alone, push_link_row keeps the first, which is
    // the one seen most recently.
    std::stable_sort(links.begin(), links.end(),
                     [&](const Link& a, const Link& b) { return a.seen.value_or(lowest) > b.seen.value_or(lowest); });
    for (const Link& link : links) push_link_row(row_of_link(link), facts.links);

    if (history) {
        const std::string folded = fold_name(person->name);
        const auto holders =
            std::count_if(people.begin(), people.end(), [&](const Person& p) { return fold_name(p.name) == folded; });
        // The count includes this person, so 1 means nobody else has the same folded name. With
        // two holders an invitation's address could belong to either, and none is added.
        // Invitation rows come after the stored links, so a stored link wins over an equal
        // address.
        if (holders == 1) add_invitation_rows(support, history->calls, folded, facts.links);

        PersonTogetherFacts together;
        // The 0.0 is never shown: together_lines returns before it reads the date when there are
        // no calls.
        const double newest = history->calls.empty() ? 0.0 : history->calls.front().started;
        together.lines = together_lines(history->calls.size(), left_out, newest);
        // The lists are cut to the page limit, while the line texts and totals are taken from the
        // full history.
        together.calls = first_of(history->calls);
        together.theirs = first_of(history->theirs);
        together.yours = first_of(history->yours);
        together.total_calls = history->calls.size();
        together.left_out = left_out;
        together.theirs_more = beyond_limit(history->theirs.size());
        together.yours_more = beyond_limit(history->yours.size());
        facts.together = std::move(together);
    }

    std::optional<std::string> send;
    // A call named by the caller takes precedence over the newest one. If the named call fails the
    // check below, nothing can be sent; there is no fallback to the newest call.
    if (from) send = std::string(*from);
    else if (history && !history->calls.empty()) send = history->calls.front().meeting;
    if (send) {
        auto meeting = load_meeting(support, *send);
        // send_call is set just for a meeting that loads, is ready and has notes, so later code
        // can take its presence to mean that there is something to send.
        if (meeting && meeting->status == MeetingStatus::ready && meeting->notes) facts.send_call = std::move(send);
    }
    return std::optional<PersonFacts>(std::move(facts));
}

ordered_json person_page_from_facts(const kit::words::Words& words, const PersonFacts& facts, bool agents_on,
                                    const std::optional<std::string>& send_title, const PeopleDates& dates) {
    // Both are needed: a call with notes and a title for it. This one flag governs the send entry
    // of each link and the help text, so they appear or vanish together.
    const bool send_usable = facts.send_call && send_title;
    ordered_json links = ordered_json::array();
    for (const LinkRow& row : facts.links) {
        LineTemplate seen{row.seen_template, row.app, std::nullopt, row.seen, DateStyle::date};
        if (!row.seen) seen.date.reset();
        // Telegram and WhatsApp are names and stay as they are; the two generic labels go through
        // translation.
        const bool translated_label = row.label == "Email" || row.label == "Link";
        links.push_back(ordered_json{
            {"kind", row.kind},
            {"label", translated_label ? translate(words, row.label) : row.label},
            {"handle", row.handle},
            {"url", row.url},
            {"seen", fill_line(words, seen, dates)},
            {"copy", row.copy},
            {"remove_title", translate(words, "Remove %@?", row.handle)},
            {"remove_message", translate(words, "Vobi forgets this link for %@, in every call.", facts.name)},
            {"send",
             row.send_capable && send_usable ? ordered_json(translate(words, "Send Notes")) : ordered_json(nullptr)}});
    }
    // Remains null when the facts hold no history, so the page can tell memory being off from a
    // person without calls.
    ordered_json together = nullptr;
    if (facts.together) {
        const PersonTogetherFacts& t = *facts.together;
        ordered_json lines = ordered_json::array();
        for (const LineTemplate& line : t.lines) lines.push_back(fill_line(words, line, dates));
        ordered_json calls = ordered_json::array();
        for (const CallTogether& call : t.calls)
            calls.push_back(ordered_json{{"id", call.meeting}, {"title", call.title}, {"day", dates.date_time(call.started)}});
        together =
            ordered_json{{"lines", std::move(lines)},
                         {"calls", std::move(calls)},
                         {"theirs", build_steps_section(words, dates, "They said they would", t.theirs, t.theirs_more)},
                         {"yours", build_steps_section(words, dates, "You said you would", t.yours, t.yours_more)}};
    }
    ordered_json agents = nullptr;
    // The text names the action, not the present state: a person now kept from agents gets "Let
    // Agents Read It". With agents off, both this action and the agents_out notice are null.
    if (agents_on) agents = translate(words, facts.agents_out ? "Let Agents Read It" : "Not for Agents");
    const bool no_links = facts.links.empty();
    // send_at and hour12 are filled with fixed values here. build_person_page overwrites them
    // afterwards, since this function receives neither the start time nor the clock setting.
    return ordered_json{
        {"id", facts.id},
        {"name", facts.name},
        {"voice_known", facts.voice_known},
        {"voice", translate(words, facts.voice_known ? "Vobi knows their voice" : "Vobi doesn't know their voice yet")},
        {"agents_out", agents_on && facts.agents_out
                           ? ordered_json(translate(words, "Not for agents: calls with them never reach an agent."))
                           : ordered_json(nullptr)},
        {"links", std::move(links)},
        {"no_links", no_links ? ordered_json(translate(words,
                                                       "No link yet. Vobi keeps the profile a call app shows, and the "
                                                       "address of a calendar invitation."))
                              : ordered_json(nullptr)},
        {"together", std::move(together)},
        {"actions",
         ordered_json{{"rename", translate(words, "Rename\u2026")},
                      {"rename_title", translate(words, "Rename %@", facts.name)},
                      {"name", translate(words, "Name")},
                      {"save", translate(words, "Save")},
                      {"every_call", translate(words, "In every call with them.")},
                      {"agents", std::move(agents)},
                      {"forget", translate(words, "Forget\u2026")},
                      {"forget_title", translate(words, "Forget %@?", facts.name)},
                      {"forget_message", translate(words,
                                                   "Their voice and name leave Vobi. Their words stay in the "
                                                   "transcripts of past calls: delete those calls to remove them.")},
                      {"forget_button", translate(words, "Forget")}}},
        {"send_help", send_usable ? ordered_json(translate(words, "The notes of %@, ready in the chat", *send_title))
                                  : ordered_json(nullptr)},
        {"send_at", nullptr},
        {"words", ordered_json{{"links", translate(words, "Links")},
                               {"together", translate(words, "Together")},
                               {"to_do", translate(words, "To Do")},
                               {"open", translate(words, "Open")},
                               {"copy", translate(words, "Copy")},
                               {"close", translate(words, "Close")},
                               {"more", translate(words, "More")},
                               {"cancel", translate(words, "Cancel")},
                               {"remove_link", translate(words, "Remove Link\u2026")},
                               {"remove", translate(words, "Remove Link")}}},
        {"hour12", true}};
}

// --- From the window state ------------------------------------------------------------

std::expected<std::optional<MemoryIndex>, std::string> memory_index_ready(const Vobi& state) {
    // Memory turned off is a success with an empty optional, not an error. Callers pass it on as a
    // null index and still build a view from the stored people.
    if (load_prefs_without_key(state.support).memory == false) return std::optional<MemoryIndex>();
    auto index = memory_index_open_or_reset(state.support, default_call_titles());
    if (!index) return std::unexpected(memory_index_error_text(index.error()));
    // The index is brought up to date with the meetings before it is handed out, so the queries
    // that follow see current calls. A failed sync is reported and the opened index is discarded.
    if (auto synced = memory_index_sync_meetings(*index, wall_now(state)); !synced)
        return std::unexpected(memory_index_error_text(synced.error()));
    return std::optional<MemoryIndex>(std::move(*index));
}

void apply_known_voice_to_memory(const Vobi& state, std::string_view person_id) {
    auto index = memory_index_if_on(state.support);
    const auto failed = [&] { append_log_line(state.support, "known voice", {{"failed", "index or disk"}}); };
    // Two levels are tested separately: a failure to get the index is logged and ends the work
    // here, while an empty optional inside a successful result becomes a null pointer for the
    // refresh below. Nothing is returned, so the log line is the sole trace of a failure.
    if (!index) {
        failed();
        return;
    }
    // The evidence text is stored in English, as the engine stores it.
    auto named = refresh_memory_from_meetings(state.support, person_id, "Known voice", wall_now(state),
                                              pointer_of(*index), known_voice_matcher());
    if (!named) failed();
}

std::string me_text(const Vobi& state) { return translate_base(state.words, "Me"); }

// The index must stay in this scope until the rows are built, because build_people_list works
// through a pointer into it. Index errors are turned into display text here.
std::expected<ordered_json, std::string> build_people_view(const Vobi& state) {
    auto index = memory_index_ready(state);
    if (!index) return std::unexpected(index.error());
    auto rows = build_people_list(state.support, pointer_of(*index), me_text(state));
    if (!rows) return std::unexpected(memory_index_error_text(rows.error()));
    return people_list_view(state.words, *rows, people_dates(state.words.language, state.hour24), state.hour24);
}

std::expected<ordered_json, std::string> build_person_page(const Vobi& state, std::string_view person_id,
                                                           std::optional<std::string_view> from) {
    auto index = memory_index_ready(state);
    if (!index) return std::unexpected(index.error());
    auto facts = gather_person_facts(state.support, person_id, pointer_of(*index), me_text(state), from);
    if (!facts) return std::unexpected(memory_index_error_text(facts.error()));
    // An unknown person gives a successful JSON null, so the caller can tell somebody who is gone
    // from a failed read.
    if (!*facts) return ordered_json(nullptr);
    const bool agents_on = load_agent_grants(state.support).on;
    std::optional<std::string> send_title;
    std::optional<double> send_at;
    if ((*facts)->send_call) {
        // If this second load fails, the title stays unset and person_page_from_facts then offers
        // no sending, even though send_call is set.
        if (auto meeting = load_meeting_with_turns(state.support, *(*facts)->send_call)) {
            send_title = meeting_title(meeting_call_context(*meeting), meeting->event, meeting->app, state.words);
            // floor drops the fraction of a second before the conversion to an integer, so 1000.9
            // becomes 1000. Unlike the cast alone, it also rounds down for negative times.
            send_at = std::floor(seconds_from_time(meeting->started_at));
        }
    }
    ordered_json page = person_page_from_facts(state.words, **facts, agents_on, send_title, people_dates(state.words.language, state.hour24));
    // The time is added only when the help text is present, so the page never has a send time
    // without a call that it can send.
    if (!page["send_help"].is_null() && send_at) page["send_at"] = static_cast<std::int64_t>(*send_at);
    page["hour12"] = !state.hour24;
    return page;
}

}  // namespace vobi::window
