/*
 * Builds the system and user texts for a language model and does not call one itself. A long
 * transcript can be cut by split_transcript_parts, turned into one analyst_part_prompt per part,
 * and the answers merged through final_notes_prompt, which also accepts a transcript directly.
 * ask_prompt stands apart and answers a request about one call. notes_context_block supplies the
 * shared facts on people and spelling, and guess_language picks the output language. The layout
 * demanded in the notes prompts has to stay in step with what parse_notes_markdown can read.
 */
#include "vobi-core/notes/notes_prompts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <kit-text/text.hpp>

#include "vobi-core/notes/notes_output.hpp"

namespace vobi {
namespace {

namespace kt = kit::text;
using namespace std::string_view_literals;

bool is_alnum(char32_t c) { return kt::is_alphabetic(c) || kt::is_numeric(c); }

std::string trimmed(std::string_view text) { return std::string(kt::trim_white_space(text)); }

// Treats a missing text and one of white space alike, so that the prompts do not announce a block
// with nothing in it.
bool blank(const std::optional<std::string>& text) { return !text || kt::trim_white_space(*text).empty(); }

// The pieces of a text between runs of Unicode white space.
std::vector<std::string_view> white_space_words(std::string_view text) {
    std::vector<std::string_view> words;
    // The value npos means that no word is open at the moment. Positions are byte offsets, so the
    // views can be cut straight from the text, which must outlive them.
    std::size_t start = std::string_view::npos;
    kt::for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t) {
        if (kt::is_white_space(c)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    });
    // A text that does not end in white space still has a word open here.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// The words are separated by single spaces, as in_list expects. They must be in lower case but
// keep their accents, because stop_word_key does not fold them.
struct StopWords {
    std::string_view name;
    std::string_view words;
};

// A word may stand in several lists and then counts for each: "es" adds one to both Spanish and
// German. Such words do not separate the two, so a list needs enough words of its own.
constexpr std::array<StopWords, 6> kStopWords{{
    {"English",
     "the and you that is it to of what this we have it's don't i'm so but with for not are was "
     "yeah just know like my your they there"},
    {"French",
     "je tu il elle nous vous le les une des est et qui pas c'est ça du on mais pour avec oui quoi "
     "fait fais j'ai suis au ce mes tes alors donc euh qu'est-ce bien très aussi"},
    {"Spanish",
     "el los las y es una por con para pero lo se sí qué está yo muy bueno eso esto también estás "
     "tengo hay vale"},
    {"German",
     "der die das und ist ich du nicht ein eine es wir zu mit auf den dem ja nein was wie auch aber "
     "habe haben sind bin genau doch"},
    {"Italian",
     "il che di è non per sono ho ma mi ti ci questo quello cosa come bene anche molto perché allora "
     "gli della hai"},
    {"Portuguese",
     "o os as é não um uma com mas eu você isso está muito sim também ele ela tem estão obrigado "
     "então"},
}};

// Compares whole entries. A plain substring search would find "he" inside "the" and count words
// that are not in the list.
bool in_list(std::string_view list, std::string_view word) {
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t end = std::min(list.find(' ', at), list.size());
        if (list.substr(at, end - at) == word) return true;
        at = end + 1;
    }
    return false;
}

// A word of the stop-word count: outer non-alphanumerics stripped, U+2019 as
// an apostrophe, lower-cased.
std::string stop_word_key(std::string_view word) {
    // Stripping touches only the ends, so the apostrophe inside a word survives. With the
    // typographic apostrophe replaced, a quoted “Don’t, becomes "don't", which is how the English
    // list spells it.
    const std::vector<char32_t> cps = kt::code_points(word);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && !is_alnum(cps[begin])) ++begin;
    while (end > begin && !is_alnum(cps[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) kt::append_utf8(out, cps[i] == U'\u2019' ? U'\'' : cps[i]);
    return kt::lower(out);
}

// If the language is unknown, the instruction leaves the choice to the model instead of naming a
// possibly wrong one.
std::string language_line_part(const std::optional<std::string>& language) {
    return language ? "Write exclusively in " + *language + "."
                    : std::string("Write in the exact language spoken in the transcript.");
}

std::string_view depth_text(NotesTemplate kind, std::string_view transcript, const std::optional<double>& duration) {
    switch (kind) {
        case NotesTemplate::Auto: {
            // Either sign is enough: at least 1000 words or a duration of 600 or more. Without a
            // duration the word count decides alone.
            const bool long_call = white_space_words(transcript).size() > 999 || (duration && *duration >= 600.0);
            if (long_call)
                return "This is a substantive call: produce thorough, well-structured notes with 3 to 6 thematic `## ` "
                       "sections and nested sub-bullets (`  - `) so a reader can rely on them weeks later without "
                       "re-listening. Preserve every concrete number, percentage, legal/technical reference, option "
                       "compared, condition, risk, and stakeholder.";
            return "Scale depth to the call: use 1 to 3 clear thematic `## ` sections with concrete bullets and nested "
                   "details where helpful, without padding.";
        }
        case NotesTemplate::Detailed:
            return "Produce comprehensive, executive-grade hierarchical notes with 3 to 6 thematic `## ` sections "
                   "covering every major topic discussed. Preserve all concrete figures, percentages, law/technical "
                   "references, compared options (Option 1, 2, 3...), conditions, risks, and trade-offs using nested "
                   "sub-bullets (`  - `).";
        case NotesTemplate::Concise:
            return "Produce crisp, scannable executive notes with 1 to 3 short `## ` sections (3 to 5 bullets per "
                   "section max), focusing on core outcomes, key numbers, decisions, and next steps.";
        case NotesTemplate::OneOnOne:
            return "Organize the notes into clear 1:1 sections such as `## Updates & Wins`, `## Challenges & "
                   "Blockers`, "
                   "`## Feedback & Alignment`, and `## Growth & Priorities` (omit empty sections, adapt headings to "
                   "the call's language).";
        case NotesTemplate::Deal:
            return "Organize the notes as a sharp advisory / deal memo with thematic sections covering: context and "
                   "objectives, options or structures compared (with every number, rate, threshold, and "
                   "legal/financial condition), risks and objections, and concrete next steps with owners and "
                   "deadlines.";
    }
    // Each template returns above, so this is reached only with a value outside the enumeration.
    // The prompt then has no depth instruction but is otherwise complete.
    return {};
}

// This text is a contract with the parser. The `## Decisions` and `## Next steps` headings are
// looked up in its key tables, the bars are split by position, and `[m:ss]` is what it accepts as
// a time. Since headings are requested in the meeting's language, the tables also hold
// translations. A change of layout here needs a matching change there.
constexpr std::string_view kFinalFormat =
    "\n"
    "Output format (strict Markdown, start immediately with `# `, no preamble, no code fences):\n"
    "# <Short concrete meeting title>\n"
    "\n"
    "## <Thematic Section 1>\n"
    "- <Main point with concrete facts, numbers, terms, or conclusions> [m:ss]\n"
    "- <Nested detail: condition, figure, caveat, example, or risk>\n"
    "- <Another nested detail>\n"
    "- <Next main point> [m:ss]\n"
    "\n"
    "## <Thematic Section 2>\n"
    "...\n"
    "\n"
    "## Decisions\n"
    "- <Only explicitly agreed decisions, not mere proposals> [m:ss]\n"
    "\n"
    "## Next steps\n"
    "- [SpeakerLabel] | <Short task starting with a verb> | <Deadline if mentioned, else none> | <Short exact "
    "quote from transcript> [m:ss]\n"
    "\n"
    "Critical rules:\n"
    "1. NEVER omit concrete figures, percentages, tax/legal articles, options (Option 1/2/3), thresholds, "
    "conditions, or deadlines discussed.\n"
    "2. Keep each main bullet concise and scannable; put supporting conditions, numbers, and sub-arguments in "
    "indented sub-bullets (`  - `).\n"
    "3. Attach the source timestamp `[m:ss]` (or `[h:mm:ss]`) at the end of main bullets, decisions, and next "
    "steps whenever known from the transcript.\n"
    "4. Wherever you refer to a speaker from the call, write their exact bracketed label (`[Me]`, `[Speaker 1]`, "
    "`[Speaker 2]`), NEVER replace it with their name (the app displays the live name for each label). People "
    "talked about who are not speakers keep their real names.\n"
    "5. Next steps: list EVERY real post-call commitment (check the end of the call carefully too). Owner is the "
    "responsible person's bracketed label (`[Speaker 1]`, `[Me]`), an external name, or `everyone`. Exclude "
    "suggestions nobody accepted, questions, or things already done during the call. If there are none, omit the "
    "`## Next steps` section (same for `## Decisions`).\n"
    "6. Only state facts supported by the transcript. Use preferred spellings from the Dictionary when clearly "
    "meant.";

}  // namespace

// The match is exact and case-sensitive. An unknown name gives none and leaves the fallback to the
// caller, unlike parse_ask_recipe, which picks a default itself.
std::optional<NotesTemplate> parse_notes_template(std::string_view name) {
    if (name == "auto") return NotesTemplate::Auto;
    if (name == "detailed") return NotesTemplate::Detailed;
    if (name == "concise") return NotesTemplate::Concise;
    if (name == "one_on_one") return NotesTemplate::OneOnOne;
    if (name == "deal") return NotesTemplate::Deal;
    return std::nullopt;
}

// Looks at the script first and at common words second. Writing systems are quick to tell apart by
// character ranges, while languages in Latin script need the stop-word count. Returns none when
// the evidence is thin or tied, and the prompts then use their neutral wording.
std::optional<std::string> guess_language(std::string_view text) {
    std::size_t kana = 0, hangul = 0, han = 0;
    kt::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c >= 0x3040 && c <= 0x30FF)
            ++kana;
        else if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF))
            ++hangul;
        else if (c >= 0x4E00 && c <= 0x9FFF)
            ++han;
    });
    // Kana is tested before Han because Japanese text mixes both; the other order would report
    // Chinese. More than two characters are required, so a stray symbol does not decide. If Hangul
    // is at least as frequent as kana, as with 5 kana and 8 Hangul, the answer is Korean.
    if (kana > 2) return std::string(kana > hangul ? "Japanese" : "Korean");
    if (hangul > 2) return std::string("Korean");
    if (han > 2) return std::string("Chinese");

    std::array<std::size_t, kStopWords.size()> counts{};
    for (std::string_view word : white_space_words(text)) {
        const std::string key = stop_word_key(word);
        if (key.empty()) continue;
        for (std::size_t i = 0; i < kStopWords.size(); ++i)
            if (in_list(kStopWords[i].words, key)) ++counts[i];
    }
    // Finds a highest count, and the loop after it looks for a second language with the same
    // count. Counts of 5 and 2 give a winner, 4 and 4 give none, and a text without stop words
    // ends as a tie of zeros.
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i)
        if (counts[i] >= counts[best]) best = i;
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (i != best && counts[i] == counts[best]) return std::nullopt;
    // One or two hits can be chance, for example a foreign name or a borrowed word, so at least
    // three are needed.
    if (counts[best] < 3) return std::nullopt;
    return std::string(kStopWords[best].name);
}

