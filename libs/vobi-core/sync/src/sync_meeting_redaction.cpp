#include "vobi-core/sync/sync_meeting_files.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <kit-text/text.hpp>

#include "sync_values_detail.hpp"

#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/sync/sync_notes.hpp"

namespace vobi::sync {
namespace {

// A name of up to four words ("Maria da Silva Santos") is looked for at every
// word of a text.
constexpr std::size_t longest_name_words = 4;

bool forgotten_text(const PeopleLibraryView& view, const nlohmann::json& value) {
    return value.is_string() && is_forgotten_name(view, value.get_ref<const std::string&>());
}

bool member_is_forgotten_name(const PeopleLibraryView& view, const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && forgotten_text(view, *it);
}

// Removes the elements that are objects whose "name" is a forgotten name.
void drop_named_entries(const PeopleLibraryView& view, nlohmann::json& array) {
    if (!array.is_array()) return;
    auto& items = array.get_ref<nlohmann::json::array_t&>();
    std::erase_if(items, [&](const nlohmann::json& e) { return member_is_forgotten_name(view, e, "name"); });
}

bool dropped_or_forgotten_link(const PeopleLibraryView& view, const std::vector<std::string>& dropped,
                               const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& link = value.get_ref<const std::string&>();
    return std::find(dropped.begin(), dropped.end(), link) != dropped.end() || is_forgotten_link(view, link);
}

void redact_voices(const PeopleLibraryView& view, nlohmann::json& voices, std::vector<std::string>& dropped) {
    if (!voices.is_array()) return;
    for (nlohmann::json& voice : voices) {
        if (!voice.is_object()) continue;
        const std::string* person = detail::text_member(voice, "person");
        const std::string* name = detail::text_member(voice, "name");
        // The name speaks only for a voice that names no person.
        const bool forgotten = person ? is_forgotten_person(view, *person) : name && is_forgotten_name(view, *name);
        if (forgotten) {
            if (const std::string* link = detail::text_member(voice, "link")) dropped.push_back(*link);
            for (const char* key : {"name", "person", "why", "link"}) voice.erase(key);
        }
        if (member_is_forgotten_name(view, voice, "suggestion")) {
            voice.erase("suggestion");
            voice.erase("why");
            if (!voice.contains("name")) voice.erase("link");
        }
        if (const std::string* why = detail::text_member(voice, "why"); why && mentions_forgotten_name(view, *why))
            voice.erase("why");
    }
    for (nlohmann::json& voice : voices) {
        if (!voice.is_object()) continue;
        if (const auto link = voice.find("link");
            link != voice.end() && dropped_or_forgotten_link(view, dropped, *link))
            voice.erase(link);
    }
}

void redact_context(const PeopleLibraryView& view, const std::vector<std::string>& dropped, std::string& text) {
    auto parsed = json::parse_json_value(text);
    if (!parsed || !parsed->is_object()) return;
    nlohmann::json context = *parsed;
    for (const char* key : {"participants", "speaking", "captions"}) {
        if (const auto it = context.find(key); it != context.end()) drop_named_entries(view, *it);
    }
    for (const char* key : {"title", "openChat"}) {
        if (member_is_forgotten_name(view, context, key)) context.erase(key);
    }
    if (const auto links = context.find("links"); links != context.end() && links->is_object()) {
        for (auto it = links->begin(); it != links->end();) {
            if (is_forgotten_name(view, it.key()) || dropped_or_forgotten_link(view, dropped, it.value()))
                it = links->erase(it);
            else
                ++it;
        }
        if (links->empty()) context.erase(links);
    }
    if (!json_equal_strict(context, *parsed)) text = json::sorted_pretty_text(context);
}

}  // namespace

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
    nlohmann::json& meeting = files.meeting;
    if (!meeting.is_object()) return;

    std::vector<std::string> dropped;
    if (const auto voices = meeting.find("voices"); voices != meeting.end()) redact_voices(view, *voices, dropped);
    if (const auto invitees = meeting.find("invitees"); invitees != meeting.end() && invitees->is_array()) {
        auto& items = invitees->get_ref<nlohmann::json::array_t&>();
        std::erase_if(items, [&](const nlohmann::json& e) { return forgotten_text(view, e); });
    }
    if (const auto emails = meeting.find("emails"); emails != meeting.end() && emails->is_object()) {
        for (auto it = emails->begin(); it != emails->end();) {
            if (is_forgotten_name(view, it.key()))
                it = emails->erase(it);
            else
                ++it;
        }
    }
    if (const auto notes = meeting.find("notes"); notes != meeting.end() && notes->is_object()) {
        if (const auto names = notes->find("names"); names != notes->end()) drop_named_entries(view, *names);
    }
    if (member_is_forgotten_name(view, meeting, "event")) meeting.erase("event");
    if (files.context) redact_context(view, dropped, *files.context);
}

}  // namespace vobi::sync
