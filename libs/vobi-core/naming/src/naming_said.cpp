// What the voices say: names a voice says about someone else, names by which
// a voice is addressed, and the suggestions given after the notes.

#include <algorithm>
#include "naming_detail.hpp"
#include <array>
#include <map>
#include <utility>

#include <unicode/uchar.h>

#include <kit-text/text.hpp>

#include "vobi-core/naming/naming_meeting.hpp"

namespace vobi {

namespace {

bool is_alphanumeric(char32_t c) { return kit::text::is_alphabetic(c) || kit::text::is_numeric(c); }
bool is_upper(char32_t c) { return u_isupper(static_cast<UChar32>(c)) != 0; }
bool is_lower(char32_t c) { return u_islower(static_cast<UChar32>(c)) != 0; }

char32_t first_char(std::string_view text) { return kit::text::decode_at(text, 0).code_point; }

// Pieces between runs of Unicode white space.
std::vector<std::string_view> split_white(std::string_view text) {
    // begin holds the start of the current piece, and npos means the scan is between pieces. The
    // returned views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    std::size_t begin = std::string_view::npos;
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t) {
        if (kit::text::is_white_space(c)) {
            if (begin != std::string_view::npos) out.push_back(text.substr(begin, at - begin));
            begin = std::string_view::npos;
        } else if (begin == std::string_view::npos) {
            begin = at;
        }
    });
    if (begin != std::string_view::npos) out.push_back(text.substr(begin));
    return out;
}

bool has_alphanumeric(std::string_view text) {
    bool found = false;
    kit::text::for_each_code_point(text,
                                   [&](char32_t c, std::size_t, std::size_t) { found = found || is_alphanumeric(c); });
    return found;
}

// Not empty, no letter or digit, ends with `mark`.
bool is_mark_ending(std::string_view word, char mark) {
    return !word.empty() && !has_alphanumeric(word) && word.back() == mark;
}

bool ends_sentence(std::string_view word) {
    return !word.empty() && (word.back() == '.' || word.back() == '!' || word.back() == '?');
}

// Splits at single spaces and keeps empty pieces: two spaces in a row give an empty string between
// them, and empty text gives one empty string. The word lists below therefore need exactly one
// space between words.
std::vector<std::string> split_spaces(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t next = text.find(' ', at);
        out.emplace_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return out;
}

// These are compared for plain equality with the output of said_words, so each must be spelled as
// fold_name leaves it and with a straight apostrophe. A phrase containing spaces is matched as
// several consecutive words.
constexpr std::array<std::string_view, 26> introduction_phrases{
    "i'm",       "im",       "i am",         "my name is",   "my name's",  "name's",        "this is",
    "it's",      "call me",  "je suis",      "je m'appelle", "moi c'est",  "c'est",         "ici",
    "soy",       "me llamo", "mi nombre es", "ich bin",      "ich heisse", "mein name ist", "sono",
    "mi chiamo", "sou",      "me chamo",     "meu nome e",   "eu sou"};

constexpr std::string_view greeting_text =
    "hi hey hello morning salut bonjour bonsoir coucou hola buenas hallo servus moin ciao buongiorno buonasera "
    "olá oi welcome bienvenue";

// Words that often carry a capital at the start of a sentence and would otherwise pass for names.
// The lookup uses the lower-cased word with its accents kept, so entries here must be in lower
// case and accented.
constexpr std::string_view stop_text =
    "speaker me ok okay yes yeah yep no nope what why how who where when really sorry right sure well so wait look "
    "listen hello hi hey thanks please exactly true great good nice cool perfect alright oh ah uh um hmm mhm wow "
    "thank thanks merci quoi pourquoi comment qui où quand oui ouais non pardon bon bah ben euh hein voilà alors "
    "donc enfin attends écoute regarde tiens dis merci salut bonjour d'accord vraiment super parfait génial bien sí "
    "qué cómo vale bueno claro ja nein was wie genau also doch sì cosa come allora sim guys folks everyone "
    "everybody team man dude mate sir madam mom dad honey gars mec les tous maman papa chéri chérie monsieur madame "
    "chef";

std::set<std::string> word_set_of(std::string_view text) {
    std::set<std::string> out;
    for (std::string& w : split_spaces(text)) out.insert(std::move(w));
    return out;
}

// The set is built on the first call and shared from then on; the language makes that first
// initialization safe across threads. stop_words works the same way.
const std::set<std::string>& greeting_words() {
    static const std::set<std::string> words = word_set_of(greeting_text);
    return words;
}

const std::set<std::string>& stop_words() {
    static const std::set<std::string> words = word_set_of(stop_text);
    return words;
}

