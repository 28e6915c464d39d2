/*
 * Builds the JSON object from which the page of one call is drawn. build_call_page is the step
 * that reads: it loads the call, settings, people, grants and voice prints into a CallPageInput,
 * then build_notes_screen turns these into texts, lists and flags without loading more. Helpers
 * each make one part, such as the speaker chips, the buttons with their share menu, or the
 * translated labels. Speaker labels tie the parts together: the same label gives the same colour
 * number in chips, next steps and transcript. A part that does not apply is mostly sent as null,
 * so its key is still there.
 */
#include "vobi-window/call_page.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>

#include <kit-text/text.hpp>
#include <vobi-core/agents/grants.hpp>
#include <vobi-core/notes/summary_groups.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/processing_lock.hpp>
#include <vobi-core/records/speaker_labels.hpp>
#include <vobi-core/records/text_helpers.hpp>

#include "vobi-window/calls_list.hpp"
#include "vobi-window/desktop.hpp"
#include "vobi-window/meeting_lookups.hpp"
#include "vobi-window/settings_edit.hpp"
#include "vobi-window/share_chat.hpp"
#include "vobi-window/share_document.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view me = "Me";

// These overloads turn an absent value into JSON null, so the key it is stored under stays in the
// object.
ordered_json or_null(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); }
ordered_json or_null(std::optional<std::uint8_t> n) { return n ? ordered_json(*n) : ordered_json(); }
ordered_json or_null(std::optional<double> x) { return x ? ordered_json(*x) : ordered_json(); }
ordered_json clock_of(std::optional<double> at) {
    return at ? ordered_json(transcript_time_text(*at)) : ordered_json();
}

// Looks in the asides as well as the turns, since someone may have spoken only inside another's
// turn. The label must match exactly, and a call without turns has no speakers.
bool speaks(const Meeting& meeting, std::string_view label) {
    if (!meeting.turns) return false;
    for (const Turn& turn : *meeting.turns) {
        if (turn.speaker == label) return true;
        for (const Aside& aside : turn.asides) {
            if (aside.speaker == label) return true;
        }
    }
    return false;
}

// Sets each key a chip can have, null by default, so callers overwrite only what applies and the
// key order stays the same for all kinds.
ordered_json chip(std::string_view kind, std::string text) {
    ordered_json c;
    c["kind"] = kind;
    c["text"] = std::move(text);
    c["colour"] = nullptr;
    c["label"] = nullptr;
    c["person"] = nullptr;
    c["help"] = nullptr;
    c["ask"] = nullptr;
    c["offer"] = nullptr;
    return c;
}

