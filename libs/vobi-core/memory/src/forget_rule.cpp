/*
 * Erases what is left of forgotten people in the parsed JSON of a meeting and of its context,
 * editing both values in place. The Forgetting argument decides whether a name, person, link,
 * suggestion or reason matches; the code here finds the places to ask about. The meeting pass
 * appends each link it strips from a voice to `dropped`, and the context pass only reads that
 * list. The meeting must therefore go first, or the context keeps links that only its voices could
 * tie to a forgotten person.
 */
#include "vobi-core/memory/forget_rule.hpp"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace vobi {

namespace {

using nlohmann::json;

// Null covers a missing key, a value of another type and a non-object alike. The pointer refers
// into `object`, so it is dead once that member is erased; callers look the member up again after
// a strip.
const std::string* text_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

bool forgotten_text(const Forgetting& f, const json& value) {
    return value.is_string() && f.name(value.get_ref<const std::string&>());
}

// Removes the listed keys; a removed "link" text joins `dropped`.
void strip_voice_keys(json& voice, std::initializer_list<std::string_view> keys, std::vector<std::string>& dropped) {
    for (const std::string_view key : keys) {
        const auto it = voice.find(key);
        if (it == voice.end()) continue;
        // Copied out before the erase destroys it, since other voices and the context may hold the
        // same link.
        if (key == "link" && it->is_string()) dropped.push_back(it->get<std::string>());
        voice.erase(it);
    }
}

bool dropped_or_forgotten_link(const Forgetting& f, const std::vector<std::string>& dropped, const json& value) {
    if (!value.is_string()) return false;
    const auto& link = value.get_ref<const std::string&>();
    return std::find(dropped.begin(), dropped.end(), link) != dropped.end() || f.link(link);
}

// Removes the elements that are objects whose "name" is a forgotten name.
void drop_named_entries(const Forgetting& f, json& array) {
    if (!array.is_array()) return;
    auto& items = array.get_ref<json::array_t&>();
    std::erase_if(items, [&](const json& e) {
        const std::string* name = text_member(e, "name");
        return name != nullptr && f.name(*name);
    });
}

// Two passes are needed because a link may be shared with an earlier voice. If voices 1 and 2 both
// hold link L and only voice 2 is forgotten, L joins `dropped` at voice 2, when voice 1 has
// already been visited; the second loop removes it there.
void forget_in_voices(json& voices, const Forgetting& f, std::vector<std::string>& dropped) {
    if (!voices.is_array()) return;
    for (json& voice : voices) {
        if (!voice.is_object()) continue;
        const std::string* person = text_member(voice, "person");
        const std::string* name = text_member(voice, "name");
        // The name speaks only for a voice that names no person.
        const bool forgotten = person != nullptr ? f.person(*person) : name != nullptr && f.name(*name);
        if (forgotten) strip_voice_keys(voice, {"name", "person", "why", "link"}, dropped);
        // Asks for the name afresh, since the strip above may have erased it and the rule depends
        // on whether the voice still has one.
        if (const std::string* suggestion = text_member(voice, "suggestion");
            suggestion != nullptr && f.suggestion(*suggestion, text_member(voice, "name") != nullptr)) {
            strip_voice_keys(voice, {"suggestion", "why"}, dropped);
            // A voice that still has a name keeps its link here; the second loop may yet remove
            // it.
            if (text_member(voice, "name") == nullptr) strip_voice_keys(voice, {"link"}, dropped);
        }
        if (const std::string* why = text_member(voice, "why"); why != nullptr && f.reason(*why)) voice.erase("why");
    }
    for (json& voice : voices) {
        if (!voice.is_object()) continue;
        if (const auto link = voice.find("link"); link != voice.end() && dropped_or_forgotten_link(f, dropped, *link))
            voice.erase(link);
    }
}

}  // namespace

void forget_in_meeting_value(json& meeting, const Forgetting& forgetting, std::vector<std::string>& dropped) {
    if (!meeting.is_object()) return;
    if (const auto voices = meeting.find("voices"); voices != meeting.end()) forget_in_voices(*voices, forgetting, dropped);
    if (const auto invitees = meeting.find("invitees"); invitees != meeting.end() && invitees->is_array()) {
        auto& items = invitees->get_ref<json::array_t&>();
        std::erase_if(items, [&](const json& e) { return forgotten_text(forgetting, e); });
    }
    if (const auto emails = meeting.find("emails"); emails != meeting.end() && emails->is_object()) {
        // Erasing returns the next position, so the iterator steps forward by itself only when the
        // entry stays.
        for (auto it = emails->begin(); it != emails->end();) it = forgetting.name(it.key()) ? emails->erase(it) : std::next(it);
    }
    if (const auto notes = meeting.find("notes"); notes != meeting.end() && notes->is_object()) {
        if (const auto names = notes->find("names"); names != notes->end()) drop_named_entries(forgetting, *names);
    }
    if (const auto event = meeting.find("event"); event != meeting.end() && forgotten_text(forgetting, *event))
        meeting.erase(event);
}

// Expects `dropped` as the meeting pass left it; with an empty list, only links the rule itself
// recognises are removed.
void forget_in_context_value(json& context, const Forgetting& forgetting, const std::vector<std::string>& dropped) {
    if (!context.is_object()) return;
    for (const char* key : {"participants", "speaking", "captions"}) {
        if (const auto it = context.find(key); it != context.end()) drop_named_entries(forgetting, *it);
    }
    for (const char* key : {"title", "openChat"}) {
        if (const auto it = context.find(key); it != context.end() && forgotten_text(forgetting, *it)) context.erase(it);
    }
    if (const auto links = context.find("links"); links != context.end() && links->is_object()) {
        for (auto it = links->begin(); it != links->end();) {
            // An entry goes for either half: its key is a forgotten name, or its value is a link
            // that was dropped or is forgotten.
            const bool drop = forgetting.name(it.key()) || dropped_or_forgotten_link(forgetting, dropped, it.value());
            it = drop ? links->erase(it) : std::next(it);
        }
        // Removes the member rather than leaving an empty object, also when it was empty on
        // arrival.
        if (links->empty()) context.erase(links);
    }
}

}  // namespace vobi
