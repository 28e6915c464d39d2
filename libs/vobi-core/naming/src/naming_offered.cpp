// Names the call app offers.

#include <array>
#include <cmath>
#include <utility>

#include "vobi-core/naming/naming_meeting.hpp"
#include "vobi-core/records/time_text.hpp"

namespace vobi {

namespace {

// The key equal byte for byte, else the first key equal under NFC.
template <class Map>
typename Map::const_iterator find_key_nfc(const Map& map, std::string_view key) {
    // The exact search comes first because it is cheap and settles the usual case. The scan
    // compares every key under NFC until one fits, so a name spelled with a single é still finds a
    // key spelled with e plus a combining accent.
    if (auto it = map.find(std::string(key)); it != map.end()) return it;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (text_eq_nfc(it->first, key)) return it;
    }
    return map.end();
}

template <class Map>
bool has_key_nfc(const Map& map, std::string_view key) {
    return find_key_nfc(map, key) != map.end();
}

}  // namespace

namespace {

using AppName = std::pair<std::string_view, std::string_view>;
// Call apps known by the program's own name for them, then the messengers.
constexpr std::array<AppName, 8> call_apps{{
    {"meet", "Google Meet"},
    {"zoom", "Zoom"},
    {"zoom-web", "Zoom"},
    {"teams", "Teams"},
    {"slack", "Slack"},
    {"webex", "Webex"},
    {"facetime", "FaceTime"},
    {"teams-web", "Teams"},
}};
constexpr std::array<AppName, 4> messenger_apps{{
    {"signal", "Signal"},
    {"discord", "Discord"},
    {"telegram", "Telegram"},
    {"whatsapp", "WhatsApp"},
}};

}  // namespace

// Messengers get nullopt here, so a caller can tell a listed call app from anything else:
// "zoom-web" gives "Zoom", while "signal" gives nothing even though call_app_display_name has a
// name for it.
std::optional<std::string_view> known_call_app_name(std::string_view adapter) {
    for (const auto& [key, name] : call_apps) {
        if (key == adapter) return name;
    }
    return std::nullopt;
}

// Falls through from call apps to messengers to the adapter text itself, so the result is empty
// only for an empty adapter. Keys compare byte for byte, which means "Zoom" with a capital matches
// no key and comes back as it is.
std::string call_app_display_name(std::string_view adapter) {
    if (const auto known = known_call_app_name(adapter)) return std::string(*known);
    for (const auto& [key, name] : messenger_apps) {
        if (key == adapter) return std::string(name);
    }
    return std::string(adapter);
}

// Names the other voice by elimination, and returns at most one entry. With the user's own label
// and "Speaker 1" against the participants me and Ana, it gives "Speaker 1" the name Ana. A second
// other voice or person makes the pairing ambiguous, so the result is empty, as it is when the
// core already supplied a name.
NamesByLabel two_person_call_names(const std::vector<std::string>& labels, const std::optional<CallContext>& context,
                                   const NamesByLabel& core_names) {
    if (!context || !core_names.empty()) return {};
    std::vector<const std::string*> others;
    for (const std::string& l : labels) {
        if (!text_eq_nfc(l, me_label)) others.push_back(&l);
    }
    std::vector<const CallParticipant*> people;
    for (const CallParticipant& p : context->participants) {
        if (!p.is_me) people.push_back(&p);
    }
    if (others.size() != 1 || people.size() != 1) return {};
    return {{*others.front(), people.front()->name}};
}

// The first participant flagged is_me decides the outcome. If that name is blank, a pronoun or too
// long, the method returns nothing instead of trying a later participant.
std::optional<std::string> own_name_in_call(const std::optional<CallContext>& context) {
    if (!context) return std::nullopt;
    for (const CallParticipant& p : context->participants) {
        if (!p.is_me) continue;
        const std::string_view name = trim_unicode_space(p.name);
        if (name.empty()) return std::nullopt;
        const std::string lower = lowercase_chars(name);
        // Some participant lists show the user as a pronoun rather than a name, and a pronoun must
        // not be offered as one.
        for (const std::string_view word : {"you", "me", "vous", "moi"}) {
            if (text_eq_nfc(lower, word)) return std::nullopt;
        }
        // Up to 64 graphemes pass. Counting graphemes rather than bytes keeps accented or
        // non-Latin names from reaching the limit early.
        if (grapheme_count(name) >= 65) return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

std::vector<OfferedVoice> offer_names_from_call(const std::vector<std::string>& labels, const LabelPrints& prints,
                                                const std::vector<KnownPerson>& people, const NamesByLabel& core_names,
                                                const std::set<std::string>& caption_labels,
                                                const std::optional<CallContext>& context) {
    const std::string app = context ? call_app_display_name(context->adapter) : std::string();
    const NamesByLabel two = two_person_call_names(labels, context, core_names);
    NamesByLabel names = core_names;
    // The merged map feeds both the voice matching and the remember flag below. try_emplace leaves
    // an existing core name in place.
    for (const auto& [label, name] : two) names.try_emplace(label, name);

    std::vector<OfferedVoice> entries;
    for (VoiceSuggestion& s : match_known_voices(labels, prints, people, names, caption_labels, app)) {
        entries.push_back({std::move(s.label), std::move(s.name), std::move(s.person), std::nullopt,
                           std::move(s.evidence), std::nullopt, false});
    }
    for (OfferedVoice& e : entries) {
        // match_known_voices words its evidence as captions or a speaking mark for any label found
        // in names. A name reached by elimination has neither behind it, so its evidence is
        // replaced here.
        if (has_key_nfc(two, e.label)) e.evidence = NameEvidence{"The other person in this %@ call", {app}};
    }
    // An open chat can point to a voice only when there is a single one to point to. It goes into
    // suggestion and leaves name empty, so the remember step below, which needs a name, stays
    // false for it.
    if (entries.size() == 1 && context && context->open_chat && !entries.front().name) {
        entries.front().suggestion = *context->open_chat;
        entries.front().evidence = NameEvidence{"The chat open in %@ during the call", {app}};
    }
    for (OfferedVoice& e : entries) {
        // A firm name takes precedence over a suggestion when looking up the link. This must run
        // after the open chat step, or a suggested person would get no link.
        const std::optional<std::string>& text = e.name ? e.name : e.suggestion;
        if (!text || !context || !context->links) continue;
        const auto it = find_key_nfc(*context->links, *text);
        // Only links a user expects to open are kept on a voice; the rest
        // stay in context.json as data.
        if (it != context->links->end() && is_openable_link(it->second)) e.link = it->second;
    }
    for (OfferedVoice& e : entries) {
        // Remembering needs a name that came from the call and a voice print to store with it. A
        // voice named by its print alone is absent from names, so it stays false.
        e.remember = has_key_nfc(names, e.label) && e.name && has_key_nfc(prints, e.label);
    }
    return entries;
}

OfferedNames offered_names(const std::vector<std::string>& labels, const LabelPrints& prints,
                           const std::vector<KnownPerson>& people, const NamesByLabel& core_names,
                           const std::set<std::string>& caption_labels, const std::optional<CallContext>& context) {
    OfferedNames out;
    out.voices = offer_names_from_call(labels, prints, people, core_names, caption_labels, context);
    out.you = own_name_in_call(context);
    // The user's name and the event title are filled in independently of the voices, so they can
    // be present even when voices is empty. A title of white space alone leaves event unset.
    if (context && context->title) {
        const std::string_view title = trim_unicode_space(*context->title);
        if (!title.empty()) out.event = std::string(title);
    }
    return out;
}

}  // namespace vobi