// The order is your own chip first, then one chip per voice in stored order. An offered name
// follows directly after the voice it belongs to.
ordered_json chips_of(const kit::words::Words& words, const Meeting& meeting, const CallPageInput& input) {
    ordered_json chips = ordered_json::array();
    const std::string_view your_name = kit::text::trim_white_space(input.your_name);
    if (speaks(meeting, me)) {
        chips.push_back(chip("me", your_name.empty() ? translate(words, me) : std::string(your_name)));
        // A guess at your name from the call is shown only while the settings hold none; a name of
        // white space alone counts as none.
        if (your_name.empty() && meeting.you) {
            ordered_json you = chip("you", translate(words, "%@?", *meeting.you));
            you["help"] = translate(words, "How %@ showed you", meeting.app);
            chips.push_back(std::move(you));
        }
    }
    const std::vector<Voice> voices = meeting.voices.value_or(std::vector<Voice>{});
    for (const Voice& voice : voices) {
        // A voice without a name gets no person here even if it stores a person id, because
        // person_for_voice gives up without a name.
        const Person* person = person_for_voice(input.people, voice.person, voice.name);
        ordered_json c = chip("voice", voice.name ? *voice.name : voice.label);
        c["colour"] = or_null(speaker_number_from_label(voice.label));
        c["label"] = voice.label;
        c["person"] = person ? ordered_json(person->id) : ordered_json();
        const std::string_view trimmed = voice.name ? kit::text::trim_white_space(*voice.name) : std::string_view();
        ordered_json ask;
        // The question depends on the trimmed name: a name made only of spaces is asked about by
        // its label, though the chip still shows it as stored.
        ask["title"] = !trimmed.empty() ? translate(words, "Rename %@", std::string(trimmed))
                                        : translate(words, "Who is %@?", voice.label);
        // The reason is given with the question only when there is a suggestion for it to explain.
        ask["why"] = voice.suggestion ? or_null(voice.why) : ordered_json();
        std::string draft;
        if (voice.name) {
            draft = *voice.name;
        } else {
            // Takes the suggestion from the first voice with this label. If two entries share a
            // label, both start from the same draft.
            for (const Voice& other : voices) {
                if (other.label == voice.label) {
                    draft = other.suggestion.value_or("");
                    break;
                }
            }
        }
        ask["draft"] = std::move(draft);
        // Naming teaches memory this voice only through a print of it.
        ask["learns"] = input.memory_on && voice_print_of_label(input.voice_prints, voice.label) != nullptr;
        c["ask"] = std::move(ask);
        // The help offers to open a card only when there is a card and a name to put in the text.
        // A stored reason goes on the line above it; in the other case the reason replaces the
        // general hint.
        if (person != nullptr && voice.name) {
            std::string help = translate(words, "Open %@'s card", *voice.name);
            if (voice.why) help = *voice.why + "\n" + help;
            c["help"] = std::move(help);
        } else {
            c["help"] = voice.why ? *voice.why : translate(words, "Name this voice");
        }
        chips.push_back(std::move(c));
        // The suggested name is a chip of its own, so the voice chip keeps showing its label until
        // a name is set. "offer" carries the bare name, while the text has the question mark.
        if (!voice.name && voice.suggestion) {
            ordered_json offered = chip("offered", translate(words, "%@?", *voice.suggestion));
            offered["label"] = voice.label;
            offered["help"] = or_null(voice.why);
            offered["offer"] = *voice.suggestion;
            chips.push_back(std::move(offered));
        }
    }
    return chips;
}

// Turns the stored reason word into a sentence. No reason, or a word that parse_failure_reason
// does not know, gives the plain "No notes". build_notes_screen also uses it for a call that is
// not marked failed but could not be saved.
std::string failure_text(const kit::words::Words& words, const std::optional<std::string>& failure) {
    const auto reason =
        failure ? parse_failure_reason(kit::text::trim_white_space(*failure)) : std::optional<FailureReason>{};
    if (!reason) return translate(words, "No notes");
    switch (*reason) {
        case FailureReason::no_microphone:
            return translate(words, "No notes: no microphone found.");
        case FailureReason::microphone_off:
            return translate(words, "No notes: Vobi isn't allowed to use the microphone.");
        case FailureReason::recording:
            return translate(words, "No notes: Vobi couldn't record this call.");
        case FailureReason::disk:
            return translate(words, "No notes: Vobi couldn't save this call.");
        case FailureReason::voice_models:
            return translate(words, "No notes: the voice models aren't ready.");
        case FailureReason::transcription:
            return translate(words, "No notes: Vobi couldn't transcribe this call.");
        case FailureReason::notes_model:
            return translate(words, "No notes: the notes model failed.");
        case FailureReason::too_long:
            return translate(words, "No notes: writing them took too long.");
    }
    // Reached only if the value matches none of the cases above, so the function still returns a
    // text.
    return translate(words, "No notes");
}

// The badge says where the notes were written. No model gives null, the two phone models give
// "Local" alone, and "fast" gives "Local · Fast" in English. A model name not listed here is shown
// as stored after "Local".
ordered_json model_badge(const kit::words::Words& words, const std::optional<std::string>& model) {
    if (!model) return nullptr;
    if (*model == "phone-dictation" || *model == "phone-ideas") return translate(words, "Local");
    if (*model == "cloud") return translate(words, "Cloud");
    std::string tier = *model;
    if (*model == "fast") tier = translate(words, "Fast");
    if (*model == "balanced") tier = translate(words, "Balanced");
    if (*model == "precise") tier = translate(words, "Precise");
    return translate(words, "Local") + " \u00b7 " + tier;
}

// "out" is the state now, while the title names what a press would do: a call left out of memory
// gets out = true with "Add Back to Memory".
ordered_json toggle(bool out, std::string title) {
    ordered_json t;
    t["out"] = out;
    t["title"] = std::move(title);
    return t;
}