// Each line appears only if it has content, so with no facts at all the block is an empty string
// and can be put in front of a prompt without a check.
std::string notes_context_block(const NamesByLabel& speakers, const std::vector<std::string>& invitees,
                                const std::vector<std::string>& dictionary,
                                const std::optional<std::string>& prior_context) {
    std::string out;
    if (!invitees.empty()) out += "Invited (calendar): " + join(invitees, ", ") + "\n";
    if (!dictionary.empty()) out += "Dictionary (preferred spelling): " + join(dictionary, ", ") + "\n";
    std::vector<std::string> known;
    for (const auto& [label, name] : speakers) {
        const std::string_view clean = kt::trim_white_space(name);
        // A speaker whose name is blank or just repeats the label would add nothing. Others are
        // listed as "[Speaker 1] is Ana", which ties the labels in the transcript to real names.
        if (clean.empty() || clean == label) continue;
        known.push_back("[" + label + "] is " + std::string(clean));
    }
    if (!known.empty()) out += "Known speakers: " + join(known, "; ") + "\n";
    if (!blank(prior_context)) out += "Prior context with these participants:\n" + trimmed(*prior_context) + "\n";
    return out;
}

// The budget counts words, the overlap counts lines. Lines are not cut, so a speaker's line stays
// in one piece, and blank lines are left out. A text of only white space gives no parts; one
// within the budget gives a single part.
std::vector<std::string> split_transcript_parts(std::string_view transcript, std::size_t budget, std::size_t overlap) {
    std::vector<std::string_view> lines;
    std::vector<std::size_t> weights;
    std::size_t at = 0;
    while (at <= transcript.size()) {
        const std::size_t end = std::min(transcript.find('\n', at), transcript.size());
        std::string_view line = transcript.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!kt::trim_white_space(line).empty()) {
            lines.push_back(line);
            // Both vectors grow together, so weights[i] is the word count of lines[i]. The packing
            // loop below relies on that.
            weights.push_back(white_space_words(line).size());
        }
        at = end + 1;
    }
    if (lines.empty()) return {};
    auto join_lines = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) out += '\n';
            out += lines[i];
        }
        return out;
    };
    std::size_t total = 0;
    for (std::size_t w : weights) total += w;
    if (total <= budget) return {join_lines(0, lines.size())};

    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        // The first line of a part is taken without a test. A line that exceeds the budget alone
        // therefore forms its own part instead of stalling the loop.
        std::size_t sum = weights[start];
        std::size_t end = start + 1;
        while (end < lines.size() && sum + weights[end] <= budget) sum += weights[end++];
        parts.push_back(join_lines(start, end));
        if (end >= lines.size()) break;
        start = std::max(end >= overlap ? end - overlap : 0, start + 1);
    }
    return parts;
}

