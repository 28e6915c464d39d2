/*
 * Renders a notes document as a chat message sized for its target, and builds links that open a
 * chat with that message filled in. The profile table drives both: it holds each target's marks,
 * escaped characters, length limit and link rule. A message is rendered in full first, then with
 * shorter entries, then with fewer of them. Send targets come from the people in the document
 * whose link a profile recognises.
 */
#include "vobi-window/share_chat.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <kit-text/text.hpp>
#include <vobi-core/memory/memory_people.hpp>

namespace vobi::window {
namespace {

constexpr std::string_view bullet = "\u2022 ";

// The public link hosts are those people memory recognises in a person's
// links, so a link it keeps is a link that can be sent to.
constexpr std::string_view telegram_prefix_text = "https://t.me/";
constexpr std::string_view whatsapp_prefix_text = "https://wa.me/";
static_assert(telegram_prefix_text.substr(8, 4) == telegram_host);
static_assert(whatsapp_prefix_text.substr(8, 5) == whatsapp_host);

constexpr std::string_view telegram_templates[] = {"tg://resolve?domain={id}&text={text}",
                                                   "https://t.me/{id}?text={text}"};
constexpr std::string_view whatsapp_templates[] = {"https://wa.me/{id}?text={text}"};

// chat_profile indexes this table with the number of a ChatTarget, so the rows have to stay in the
// order of that enum. After the bullet come the characters to escape, the bold mark, the italic
// mark and the limit in UTF-16 units.
const std::array<ChatProfile, 5> profiles = {{
    {ChatTarget::telegram, "Telegram", "telegram", bullet, "", "", "", 4000,
     ChatLink{telegram_prefix_text, is_telegram_handle, telegram_templates}},
    {ChatTarget::whatsapp, "WhatsApp", "whatsapp", bullet, "", "*", "_", 4000,
     ChatLink{whatsapp_prefix_text, is_whatsapp_number, whatsapp_templates}},
    {ChatTarget::slack, "Slack", "slack", bullet, "", "", "", 4000, std::nullopt},
    // Discord refuses messages past 2000; the margin leaves room for the
    // app's own additions.
    {ChatTarget::discord, "Discord", "discord", bullet, "\\*_~`|", "**", "*", 1900, std::nullopt},
    {ChatTarget::plain, "Plain Text", "", bullet, "", "", "", 4000, std::nullopt},
}};

// The item limits tried in turn before entries are also counted.
constexpr std::size_t item_limits[] = {500, 300, 200, 140};
constexpr std::size_t counted_item_limit = 140;
// Used when even one entry per section is too long at 140 clusters.
constexpr std::size_t tight_item_limit = 50;
// A title is never cut below this many clusters.
constexpr std::size_t title_floor = 200;

std::string base(const kit::words::Words& words, std::string_view key) {
    return kit::words::translate_base(words, key);
}

bool is_blank(std::string_view text) { return kit::text::trim_white_space(text).empty(); }

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    // The search resumes after the inserted text, so a replacement that itself contains the
    // searched text is not replaced again.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

void push_chat_section(std::vector<std::string>& lines, const ChatProfile& profile, const kit::words::Words& words,
                       std::string_view emoji, std::string_view title, const std::vector<std::string>& entries) {
    // An empty section adds nothing, neither its heading nor the blank line that sets it off from
    // the text before.
    if (entries.empty()) return;
    lines.emplace_back();
    lines.push_back(std::string(emoji) + " " + chat_marked_text(base(words, title), profile.escaped, profile.bold));
    for (const std::string& entry : entries) lines.push_back(std::string(profile.bullet) + entry);
}

template <class T, class Make>
std::vector<std::string> entries_of(const std::vector<T>& list, const ChatTextLimits& limits, Make make) {
    // Without a count the whole list is taken; otherwise entries come from the front and the rest
    // are never rendered.
    const std::size_t n = std::min(list.size(), limits.item_count.value_or(list.size()));
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(make(list[i]));
    return out;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A number past the last row falls back to index 4, the Plain Text row.
const ChatProfile& chat_profile(std::uint64_t code) { return profiles[std::min<std::uint64_t>(code, 4)]; }

// The lowered name has to equal a profile's matched text as a whole: "Slack" gives slack, but
// "Slack call" gives plain. The Plain Text row has nothing to match and is reached only through
// the fallback.
ChatTarget chat_target_from_name(std::string_view name) {
    const std::string lowered = kit::text::lower(name);
    for (const ChatProfile& profile : profiles) {
        if (!profile.matched.empty() && lowered == profile.matched) return profile.target;
    }
    return ChatTarget::plain;
}

// Code points from 0x10000 up take two UTF-16 units, so "a" followed by U+1F4DD counts as 3.
std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) { n += c >= 0x10000 ? 2 : 1; });
    return n;
}

