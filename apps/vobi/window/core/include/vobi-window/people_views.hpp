#pragma once
// The People tab's view models: the list of the people the memory knows and
// one person's page. Everything is read afresh from the support folder and
// the meeting index on every call; every text is in the window's language.
//
//   fill_line              a line template translated and filled
//   count_left_out_calls   per person, the left-out calls naming them
//   build_people_list      the rows of the list, in display order
//   people_list_view       {empty, pick, rows, hour12}
//   gather_person_facts    what the page shows, before any text is made
//   person_page_from_facts the page's JSON without send_at and hour12
//   build_person_page      the whole page from the window state, or null

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kit-words/words.hpp>
#include <nlohmann/json.hpp>
#include <vobi-core/memory/memory_index.hpp>
#include <vobi-core/memory/person_history.hpp>

namespace vobi::window {

struct Vobi;

// The two date texts of the People views, in local time and the language's
// own patterns.
struct PeopleDates {
    std::function<std::string(double)> date_time;  // "Mon, Jun 3 at 2:05 PM"
    std::function<std::string(double)> date;       // "Jun 3"
};
PeopleDates people_dates(std::string_view language, bool hour24);

enum class DateStyle : std::uint8_t { date_time, date };

// An English text (the translation key) with its arguments, in this order:
// an app name, a count, a date.
struct LineTemplate {
    std::string text;
    std::optional<std::string> app{};
    std::optional<std::uint64_t> count{};
    std::optional<double> date{};
    DateStyle style = DateStyle::date;
    bool operator==(const LineTemplate&) const = default;
};
std::string fill_line(const kit::words::Words& words, const LineTemplate& line, const PeopleDates& dates);

using LeftOutCounts = std::map<std::string, std::uint64_t, std::less<>>;
// Without a person id every person is counted; one meeting counts once per
// person however many voices name them.
IndexResult<LeftOutCounts> count_left_out_calls(const std::filesystem::path& support, MemoryIndex& index,
                                                std::optional<std::string_view> person_id);

struct PeopleRow {
    std::string id;
    std::string name;
    std::uint64_t calls = 0;  // calls together
    LineTemplate line;
    std::optional<std::string> last_call;
    bool operator==(const PeopleRow&) const = default;
};

// `index` is null when memory is off; `me` is the user's own label.
IndexResult<std::vector<PeopleRow>> build_people_list(const std::filesystem::path& support, MemoryIndex* index,
                                                      std::string_view me);
nlohmann::ordered_json people_list_view(const kit::words::Words& words, const std::vector<PeopleRow>& rows,
                                        const PeopleDates& dates, bool hour24);

// --- Person page ---------------------------------------------------------------

struct LinkRow {
    std::optional<double> seen;
    std::optional<std::string> app;   // "Telegram" or "WhatsApp"
    std::optional<std::string> call;  // the call the link came from
    std::string seen_template;
    std::string url;
    std::string handle;
    std::string copy;
    std::string label;  // English
    bool send_capable = false;
    std::string kind;  // "telegram", "whatsapp", "email", "web"
    bool operator==(const LinkRow&) const = default;
};

// Keeps a row only when its url is a "mailto:" address or an accepted https
// link, and no kept row has the same url (ASCII case ignored).
void push_link_row(LinkRow row, std::vector<LinkRow>& rows);

struct PersonTogetherFacts {
    std::vector<LineTemplate> lines;
    std::vector<CallTogether> calls;  // five at most
    std::vector<OpenItem> theirs;     // five at most
    std::vector<OpenItem> yours;      // five at most
    std::size_t total_calls = 0;
    std::uint64_t left_out = 0;
    std::size_t theirs_more = 0;
    std::size_t yours_more = 0;
};

struct PersonFacts {
    std::string id;
    std::string name;
    std::vector<LinkRow> links;
    std::optional<PersonTogetherFacts> together;
    std::optional<std::string> send_call;
    bool voice_known = false;
    bool agents_out = false;
};

std::vector<LineTemplate> together_lines(std::size_t calls, std::uint64_t left_out, double newest);

// None when no person has the id.
IndexResult<std::optional<PersonFacts>> gather_person_facts(const std::filesystem::path& support,
                                                            std::string_view person_id, MemoryIndex* index,
                                                            std::string_view me,
                                                            std::optional<std::string_view> from);

nlohmann::ordered_json person_page_from_facts(const kit::words::Words& words, const PersonFacts& facts,
                                              bool agents_on, const std::optional<std::string>& send_title,
                                              const PeopleDates& dates);

// --- From the window state ---------------------------------------------------------

// The index for readers: none when memory is off, else opened (made anew
// when it does not open) and brought in step with the meeting folders.
std::expected<std::optional<MemoryIndex>, std::string> memory_index_ready(const Vobi& state);

// Names the unnamed voices of every ready call that sound like the person;
// a failure is logged ("known voice") and never reaches the caller.
void apply_known_voice_to_memory(const Vobi& state, std::string_view person_id);

// The user's own label: "Me" through the base table only.
std::string me_text(const Vobi& state);

std::expected<nlohmann::ordered_json, std::string> build_people_view(const Vobi& state);
// The page, JSON null when no person has the id, or the error's text.
std::expected<nlohmann::ordered_json, std::string> build_person_page(const Vobi& state, std::string_view person_id,
                                                                     std::optional<std::string_view> from);

}  // namespace vobi::window