// Collects words that some speaker used with a small first letter, over all turns. If "will"
// occurs anywhere, a capitalized "Will" at the start of a sentence is no longer taken for a name.
// The price is that a real Will goes unnoticed in that meeting.
std::set<std::string> lowercase_word_set(const std::vector<SpokenTurn>& turns) {
    std::set<std::string> out;
    for (const SpokenTurn& t : turns) {
        for (const std::string_view piece : split_white(t.text)) {
            const std::string_view w = trim_to_alphanumerics(piece);
            // Only the first letter is tested, but the whole word is lowered, because
            // looks_like_name_word looks up fully lower-cased words.
            if (!w.empty() && is_lower(first_char(w))) out.insert(kit::text::lower(w));
        }
    }
    return out;
}

}  // namespace

std::vector<SpokenTurn> spoken_turns(const std::vector<Turn>& turns) {
    std::vector<SpokenTurn> out;
    out.reserve(turns.size());
    for (const Turn& t : turns) out.push_back({t.speaker, t.text, t.start, t.end});
    return out;
}

// --- Names a voice says -------------------------------------------------------

std::vector<std::string> said_words(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string_view raw : split_white(text)) {
        std::string piece;
        kit::text::for_each_code_point(raw, [&](char32_t c, std::size_t at, std::size_t length) {
            // Transcripts may use the typographic apostrophe. It becomes a straight one before
            // folding, so that possessives, elisions and phrases such as "i'm" compare equal later
            // on.
            if (c == 0x2019) {
                piece += '\'';
            } else {
                piece.append(raw.substr(at, length));
            }
        });
        const std::string folded = fold_name(piece);
        // The view points into folded, so it has to be copied into out before the loop body ends.
        // Pieces made of punctuation alone come out empty and are dropped, which makes words on
        // either side of a lone dash neighbours.
        std::string_view w = trim_to_alphanumerics(folded);
        if (!w.empty()) out.emplace_back(w);
    }
    return out;
}

// Used to reject a name for a voice that speaks of its bearer as another person. True when the
// voice says the name and none of its mentions follows an introduction; a single "my name is Anna"
// outweighs any number of other mentions. Only the first word of the name is compared, so "Anna
// Berg" is looked for as Anna.
bool says_name_of_someone_else(const std::vector<SpokenTurn>& turns, std::string_view label, std::string_view name) {
    const std::vector<std::string> name_said = said_words(name);
    if (name_said.empty()) return false;
    const std::string& first = name_said.front();
    // The possessive covers "Anna's". The elided form is tested as an ending, so it covers French
    // "l'Anna" and "d'Anna" without listing the prefixes.
    const std::string possessive = first + "'s";
    const std::string elided = "'" + first;
    bool mentioned = false;
    bool introduced = false;
    for (const SpokenTurn& t : turns) {
        if (t.speaker != label) continue;
        const std::vector<std::string> words = said_words(t.text);
        for (std::size_t d = 0; d < words.size(); ++d) {
            const std::string& w = words[d];
            if (w != first && w != possessive && !w.ends_with(elided)) continue;
            mentioned = true;
            for (const std::string_view phrase : introduction_phrases) {
                const std::vector<std::string> pw = split_spaces(phrase);
                // The phrase has to fit before word d, or the iterator below would start ahead of
                // the first word. In "my name is Anna" the name is at d = 3 and the phrase has 3
                // words, so the comparison starts at word 0.
                if (d < pw.size()) continue;
                if (std::equal(pw.begin(), pw.end(), words.begin() + static_cast<std::ptrdiff_t>(d - pw.size()))) {
                    introduced = true;
                    break;
                }
            }
        }
    }
    // A voice that never says the name gives false, the same as one that introduces itself:
    // neither is a reason to drop the name.
    return mentioned && !introduced;
}

// Keeps the case of the text. Apostrophes are skipped without ending the word and other marks
// split it, so "don't" becomes "dont" and "Jean-Luc" becomes "Jean" and "Luc".
std::vector<std::string> plain_words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t length) {
        if (is_alphanumeric(c)) {
            word.append(text.substr(at, length));
        } else if (c != '\'' && c != 0x2019) {
            if (!word.empty()) out.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        }
    });
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// --- Being addressed ------------------------------------------------------------

std::string_view trim_to_alphanumerics(std::string_view text) {
    // Only the outer marks go: "(Jean-Luc)," becomes "Jean-Luc", with the hyphen kept. The result
    // is a view into the argument, and it is empty when there is no letter or digit.
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t length) {
        if (!is_alphanumeric(c)) return;
        if (begin == std::string_view::npos) begin = at;
        end = at + length;
    });
    if (begin == std::string_view::npos) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