// Limits count grapheme clusters, so an accented letter or a joined emoji is never split. Text
// within the limit comes back unchanged, white space included.
std::string truncate_graphemes(std::string_view text, std::optional<std::size_t> limit) {
    if (!limit) return std::string(text);
    const std::vector<std::string_view> clusters = kit::text::graphemes(text);
    if (clusters.size() <= *limit) return std::string(text);
    // One place is kept for the ellipsis. With a limit of 10, cut starts at 9 and the search looks
    // at indexes 8 down to 6; a blank at index 7 leaves the first 7 clusters.
    std::size_t cut = *limit == 0 ? 0 : *limit - 1;
    // A white space in the last third of what is kept ends the text there,
    // so that a word is not cut in two.
    for (std::size_t i = cut; i > 0 && i - 1 >= (2 * cut) / 3; --i) {
        if (is_blank(clusters[i - 1])) {
            cut = i - 1;
            break;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < cut; ++i) out += clusters[i];
    // Trailing white space goes; leading white space stays.
    const std::string_view kept = kit::text::trim_white_space(out);
    // kept is a view into out, so the distance from the start of out to the end of kept is the
    // length to keep, leading blanks included. When nothing but blanks is left, only the ellipsis
    // is returned.
    out.resize(kept.empty() ? 0 : static_cast<std::size_t>(kept.data() + kept.size() - out.data()));
    return out + "\u2026";
}

std::string escape_chat_marks(std::string_view text, std::string_view characters) {
    if (characters.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The escaped characters are ASCII, so a byte of a longer sequence
        // never matches one.
        if (characters.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Trimming keeps white space from sitting just inside the marks, and escaping comes before the
// marks go on, or they would be escaped too. Blank text stays empty instead of turning into a bare
// pair of marks.
std::string chat_marked_text(std::string_view text, std::string_view characters, std::string_view mark) {
    std::string escaped = escape_chat_marks(kit::text::trim_white_space(text), characters);
    if (mark.empty() || escaped.empty()) return escaped;
    return std::string(mark) + escaped + std::string(mark);
}

// Works byte by byte, so a character of several bytes becomes several escapes: U+2022 gives
// %E2%80%A2.
std::string url_encode_component(std::string_view text) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // The unsigned copy keeps the shift below from giving a negative index for bytes above
        // 0x7F; 0xE2 has to give 14 and 2.
        const auto c = static_cast<unsigned char>(ch);
        if (ascii_letter(ch) || ascii_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

bool is_telegram_handle(std::string_view text) {
    // The size is tested first, which also keeps front() away from an empty view.
    if (text.size() < 5 || text.size() > 32 || !ascii_letter(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; });
}

// Digits only, so a number written with a leading plus sign, spaces or dashes is refused.
bool is_whatsapp_number(std::string_view text) {
    if (text.size() < 8 || text.size() > 15) return false;
    return std::all_of(text.begin(), text.end(), ascii_digit);
}

std::string chat_text_with_limits(const NotesDocument& document, const kit::words::Words& words,
                                  const ChatProfile& profile, const ChatTextLimits& limits) {
    std::vector<std::string> lines;
    std::string title = document.title;
    // At a limit of 500 the title may run to 500 clusters; at 140 or 50 it is still allowed 200.
    if (limits.item_limit) title = truncate_graphemes(title, std::max(title_floor, *limits.item_limit));
    lines.push_back(chat_marked_text(title, profile.escaped, profile.bold));
    // The minutes are unsigned but the placeholder takes a signed 64-bit value, so they are capped
    // before the cast.
    const kit::words::PlaceholderArg minutes[] = {static_cast<std::int64_t>(
        std::min<std::uint64_t>(document.whole_minutes(), std::numeric_limits<std::int64_t>::max()))};
    lines.push_back(chat_marked_text(document.date + " \u00b7 " + kit::words::translate_base(words, "%@ min", minutes),
                                     profile.escaped, profile.italic));
    if (document.notes) {
        // Cutting before escaping makes the limit count the clusters of the entry itself, and
        // keeps a cut from falling between a backslash and the character it escapes.
        const auto cut = [&](std::string_view entry) {
            return escape_chat_marks(truncate_graphemes(entry, limits.item_limit), profile.escaped);
        };
        const DocumentNotes& notes = *document.notes;
        push_chat_section(lines, profile, words, "\U0001F4DD", "Summary", entries_of(notes.summary, limits, cut));
        push_chat_section(lines, profile, words, "\u2705", "Decisions", entries_of(notes.decisions, limits, cut));
        push_chat_section(lines, profile, words, "\U0001F449", "Next steps",
                          entries_of(notes.steps, limits, [&](const NamedAction& step) {
                              return std::string(step.done ? "\u2713 " : "") + cut(step.task) + " (" +
                                     cut(step.owner) + ")";
                          }));
    }
    // The pointer to the PDF depends on a limit being set, so the full rendering goes out without
    // it.
    if (limits.item_limit || limits.item_count) {
        lines.emplace_back();
        lines.push_back("\U0001F4C4 " + chat_marked_text(base(words, "The full notes are in the PDF"),
                                                         profile.escaped, profile.italic));
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// Each step gives up more than the one before: first everything, then all entries at 500, 300, 200
// and 140 clusters, and at last a smaller number of entries per section.
std::string chat_message_for_call(const NotesDocument& document, const kit::words::Words& words, ChatTarget target) {
    const ChatProfile& profile = chat_profile(static_cast<std::uint64_t>(target));
    const auto render = [&](ChatTextLimits limits) {
        return chat_text_with_limits(document, words, profile, limits);
    };
    const auto fits = [&](const std::string& text) { return utf16_length(text) <= profile.fit_limit; };
    if (std::string full = render({}); fits(full)) return full;
    for (const std::size_t limit : item_limits) {
        if (std::string text = render({.item_limit = limit, .item_count = std::nullopt}); fits(text)) return text;
    }
    std::size_t high = 1;
    if (document.notes) {
        const DocumentNotes& notes = *document.notes;
        // One past the longest section, so that the search can still settle on all of its entries,
        // which may fit once the tight limit is in use.
        high = 1 + std::max({notes.summary.size(), notes.decisions.size(), notes.steps.size()});
    }
    // One entry per section decides the length: if that fits at 140 clusters, the count is
    // searched at 140, otherwise at 50.
    const std::size_t limit =
        fits(render({.item_limit = counted_item_limit, .item_count = 1})) ? counted_item_limit : tight_item_limit;
    std::size_t low = 1;
    if (high >= 3) {
        // Counts that fit raise low and counts that do not lower high, until the two are
        // neighbours. With a longest section of 6, high starts at 7; if 4 fits and 5 does not, low
        // ends at 4.
        while (low + 1 < high) {
            const std::size_t mid = (low + high) / 2;
            if (fits(render({.item_limit = limit, .item_count = mid}))) {
                low = mid;
            } else {
                high = mid;
            }
        }
    }
    return render({.item_limit = limit, .item_count = low});
}

// Lines are set apart by a blank line and the text ends in one newline, which is also all that a
// document without lines gives.
std::string chat_lines_for_items(const NotesDocument& document) {
    std::string out;
    for (std::size_t i = 0; i < document.lines.size(); ++i) {
        const NamedLine& line = document.lines[i];
        if (i > 0) out += "\n\n";
        out += "[" + line.time + "] " + line.name + ": " + line.text;
    }
    return out + "\n";
}

std::optional<std::pair<const ChatProfile*, std::string>> chat_handle_from_link(std::string_view link) {
    if (link.size() < 13) return std::nullopt;
    for (const ChatProfile& profile : profiles) {
        if (!profile.link || !link.starts_with(profile.link->prefix)) continue;
        const std::string_view rest = link.substr(profile.link->prefix.size());
        // The pointer refers to the static profile table and stays valid after the call. No link
        // can start with both prefixes, so a handle that breaks its rule ends the search.
        if (profile.link->handle_rule(rest)) return std::pair{&profile, std::string(rest)};
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ChatSendTarget> fill_chat_link(const NotesDocument& document, const kit::words::Words& words,
                                             std::string_view name, std::string_view link) {
    const auto handle = chat_handle_from_link(link);
    if (!handle) return std::nullopt;
    const auto& [profile, id] = *handle;
    const std::string text = url_encode_component(chat_message_for_call(document, words, profile->target));
    ChatSendTarget target{.name = std::string(name), .links = {}, .target = profile->target};
    for (const std::string_view form : profile->link->templates) {
        // Neither value can hold a brace, since the handle rules refuse it and the encoding turns
        // it into %7B or %7D, so inserted text is never taken for a placeholder.
        target.links.push_back(replace_all(replace_all(std::string(form), "{id}", id), "{text}", text));
    }
    return target;
}

std::vector<ChatSendTarget> chat_send_targets(const NotesDocument& document, const kit::words::Words& words) {
    std::vector<ChatSendTarget> out;
    std::vector<std::string_view> taken;
    for (const NamedPerson& person : document.people) {
        if (!person.link || !chat_handle_from_link(*person.link)) continue;
        // People who share a link give one target, under the name of the first of them. The views
        // in taken point into document, which has to stay unchanged during the loop.
        if (std::find(taken.begin(), taken.end(), *person.link) != taken.end()) continue;
        taken.push_back(*person.link);
        if (auto target = fill_chat_link(document, words, person.name, *person.link)) out.push_back(std::move(*target));
    }
    return out;
}

ShareMenuTargets build_share_menu_targets(const Meeting& meeting, const NotesDocument& document,
                                          const kit::words::Words& words) {
    ShareMenuTargets menu;
    for (const ChatProfile& profile : profiles) menu.rows.emplace_back(profile.name, profile.target);
    menu.targets = chat_send_targets(document, words);
    const bool has_turns = meeting.turns && !meeting.turns->empty();
    // Notes are offered only for a ready meeting, while a transcript with turns is offered for a
    // failed one as well.
    menu.notes = meeting.status == MeetingStatus::ready && meeting.notes.has_value();
    menu.transcript = (meeting.status == MeetingStatus::ready || meeting.status == MeetingStatus::failed) && has_turns;
    menu.suggested = chat_target_from_name(meeting.app);
    return menu;
}

}  // namespace vobi::window
