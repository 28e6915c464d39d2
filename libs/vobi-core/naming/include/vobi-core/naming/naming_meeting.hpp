#pragma once
// The meeting-level naming passes:
//
//   - names the call app offers (the other person of a two-person call, the
//     open chat, contact links, the user's own name, the title), with known
//     voices (the call-context pass that writes them into the meeting and
//     people memory is people memory's own, call_naming.hpp);
//   - names a voice says about someone else (`says_name_of_someone_else`),
//     which veto a guess that this voice is that person;
//   - being addressed (`addressed_name_guesses`);
//   - the suggestions after the notes (`name_from_invitees`).
//
// Contact links from the call app are stored on a voice only when their
// scheme is one a user expects to open (`is_openable_link`).

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <kit-words/words.hpp>

#include "vobi-core/records/call_context.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/naming/naming.hpp"
#include "vobi-core/records/voices.hpp"

namespace vobi {

// --- Names offered by the call app -------------------------------------------

struct OfferedVoice {
    std::string label;
    std::optional<std::string> name;
    std::optional<std::string> person;
    std::optional<std::string> suggestion;
    std::optional<NameEvidence> evidence;
    std::optional<std::string> link;
    bool remember = false;
    bool operator==(const OfferedVoice&) const = default;
};

struct OfferedNames {
    std::vector<OfferedVoice> voices;
    std::optional<std::string> you;
    std::optional<std::string> event;
};

// The call app's name for an adapter ("zoom-web" -> "Zoom"); unknown adapters
// as written. `known_call_app_name` answers none for those.
std::optional<std::string_view> known_call_app_name(std::string_view adapter);
std::string call_app_display_name(std::string_view adapter);

NamesByLabel two_person_call_names(const std::vector<std::string>& labels, const std::optional<CallContext>& context,
                                   const NamesByLabel& core_names);
std::optional<std::string> own_name_in_call(const std::optional<CallContext>& context);

std::vector<OfferedVoice> offer_names_from_call(const std::vector<std::string>& labels, const LabelPrints& prints,
                                                const std::vector<KnownPerson>& people, const NamesByLabel& core_names,
                                                const std::set<std::string>& caption_labels,
                                                const std::optional<CallContext>& context);
OfferedNames offered_names(const std::vector<std::string>& labels, const LabelPrints& prints,
                           const std::vector<KnownPerson>& people, const NamesByLabel& core_names,
                           const std::set<std::string>& caption_labels, const std::optional<CallContext>& context);

// --- Names a voice says -------------------------------------------------------

struct SpokenTurn {
    std::string speaker;
    std::string text;
    double start = 0.0;
    double end = 0.0;
};

std::vector<SpokenTurn> spoken_turns(const std::vector<Turn>& turns);

// Folded words with non-alphanumerics trimmed from both ends ("I’m" -> "i'm").
std::vector<std::string> said_words(std::string_view text);
// Whether `label` says the first word of `name`, never right after one of
// the introduction phrases ("I'm", "je m'appelle", ...).
bool says_name_of_someone_else(const std::vector<SpokenTurn>& turns, std::string_view label, std::string_view name);

// --- Being addressed ------------------------------------------------------------

struct AddressedMention {
    std::string addresser;
    std::string name;
    std::string excerpt;
    std::optional<std::string> addressee;
    bool operator==(const AddressedMention&) const = default;
};

std::string_view trim_to_alphanumerics(std::string_view text);
bool looks_like_name_word(std::string_view word, const std::set<std::string>& lowercase_words);
std::vector<AddressedMention> find_addressed_names(const std::vector<SpokenTurn>& turns);
std::vector<NameGuess> addressed_name_guesses(const std::vector<SpokenTurn>& turns);

// --- Suggestions after the notes ------------------------------------------------

struct NameSuggestion {
    std::string name;
    std::optional<std::string> why;
    std::size_t voice = 0;
    bool operator==(const NameSuggestion&) const = default;
};

std::vector<NameGuess> gather_name_guesses(const std::vector<NameGuess>& guesses, const std::vector<SpokenTurn>& turns,
                                           const std::vector<Voice>& voices);
std::vector<NameSuggestion> suggest_names_from_evidence(const std::vector<Voice>& voices,
                                                        const std::vector<NameGuess>& evidence,
                                                        const std::vector<std::string>& invitees);
// Gives suggestions to voices without a name or a suggestion.
void name_from_invitees(Meeting& meeting, const std::vector<NameGuess>& guesses, const kit::words::Words& words);

}  // namespace vobi