// Makes an array of [id, label] arrays. Only the label is translated; the id stays the same in
// each language, so it can be sent back and compared.
ordered_json pairs(const kit::words::Words& words,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
    ordered_json out = ordered_json::array();
    for (const auto& [id, label] : list) out.push_back(ordered_json::array({id, translate(words, label)}));
    return out;
}

// Without notes there is nothing for a PDF or the share rows, so those are null, while Markdown
// and chat copies stay. The copy label then says it copies the transcript.
ordered_json build_share_menu(const kit::words::Words& words, const Meeting& meeting, const NotesDocument& document,
                              bool has_lines, double start) {
    const bool notes = meeting.notes.has_value();
    ordered_json menu;
    menu["title"] = translate(words, "Share");
    menu["notes"] = notes;
    menu["share"] = notes ? ordered_json::array({translate(words, "Share PDF"), translate(words, "Share Markdown")})
                          : ordered_json();
    menu["save_pdf"] = notes ? ordered_json(translate(words, "Save as PDF…")) : ordered_json();
    menu["save_markdown"] = translate(words, "Save as Markdown…");
    menu["transcript"] = has_lines ? ordered_json(translate(words, "Include the Transcript")) : ordered_json();
    menu["copy_markdown"] = translate(words, notes ? "Copy as Markdown" : "Copy Transcript");
    menu["copy_chat"] = translate(words, "Copy for Chat");
    menu["copy_for"] = translate(words, "Copy For");
    const ShareMenuTargets targets = build_share_menu_targets(meeting, document, words);
    ordered_json apps = ordered_json::array();
    for (const auto& [name, target] : targets.rows) apps.push_back(translate(words, name));
    menu["apps"] = std::move(apps);
    ordered_json drafts = ordered_json::array();
    for (const ChatSendTarget& target : targets.targets) {
        // This relies on the order of ChatTarget: chat_profile is asked only about values up to
        // discord, with the value itself as its number. A new chat app placed after discord would
        // get no app name here.
        const bool chat_app = target.target <= ChatTarget::discord;
        const kit::words::PlaceholderArg names[] = {
            target.name, chat_app ? std::string(chat_profile(static_cast<std::uint64_t>(target.target)).name) : ""};
        drafts.push_back(kit::words::translate(words, "Send to %@ on %@", names));
    }
    menu["drafts"] = std::move(drafts);
    menu["copied"] = translate(words, "Copied");
    // Rounds the call's start down to whole seconds, so the page gets an integer.
    menu["at"] = static_cast<std::int64_t>(std::floor(start));
    return menu;
}

// What a call offers depends on its status. During recording the delete, memory and agent buttons
// are null, and a share menu needs something worth sharing.
ordered_json build_call_buttons(const kit::words::Words& words, const Meeting& meeting, const CallPageInput& input,
                                const NotesDocument& document, bool has_lines, double start) {
    const bool recording = meeting.status == MeetingStatus::recording;
    const bool has_turns = meeting.turns && !meeting.turns->empty();
    // A failed call can be shared only if it has turns; a ready one needs turns or notes. A call
    // still recording or processing gets no menu, even if some turns are already there.
    const bool shares = (meeting.status == MeetingStatus::failed && has_turns) ||
                        (meeting.status == MeetingStatus::ready && (has_turns || meeting.notes.has_value()));
    ordered_json b;
    b["share"] = shares ? build_share_menu(words, meeting, document, has_lines, start) : ordered_json();
    const bool left_out = meeting.left_out.value_or(false);
    // A call with no stored choice counts as kept in memory. The button is null when memory is off
    // as a whole, since the choice would then change nothing the page shows.
    b["memory"] = input.memory_on && !recording
                      ? toggle(left_out, translate(words, left_out ? "Add Back to Memory" : "Leave Out of Memory"))
                      : ordered_json();
    const bool agents_out = meeting.agents_out.value_or(false);
    b["agents"] = input.agents_on && !recording
                      ? toggle(agents_out, translate(words, agents_out ? "Let Agents Read It" : "Not for Agents"))
                      : ordered_json();
    b["delete"] = recording ? ordered_json() : ordered_json(translate(words, "Delete"));
    b["delete_ask"] = translate(words, "Delete these notes?");
    b["delete_says"] = translate(words, "The notes, the transcript and any audio go for good.");
    b["cancel"] = translate(words, "Cancel");
    // Trying again needs the audio, so a failed call whose audio is gone does not offer it.
    b["try_again"] = meeting.status == MeetingStatus::failed && input.has_audio
                         ? ordered_json(translate(words, "Try Again"))
                         : ordered_json();
    return b;
}

