/*
 * Strips forgotten people out of a meeting's files. Redaction bundles tests against the library
 * view into one set of callbacks and applies it first to the meeting value, then to the context,
 * which is parsed from text and written back only if it changed. Ids, names, suggestions and links
 * are judged whole. Free-text reasons go through a word search that splits the text, trims each
 * word and tests runs of neighbouring words.
 */
#include "vobi-core/sync/sync_meeting_files.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <kit-text/text.hpp>

#include "vobi-core/memory/forget_rule.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/sync/sync_notes.hpp"

namespace vobi::sync {
namespace {

// A name of up to four words ("Maria da Silva Santos") is looked for at every
// word of a text.
constexpr std::size_t longest_name_words = 4;

}  // namespace

// The view holds forgotten names as salted hashes, so the text cannot be searched for them
// directly: each candidate run is built and tested whole.
bool mentions_forgotten_name(const PeopleLibraryView& view, std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    auto end_word = [&] {
        if (in_word) words.push_back(std::exchange(word, {}));
        in_word = false;
    };
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t length) {
        if (kit::text::is_white_space(c)) {
            end_word();
            return;
        }
        in_word = true;
        word.append(text.substr(at, length));
    });
    end_word();
    for (std::string& w : words) {
        // Trimmed at both ends of what is neither a letter, a digit nor "-".
        auto keeps = [](char32_t c) { return c == U'-' || kit::text::is_alphabetic(c) || kit::text::is_numeric(c); };
        // Starting from the size and 0 makes a word with nothing to keep come out empty. In
        // "(Maria)," first becomes 1 and last 6, which leaves "Maria".
        std::size_t first = w.size();
        std::size_t last = 0;
        kit::text::for_each_code_point(w, [&](char32_t c, std::size_t at, std::size_t length) {
            if (!keeps(c)) return;
            first = std::min(first, at);
            last = at + length;
        });
        w = first < last ? w.substr(first, last - first) : std::string();
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string run;
        // For "call Maria Silva", i = 1 tests "Maria" and then "Maria Silva".
        for (std::size_t n = 0; n < longest_name_words && i + n < words.size(); ++n) {
            if (n > 0) run += ' ';
            run += words[i + n];
            if (is_forgotten_name(view, run)) return true;
        }
    }
    return false;
}

void redact_forgotten_people(MeetingFiles& files, const PeopleLibraryView& view) {
    if (view.forgotten_ids.empty() && view.forgotten_names.empty()) return;
    if (!files.meeting.is_object()) return;
    const Forgetting forgetting{
        .person = [&](std::string_view id) { return is_forgotten_person(view, id); },
        .name = [&](std::string_view name) { return is_forgotten_name(view, name); },
        .suggestion = [&](std::string_view suggestion, bool) { return is_forgotten_name(view, suggestion); },
        .reason = [&](std::string_view why) { return mentions_forgotten_name(view, why); },
        .link = [&](std::string_view link) { return is_forgotten_link(view, link); },
    };
    std::vector<std::string> dropped;
    forget_in_meeting_value(files.meeting, forgetting, dropped);
    if (!files.context) return;
    auto parsed = json::parse_json_value(*files.context);
    if (!parsed || !parsed->is_object()) return;
    nlohmann::json context = *parsed;
    forget_in_context_value(context, forgetting, dropped);
    // The strict comparison with the parsed original leaves an unaffected context byte for byte as
    // it was, not reformatted.
    if (!json_equal_strict(context, *parsed)) *files.context = json::sorted_pretty_text(context);
}

}  // namespace vobi::sync