PromptPair analyst_part_prompt(std::string_view part, std::size_t part_index, std::size_t part_count,
                               const NamesByLabel& speakers, const std::vector<std::string>& invitees,
                               const std::vector<std::string>& dictionary, const NotesOptions& options,
                               const std::optional<std::string>& language) {
    // The index counts from zero but is shown from one: index 0 of 3 parts reads "1/3". The same
    // text is used in both messages, so they agree on the part.
    const std::string which = std::to_string(part_index + 1) + "/" + std::to_string(part_count);
    PromptPair pair;
    pair.system =
        "You are an expert meeting analyst extracting factual notes from part " + which + " of a call transcript.\n" +
        language_line_part(language) +
        "\nRules:\n"
        "- Preserve EVERY concrete fact: numbers, percentages, rates, amounts, law articles, legal/technical terms, "
        "option names, conditions, trade-offs, risks, deadlines, and external people/organizations.\n"
        "- Group findings under short topic headings (`## Topic`), with bullet points (`- ... [m:ss]`) and nested "
        "sub-bullets (`  - ...`) for supporting details, conditions, or caveats.\n"
        "- Include a `## Decisions` section only for decisions explicitly agreed in this segment.\n"
        "- Include a `## Next steps` section for every explicit post-call commitment in this segment using: "
        "`- [Speaker] | <verb-first task> | <deadline or none> | <short exact quote> [m:ss]`.\n"
        "- Wherever you refer to a call speaker, keep their bracketed label exactly as in the transcript (`[Me]`, "
        "`[Speaker 1]`, ...).\n"
        "- Do not invent anything not supported by the transcript. Start immediately with `## ` (no preamble).";
    // The language is passed in here rather than guessed from the part, so a caller can use one
    // language for all parts even if a single part would give a different guess.
    pair.user = notes_context_block(speakers, invitees, dictionary, options.prior_context);
    if (!blank(options.live_notes))
        pair.user +=
            "User's live notes (pay special attention to these topics):\n" + trimmed(*options.live_notes) + "\n\n";
    pair.user += "Transcript segment " + which + ":\n";
    pair.user += part;
    return pair;
}