ordered_json naming_texts(const kit::words::Words& words) {
    ordered_json n;
    n["name"] = translate(words, "Name");
    n["cancel"] = translate(words, "Cancel");
    n["save"] = translate(words, "Save");
    n["learns"] = translate(words, "Vobi will know this voice next time.");
    n["rename"] = translate(words, "Rename in This Call…");
    n["failed"] = translate(words, "The name could not be saved. Please try again.");
    return n;
}

// The English text is itself the key for translation, so changing a word here also needs its entry
// in the word lists changed. The pairs are set in three runs because the templates and recipes
// between them are arrays, and ordered_json keeps the order in which keys are added.
ordered_json tools_texts(const kit::words::Words& words) {
    ordered_json v;
    for (const auto& [key, text] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"edit_notes", "Edit notes"},
             {"editing_notes", "Editing notes"},
             {"save", "Save"},
             {"cancel", "Cancel"},
             {"rewrite", "Rewrite"},
             {"rewriting", "Rewriting notes…"},
             {"rewrite_title", "Rewrite notes with a template"}}) {
        v[std::string(key)] = translate(words, text);
    }
    v["templates"] = pairs(words, {{"auto", "Auto"},
                                   {"detailed", "Detailed"},
                                   {"concise", "Concise"},
                                   {"one_on_one", "1:1"},
                                   {"deal", "Client / Deal"}});
    for (const auto& [key, text] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"my_notes", "My notes"},
             {"scratchpad_hint", "Jot down key points while you listen. Vobi weaves them into your notes."},
             {"anchored", "Anchored into your notes"},
             {"ask_title", "Ask this call"},
             {"ask_placeholder", "Ask anything about this call…"},
             {"ask_failed", "Couldn’t answer right now. Make sure your notes model is ready."}}) {
        v[std::string(key)] = translate(words, text);
    }
    v["recipes"] = pairs(words, {{"follow_up_email", "Follow-up email"},
                                 {"compare_options", "Compare options"},
                                 {"risks_and_questions", "Risks & questions"},
                                 {"executive_brief", "Executive brief"}});
    for (const auto& [key, text] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"local", "Local"},
             {"cloud", "Cloud"},
             {"choose_model", "Choose notes model in Settings"},
             {"upgrade_text", "Want deeper notes? Your Mac can run the Balanced local model (9.0 GB)."},
             {"upgrade_btn", "Upgrade…"},
             {"dismiss", "Dismiss"},
             {"play_from", "Play from %@"}}) {
        v[std::string(key)] = translate(words, text);
    }
    return v;
}