// Decides from spelling alone whether a word could be a first name. It needs a capital first, then
// letters, apostrophes or hyphens only, and at least one small letter, which rules out acronyms
// such as "NASA". lowercase_words must come from the whole meeting, since one small-letter use
// anywhere disqualifies the word.
bool looks_like_name_word(std::string_view word, const std::set<std::string>& lowercase_words) {
    const std::string_view w = trim_to_alphanumerics(word);
    if (w.empty() || !is_upper(first_char(w))) return false;
    bool letters_only = true;
    bool any_lower = false;
    std::size_t count = 0;
    kit::text::for_each_code_point(w, [&](char32_t c, std::size_t, std::size_t) {
        ++count;
        if (!(kit::text::is_alphabetic(c) || c == '\'' || c == '-' || c == 0x2019)) letters_only = false;
        if (is_lower(c)) any_lower = true;
    });
    // The length is counted in code points and must be from 2 to 24.
    if (!letters_only || !any_lower || count < 2 || count > 24) return false;
    const std::string lower = kit::text::lower(w);
    if (stop_words().contains(lower) || lowercase_words.contains(lower)) return false;
    return is_real_name(w);
}

// Tries three sentence shapes in turn and stops at the first that fits, so a turn gives at most
// one mention. Whoever answers promptly is recorded as the addressee; a mention without one is
// still returned, because addressed_name_guesses uses it to see which names a voice calls out.
std::vector<AddressedMention> find_addressed_names(const std::vector<SpokenTurn>& turns) {
    const std::set<std::string> lower_words = lowercase_word_set(turns);
    std::vector<AddressedMention> out;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const std::vector<std::string_view> words = split_white(turns[i].text);
        if (words.empty()) continue;
        const std::size_t n = words.size();
        // A question mark anywhere in the turn counts, not just one next to the name.
        const bool question = std::any_of(words.begin(), words.end(), [](auto w) { return w.find('?') != w.npos; });
        std::optional<std::size_t> found;
        // Name first.
        if (looks_like_name_word(words[0], lower_words)) {
            const std::string_view w0 = words[0];
            // French spacing puts a blank before the question mark, so the mark can arrive as a
            // piece of its own. "Anna ?" must be treated like "Anna?".
            const bool second_q = n > 1 && is_mark_ending(words[1], '?');
            const bool second_c = n > 1 && is_mark_ending(words[1], ',');
            if (w0.ends_with('?') || second_q || (w0.ends_with(',') && question) ||
                (!w0.ends_with(',') && second_c && question)) {
                found = 0;
            }
        }
        // Greeting, then the name.
        if (!found) {
            // Looks at the first four pieces, and a greeting counts only at the start or after the
            // end of a sentence. In "Okay. Hi Marta" the greeting is at p = 1 and the name at 2. A
            // greeting that itself closes a sentence, as in "Hi. Marta left", addresses nobody.
            for (std::size_t p = 0; p < std::min<std::size_t>(n, 4); ++p) {
                if (p > 0 && !ends_sentence(words[p - 1])) continue;
                if (ends_sentence(words[p])) continue;
                if (!greeting_words().contains(kit::text::lower(trim_to_alphanumerics(words[p])))) continue;
                if (p + 1 < n && looks_like_name_word(words[p + 1], lower_words)) {
                    found = p + 1;
                    break;
                }
            }
        }
        // The name last, after a comma, in a question.
        if (!found) {
            std::optional<std::size_t> q;
            // Counts down to the last piece with a letter or digit, stepping over a detached
            // question mark. Testing before the decrement keeps the unsigned index from wrapping
            // below zero.
            for (std::size_t k = n; k-- > 0;) {
                if (has_alphanumeric(words[k])) {
                    q = k;
                    break;
                }
            }
            // In "What do you think, Anna?" q is 4 and word 3 ends with the comma. Without the
            // comma, "Did you call Anna?" would look like a call to Anna although it is about her.
            if (q && *q >= 1 && words[*q - 1].ends_with(',') && looks_like_name_word(words[*q], lower_words) &&
                (words[*q].ends_with('?') || (*q + 1 < n && is_mark_ending(words[*q + 1], '?')))) {
                found = *q;
            }
        }
        if (!found) continue;
        const std::size_t k = *found;
        AddressedMention m;
        m.addresser = turns[i].speaker;
        m.name = std::string(trim_to_alphanumerics(words[k]));
        if (i + 1 < turns.size()) {
            const SpokenTurn& next = turns[i + 1];
            // The next turn counts as the answer only if another voice, other than the user's own,
            // starts within 5 seconds of this turn's end. Overlapping speech gives a negative gap
            // and passes too.
            if (next.speaker != turns[i].speaker && next.speaker != me_label && next.start - turns[i].end <= 5.0) {
                m.addressee = next.speaker;
            }
        }
        // Shows up to 12 pieces, with at most 6 before the name unless the turn ends soon after
        // it. For n = 20 and k = 10 the start is min(8, 4) = 4, so pieces 4 to 15 appear with an
        // ellipsis at both ends. For k = 18 it is min(8, 12) = 8, and the excerpt runs to the end
        // with only the leading ellipsis.
        const std::size_t start = std::min(n >= 12 ? n - 12 : 0, k >= 6 ? k - 6 : 0);
        const std::size_t end = std::min(start + 12, n);
        if (start > 0) m.excerpt = "\u2026 ";
        for (std::size_t j = start; j < end; ++j) {
            if (j > start) m.excerpt += ' ';
            m.excerpt.append(words[j]);
        }
        if (start + 12 < n) m.excerpt += " \u2026";
        out.push_back(std::move(m));
    }
    return out;
}