PromptPair final_notes_prompt(std::string_view transcript, const std::optional<std::vector<std::string>>& part_notes,
                              const NamesByLabel& speakers, const std::vector<std::string>& invitees,
                              const std::vector<std::string>& dictionary, const NotesOptions& options) {
    // The transcript is needed even when part notes are given: the language is guessed from it,
    // and depth_text counts its words. Passing only a fragment could change both the language and
    // the requested depth.
    const std::optional<std::string> language = guess_language(transcript);
    // Decided once and used for both messages, because the system text refers to notes that the
    // user text must then contain.
    const bool anchored = !blank(options.live_notes);
    PromptPair pair;
    pair.system =
        "You are a seasoned chief of staff who writes crisp, deeply useful, top-grade meeting notes in "
        "structured Markdown.\n";
    pair.system += language
                       ? "Write the ENTIRE output (title, headings, bullets, decisions, tasks) in " + *language + "."
                       : std::string("Write the ENTIRE output in the exact language the meeting was held in.");
    pair.system += "\n";
    // Depth comes from the template, while the layout rules added below are the same for all
    // templates. A new template therefore needs only a new case in depth_text and a name in
    // parse_notes_template.
    pair.system += depth_text(options.notes_template, transcript, options.duration);
    if (anchored)
        pair.system +=
            "\n- HUMAN NOTES ANCHOR: The user wrote shorthand notes during the call. Treat their notes as "
            "the primary skeleton: make sure every point they noted is prominently covered, keep their "
            "terminology, and expand each point with exact facts, numbers, and context from the "
            "transcript.";
    pair.system += "\n";
    pair.system += kFinalFormat;

    pair.user = notes_context_block(speakers, invitees, dictionary, options.prior_context);
    if (anchored) pair.user += "User's live notes (anchor and expand these):\n" + trimmed(*options.live_notes) + "\n\n";
    // Part notes replace the transcript in the user text; the two are not sent together. They are
    // numbered in the order given, so the caller must pass them in the order of the call for the
    // word "chronological" to hold.
    if (part_notes) {
        pair.user +=
            "Extracted chronological notes from the full call (merge, deduplicate, and synthesize into one "
            "cohesive structured document):\n\n";
        const std::string count = std::to_string(part_notes->size());
        for (std::size_t j = 0; j < part_notes->size(); ++j)
            pair.user +=
                "--- Part " + std::to_string(j + 1) + "/" + count + " ---\n" + trimmed((*part_notes)[j]) + "\n\n";
    } else {
        pair.user += "Transcript:\n";
        pair.user += transcript;
    }
    return pair;
}