// Counts from the lead bytes alone: one of 0xF0 or more starts a four-byte character, which takes
// two UTF-16 units, and the others take one. "a€😀" is 1 + 3 + 4 = 8 bytes and gives 1 + 1 + 2 = 4
// units. The text must be valid UTF-8 and start at a character.
std::size_t utf16_units(std::string_view text) {
    std::size_t n = 0;
    for (const unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

// True where a character starts; the end of the text counts too, so a range may close there.
bool boundary(std::string_view text, std::size_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

// Gives a colour number from 0 to 7 out of the number that ends a label: "Speaker 1" gives 0,
// "Speaker 8" gives 7 and "Speaker 9" starts again at 0. Your own label gives nothing, and a label
// without a readable number gives 0. A label without a space is read as a number whole.
std::optional<std::uint8_t> speaker_number_from_label(std::string_view label) {
    if (label == me) return std::nullopt;
    const auto space = label.rfind(' ');
    std::string_view tail = space == std::string_view::npos ? label : label.substr(space + 1);
    // An optional sign, then digits, within the signed 64-bit range.
    if (tail.starts_with('+')) tail.remove_prefix(1);
    // from_chars accepts a minus but not a plus, which is why one plus is taken off first. A
    // second plus, or a label ending in a space, leaves nothing to read and gives 0.
    if (tail.empty() || tail[0] == '+') return 0;
    std::int64_t n = 0;
    const char* end = tail.data() + tail.size();
    const auto [at, error] = std::from_chars(tail.data(), end, n);
    // Digits followed by other characters, as in "3b", are refused as a whole, and so is a number
    // beyond 64 bits.
    if (error != std::errc() || at != end || tail == "-") return 0;
    // (n - 1) modulo 8 without overflow, as a non-negative remainder.
    return static_cast<std::uint8_t>(((n % 8) - 1 + 16) % 8);
}

// Tries the stored id first, then the name. An id that no longer matches anyone falls through to
// the name rather than ending the search. The pointer leads into the people passed in, so it holds
// only as long as that vector is left unchanged.
const Person* person_for_voice(const std::vector<Person>& people, const std::optional<std::string>& person,
                               const std::optional<std::string>& name) {
    if (!name) return nullptr;
    if (person) {
        for (const Person& p : people) {
            if (p.id == *person) return &p;
        }
    }
    const std::string folded = fold_name(*name);
    const Person* found = nullptr;
    for (const Person& p : people) {
        if (fold_name(p.name) != folded) continue;
        // Two people with the same folded name make the match unclear, so neither is chosen.
        if (found != nullptr) return nullptr;
        found = &p;
    }
    return found;
}

// Turns byte ranges into UTF-16 ranges, one result per input and in the same order. In "é ok" the
// bytes 3 to 5 are "ok"; "é" takes two bytes but one unit, so the result is 2 to 4. The text is
// walked once with a running count, so the ranges must come in rising order without overlap.
std::vector<std::pair<std::size_t, std::size_t>> utf16_offsets(
    std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t at = 0;
    std::size_t count = 0;
    const auto advance = [&](std::size_t point) {
        point = std::min(point, text.size());
        // A point behind the current place, or in the middle of a character, leaves the place
        // alone and returns the count so far. The next good point then counts from the last good
        // one, so no units are lost.
        if (point > at && boundary(text, at) && boundary(text, point)) {
            count += utf16_units(text.substr(at, point - at));
            at = point;
        }
        return count;
    };
    // The begin must be advanced before the end, as both move the same running count.
    for (const auto& [begin, end] : ranges) {
        const std::size_t from = advance(begin);
        const std::size_t to = advance(end);
        out.emplace_back(from, to);
    }
    return out;
}

// Takes all it needs as arguments, the current time included. Header and document are made first,
// since the title, lists, transcript and share menu all draw on them.
ordered_json build_notes_screen(const kit::words::Words& words, const Meeting& meeting, const CallPageInput& input) {
    const CallHeader header = call_header(meeting, words, input.now);
    const NotesDocument document = call_notes_document(meeting, input.your_name, words, input.now);
    const std::vector<Turn> no_turns;
    const std::vector<Turn>& turns = meeting.turns ? *meeting.turns : no_turns;

    ordered_json page;
    page["lang"] = words.language;
    page["id"] = meeting.id;
    page["title"] = header.title;
    page["day"] = format_call_day(words, header.start, input.hour24);
    page["minutes"] = minutes_text(words, header.minutes);
    page["app"] = meeting.app;
    page["recorded"] = nullptr;
    page["chips"] = chips_of(words, meeting, input);
    switch (meeting.status) {
        case MeetingStatus::recording:
            page["state"] = translate(words, "Vobi is taking notes of this call.");
            break;
        case MeetingStatus::processing:
            // A call that waits to be saved still has the status processing. It shows the disk
            // failure text here, and "writing" below is false for it, so the page does not claim
            // that work is going on.
            page["state"] = input.unsaved ? failure_text(words, std::string(word_of(FailureReason::disk)))
                                          : translate(words, "Writing the notes…");
            break;
        case MeetingStatus::ready:
            page["state"] = nullptr;
            break;
        case MeetingStatus::failed:
            page["state"] = failure_text(words, meeting.failure);
            break;
    }
    page["writing"] = meeting.status == MeetingStatus::processing && !input.unsaved;
    page["write"] = nullptr;
    page["draft"] = is_experimental_notes(meeting)
                        ? ordered_json(translate(words,
                                                 "Experimental draft: check names, tasks and decisions against the "
                                                 "transcript."))
                        : ordered_json();
    ordered_json notices = ordered_json::array();
    const auto notice = [&](std::string_view kind, std::string_view text) {
        ordered_json n;
        n["kind"] = kind;
        n["text"] = translate(words, text);
        notices.push_back(std::move(n));
    };
    // Being left out matters only while memory is on, so the notice is kept back otherwise; the
    // agents notice follows the same rule with its own setting.
    if (meeting.left_out.value_or(false) && input.memory_on) {
        notice("memory", "Left out of memory: not in search, People or a brief.");
    }
    if (meeting.agents_out.value_or(false) && input.agents_on) {
        notice("agents", "Not for agents: no agent reads this call.");
    }
    if (meeting.others_silent.value_or(false)) {
        notice("sound",
               "The others weren't heard in this call: these notes have your side only. Check the Mac's sound.");
    }
    page["notices"] = std::move(notices);
    page["summary_title"] = translate(words, "Summary");
    // The summary comes straight from the stored notes, while the sections, decisions and steps
    // below come from the document made by call_notes_document.
    page["summary"] = meeting.notes ? ordered_json(meeting.notes->summary) : ordered_json::array();
    // Only a call of ideas dictated on the phone is grouped by topic.
    if (meeting.notes && meeting.model == "phone-ideas") {
        ordered_json groups = ordered_json::array();
        // Groups are made from the same list that went into "summary" and carry indices, not text,
        // so the two must not be built from different lists.
        for (const NoteGroup& group : note_groups_of_call(meeting.notes->summary)) {
            ordered_json g;
            g["topic"] = or_null(group.name);
            g["lines"] = group.indices;
            groups.push_back(std::move(g));
        }
        // Unlike most parts, this key is left out altogether when there are no groups, not set to
        // null.
        if (!groups.empty()) page["idea_groups"] = std::move(groups);
    }
    // These stay empty arrays when the document has no notes, so the page gets lists in either
    // case.
    ordered_json sections = ordered_json::array();
    ordered_json decisions = ordered_json::array();
    ordered_json steps = ordered_json::array();
    if (document.notes) {
        for (const Section& s : document.notes->sections) {
            ordered_json items = ordered_json::array();
            for (const Item& i : s.items) {
                ordered_json item;
                item["text"] = i.text;
                item["details"] = i.details;
                item["at"] = or_null(i.at);
                item["clock"] = clock_of(i.at);
                items.push_back(std::move(item));
            }
            ordered_json section;
            section["heading"] = s.heading;
            section["items"] = std::move(items);
            sections.push_back(std::move(section));
        }
        decisions = document.notes->decisions;
        for (const NamedAction& a : document.notes->steps) {
            ordered_json step;
            step["task"] = a.task;
            step["owner"] = a.owner;
            // The colour is read from the label, not from the owner's shown name, which need not
            // end in a number.
            step["colour"] = or_null(speaker_number_from_label(a.owner_label));
            step["done"] = a.done;
            step["deadline"] = or_null(a.deadline);
            step["at"] = or_null(a.at);
            step["clock"] = clock_of(a.at);
            steps.push_back(std::move(step));
        }
    }
    page["sections"] = std::move(sections);
    page["decisions_title"] = translate(words, "Decisions");
    page["decisions"] = std::move(decisions);
    page["steps_title"] = translate(words, "Next steps");
    page["steps"] = std::move(steps);
    page["transcript_title"] = translate(words, "Transcript");
    ordered_json transcript = ordered_json::array();
    // Line k of the document belongs to turn k, which supplies its start time. Checking both sizes
    // keeps turns[k] in range if the lists differ in length; lines beyond the shorter one are not
    // shown.
    for (std::size_t k = 0; k < document.lines.size() && k < turns.size(); ++k) {
        const NamedLine& line = document.lines[k];
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        // Spans are in bytes, while the page gets UTF-16 units. utf16_offsets returns one pair per
        // span, which is why offsets[a] below goes with spans[a].
        for (const NamedSpan& span : line.spans) ranges.emplace_back(span.begin, span.end);
        const auto offsets = utf16_offsets(line.line_text, ranges);
        ordered_json asides = ordered_json::array();
        for (std::size_t a = 0; a < line.spans.size(); ++a) {
            ordered_json mark;
            mark["from"] = offsets[a].first;
            mark["to"] = offsets[a].second;
            mark["colour"] = line.spans[a].speaker == me ? ordered_json()
                                                         : or_null(speaker_number_from_label(line.spans[a].speaker));
            mark["name"] = line.spans[a].name;
            asides.push_back(std::move(mark));
        }
        ordered_json entry;
        entry["name"] = line.name;
        entry["colour"] = or_null(speaker_number_from_label(line.speaker));
        entry["clock"] = line.time;
        entry["text"] = line.line_text;
        entry["asides"] = std::move(asides);
        entry["start"] = turns[k].start;
        transcript.push_back(std::move(entry));
    }
    // Must be read before the next line moves the transcript away; the buttons further down need
    // it.
    const bool has_lines = !transcript.empty();
    page["transcript"] = std::move(transcript);
    // Without notes the transcript is the main thing to read, so it starts open.
    page["transcript_open"] = !meeting.notes.has_value();
    // Only a finished call gets this text, since in the other states "state" already explains why
    // notes are missing. It tells a call without words from one whose words were never turned into
    // notes.
    if (meeting.status == MeetingStatus::ready && !meeting.notes) {
        page["no_notes"] = translate(words, !meeting.turns || meeting.turns->empty()
                                                ? "No words were heard in this call."
                                                : "The notes model wasn't ready: this is the transcript only.");
    } else {
        page["no_notes"] = nullptr;
    }
    page["naming"] = naming_texts(words);
    page["buttons"] = build_call_buttons(words, meeting, input, document, has_lines, header.start);
    page["model_id"] = or_null(meeting.model);
    page["model_badge"] = model_badge(words, meeting.model);
    page["upgrade_nudge"] = input.upgrade_nudge;
    page["has_audio"] = input.has_audio;
    page["duration"] = meeting_duration(meeting, input.now).second;
    page["scratchpad"] = meeting.scratchpad.value_or("");
    page["template"] = meeting.notes_template.value_or("auto");
    page["v2"] = tools_texts(words);
    page["hour12"] = !input.hour24;
    return page;
}

// Gathers what build_notes_screen needs for one call. Nothing is returned for an id that is not
// valid or a call that cannot be loaded. Settings, people and grants are loaded again on each
// request, so a change to them shows on the next one.
std::optional<ordered_json> build_call_page(const Vobi& state, std::string_view id) {
    if (!valid_meeting_id(id)) return std::nullopt;
    auto loaded = load_meeting_with_turns(state.support, id);
    if (!loaded) return std::nullopt;
    // From here on only the shown form of the call is used, so the upgrade check, the unsaved
    // check and the page go by the same status.
    const auto meeting = std::make_optional(meeting_as_shown(state.support, std::move(*loaded)));
    const Prefs prefs = load_prefs_without_key(state.support);
    CallPageInput input;
    input.your_name = prefs.your_name;
    input.people = load_people(state.support);
    // Memory counts as on until a choice is stored, the same default that the calls list uses.
    input.memory_on = prefs.memory.value_or(true);
    input.agents_on = load_agent_grants(state.support).on;
    input.has_audio = meeting_others_audio_exists(state.support, id);
    std::error_code ec;
    // An error while looking for the marker counts as not dismissed, so the nudge can still
    // appear; the error_code form keeps such an error from throwing.
    const bool dismissed = std::filesystem::exists(state.support / ".upgrade-nudge-dismissed", ec) && !ec;
    // The nudge needs the fast tier both in the settings and on this call, so it does not appear
    // on notes written by another model. The shift counts whole blocks of 2^33: with bytes, 16 GiB
    // gives 2 and fails, 24 GiB gives 3 and passes.
    input.upgrade_nudge =
        prefs.notes_model == NotesTier::fast && meeting->model == "fast" && (total_ram() >> 33) >= 3 && !dismissed;
    input.now = wall_now(state);
    input.hour24 = state.hour24;
    input.voice_prints = meeting_voice_prints(state.support, id);
    input.unsaved = meeting_stranded(state.support, *meeting);
    return build_notes_screen(state.words, *meeting, input);
}

}  // namespace vobi::window