// Turns mentions into at most one name per voice. It counts how often each addressee was called by
// each folded name, then keeps a name only when it leads for that voice and no other voice was
// called by it as often. Doubtful cases give no guess at all.
std::vector<NameGuess> addressed_name_guesses(const std::vector<SpokenTurn>& turns) {
    const std::vector<AddressedMention> mentions = find_addressed_names(turns);
    // One name as used for one addressee: spelling and excerpt come from its earliest mention,
    // first is that mention's index, and count is the number of times it was used.
    struct Entry {
        std::string name;
        std::string excerpt;
        std::size_t first = 0;
        std::size_t count = 0;
    };
    std::vector<std::string> folded;
    folded.reserve(mentions.size());
    for (const AddressedMention& m : mentions) folded.push_back(fold_name(m.name));
    std::map<std::string, std::map<std::string, Entry>> by_addressee;
    for (std::size_t k = 0; k < mentions.size(); ++k) {
        const AddressedMention& m = mentions[k];
        if (!m.addressee) continue;
        bool self_says = false;
        // Looks through all mentions, including later ones and those without an addressee, because
        // a voice may call out the name at any point in the meeting.
        for (std::size_t j = 0; j < mentions.size(); ++j) {
            if (mentions[j].addresser == *m.addressee && folded[j] == folded[k]) {
                self_says = true;
                break;
            }
        }
        if (self_says) continue;  // a voice that calls someone by the name is not that person
        // try_emplace inserts only for a new name, so repeats raise the count without replacing
        // the first spelling and excerpt.
        auto [it, fresh] = by_addressee[*m.addressee].try_emplace(folded[k], Entry{m.name, m.excerpt, k, 0});
        ++it->second.count;
    }
    std::vector<std::pair<std::size_t, NameGuess>> guesses;
    for (const auto& [addressee, entries] : by_addressee) {
        std::size_t best = 0;
        for (const auto& [name, e] : entries) best = std::max(best, e.count);
        const std::pair<const std::string, Entry>* winner = nullptr;
        std::size_t at_best = 0;
        for (const auto& entry : entries) {
            // Two names sharing the top count cancel each other: a voice called Anna twice and Ben
            // twice gets no guess.
            if (entry.second.count != best) continue;
            ++at_best;
            if (!winner) winner = &entry;
        }
        if (!winner || at_best > 1) continue;
        bool contested = false;
        for (const auto& [other, other_entries] : by_addressee) {
            if (other == addressee) continue;
            const auto it = other_entries.find(winner->first);
            // Equal counts block both voices. If one voice was called Anna 3 times and another
            // once, the first keeps the name and the second loses it, so a name is never guessed
            // for two voices.
            if (it != other_entries.end() && it->second.count >= best) contested = true;
        }
        if (contested) continue;
        guesses.emplace_back(winner->second.first, NameGuess{winner->second.excerpt, winner->second.name, addressee});
    }
    // by_addressee is ordered by label, so the sort restores the order in which the names were
    // first spoken.
    std::stable_sort(guesses.begin(), guesses.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<NameGuess> out;
    for (auto& [first, g] : guesses) out.push_back(std::move(g));
    return out;
}

// --- Suggestions after the notes ------------------------------------------------

std::vector<NameGuess> gather_name_guesses(const std::vector<NameGuess>& guesses, const std::vector<SpokenTurn>& turns,
                                           const std::vector<Voice>& voices) {
    std::vector<NameGuess> kept;
    for (const NameGuess& g : guesses) {
        // A guess without a name passes through untouched, because there is nothing to check
        // against the turns.
        if (!g.name || !says_name_of_someone_else(turns, g.speaker, *g.name)) kept.push_back(g);
    }
    // Marks where the incoming guesses end. Spoken guesses are checked against those alone; among
    // themselves they already have distinct names.
    const std::size_t from_notes = kept.size();
    for (NameGuess& g : addressed_name_guesses(turns)) {
        if (!g.name || says_name_of_someone_else(turns, g.speaker, *g.name)) continue;
        const std::string folded = fold_name(*g.name);
        bool clash = false;
        for (std::size_t k = 0; k < from_notes && !clash; ++k) {
            // Placeholders such as "unknown" are not real names, so they cannot block a spoken
            // guess.
            clash = kept[k].name && is_real_name(*kept[k].name) && fold_name(*kept[k].name) == folded;
        }
        // A name already held by any voice also blocks the guess. The voice's suggestion is
        // consulted only when it has no confirmed name.
        for (const Voice& v : voices) {
            if (clash) break;
            if (v.name) {
                clash = fold_name(*v.name) == folded;
            } else if (v.suggestion) {
                clash = fold_name(*v.suggestion) == folded;
            }
        }
        if (!clash) kept.push_back(std::move(g));
    }
    return kept;
}

// Works in two passes: evidence first, then elimination over the invitees. The results refer to
// voices by index, so they are valid only while the voices keep their order and number.
std::vector<NameSuggestion> suggest_names_from_evidence(const std::vector<Voice>& voices,
                                                        const std::vector<NameGuess>& evidence,
                                                        const std::vector<std::string>& invitees) {
    std::vector<NameSuggestion> made;
    // A working copy that also records suggestions made in this call. It keeps an existing
    // suggestion from being replaced, lets the first guess for a voice win, and tells the second
    // pass which names are in use.
    std::vector<std::optional<std::string>> suggested;
    for (const Voice& v : voices) suggested.push_back(v.suggestion);
    for (const NameGuess& g : evidence) {
        if (!g.name || !is_real_name(*g.name)) continue;
        for (std::size_t k = 0; k < voices.size(); ++k) {
            if (!text_eq_nfc(voices[k].label, g.speaker)) continue;
            if (!voices[k].name && !suggested[k]) {
                suggested[k] = *g.name;
                made.push_back({*g.name, g.evidence, k});
            }
            // Stops at the first voice with this label even when it already has a name, so a guess
            // never moves on to another voice.
            break;
        }
    }
    std::vector<std::size_t> unnamed;
    for (std::size_t k = 0; k < voices.size(); ++k) {
        if (!voices[k].name && !suggested[k]) unnamed.push_back(k);
    }
    std::vector<const std::string*> free;
    for (const std::string& invitee : invitees) {
        bool held = false;
        for (std::size_t k = 0; k < voices.size() && !held; ++k) {
            held = (voices[k].name && text_eq_nfc(*voices[k].name, invitee)) ||
                   (suggested[k] && text_eq_nfc(*suggested[k], invitee));
        }
        if (!held) free.push_back(&invitee);
    }
    // Elimination needs exactly one candidate on each side. With voices Anna, Ben and one unnamed,
    // and invitees Anna, Ben and Cleo, the unnamed voice gets Cleo. Two unnamed voices would leave
    // it a coin toss.
    if (unnamed.size() == 1 && free.size() == 1) made.push_back({*free.front(), std::nullopt, unnamed.front()});
    return made;
}

// Changes the meeting in place, touching only suggestion and why; confirmed names stay as they
// are. Without voices it does nothing, and missing turns or invitees count as empty lists.
void name_from_invitees(Meeting& meeting, const std::vector<NameGuess>& guesses, const kit::words::Words& words) {
    if (!meeting.voices) return;
    const std::vector<SpokenTurn> turns = meeting.turns ? spoken_turns(*meeting.turns) : std::vector<SpokenTurn>{};
    const std::vector<NameGuess> evidence = gather_name_guesses(guesses, turns, *meeting.voices);
    const std::vector<NameSuggestion> made =
        suggest_names_from_evidence(*meeting.voices, evidence, meeting.invitees.value_or(std::vector<std::string>{}));
    for (const NameSuggestion& s : made) {
        Voice& v = (*meeting.voices)[s.voice];
        v.suggestion = s.name;
        // A suggestion made by elimination has no quote to show, so the invitation itself is given
        // as the reason.
        v.why = s.why ? *s.why : kit::words::translate_base(words, "Invited to this meeting");
    }
}

}  // namespace vobi