// An unknown word is treated as a free question, so this function does not fail.
AskRecipe parse_ask_recipe(std::string_view word) {
    if (word == "follow_up_email") return AskRecipe::FollowUpEmail;
    if (word == "compare_options") return AskRecipe::CompareOptions;
    if (word == "risks_and_questions") return AskRecipe::RisksAndQuestions;
    if (word == "executive_brief") return AskRecipe::ExecutiveBrief;
    return AskRecipe::Question;
}

// The question text is used only by the Question recipe; the others bring their own fixed request
// and ignore it. The answer language is guessed from the transcript, not from the question.
PromptPair ask_prompt(AskRecipe recipe, std::string_view question, const std::optional<Notes>& notes,
                      std::string_view transcript, const NamesByLabel& speakers) {
    const std::optional<std::string> language = guess_language(transcript);
    std::string request;
    switch (recipe) {
        case AskRecipe::Question:
            request = trimmed(question);
            break;
        case AskRecipe::FollowUpEmail:
            request =
                "Draft a clear, ready-to-send follow-up email summarizing what was discussed, key decisions, and "
                "next steps with owners and deadlines. Include a crisp Subject line. Keep it warm, professional, "
                "and accurate to the call.";
            break;
        case AskRecipe::CompareOptions:
            request =
                "Create a structured Markdown comparison table of the options, proposals, or scenarios discussed "
                "in this call (columns for Option, Advantages, Risks/Conditions, Key Numbers), followed by a brief "
                "synthesis of where the group landed.";
            break;
        case AskRecipe::RisksAndQuestions:
            request =
                "List every risk, legal/technical caveat, blocker, and open question raised during this call, "
                "grouped cleanly with exact figures and `[m:ss]` citations so the user can review them quickly.";
            break;
        case AskRecipe::ExecutiveBrief:
            request =
                "Write a tight 5-bullet executive brief (under 150 words) suitable for pasting into Slack or "
                "sending to a partner who missed the call.";
            break;
    }
    PromptPair pair;
    pair.system =
        "You are Vobi, a private local meeting assistant answering a question strictly grounded in one "
        "recorded call.\n";
    pair.system += language ? "Answer in " + *language + "."
                            : std::string("Answer in the language of the user's question (or the meeting's language).");
    pair.system +=
        "\nRules:\n"
        "- Answer concisely and directly in clean Markdown.\n"
        "- Cite timestamps as `[m:ss]` when referencing specific facts or quotes from the transcript.\n"
        "- Use the real speaker names provided in Known speakers when writing prose/emails.\n"
        "- If the transcript does not contain the answer, say so clearly instead of guessing.";
    // Only the speaker names are passed on, without invitees, dictionary or prior context. The
    // rule above about real names depends on this block, as the transcript and the notes carry
    // labels.
    pair.user = notes_context_block(speakers, {}, {}, std::nullopt);
    if (notes) {
        // The notes go in as the same Markdown the parser reads, with bracketed labels and times
        // that the model can cite. Notes that render to nothing are left out along with their
        // heading.
        const std::string markdown = notes_to_markdown(*notes);
        if (!kt::trim_white_space(markdown).empty()) pair.user += "Existing meeting notes:\n" + markdown + "\n\n";
    }
    pair.user += "Transcript:\n";
    pair.user += transcript;
    // The request closes the message, after all the material it refers to.
    pair.user += "\n\nRequest:\n" + request;
    return pair;
}

}  // namespace vobi
