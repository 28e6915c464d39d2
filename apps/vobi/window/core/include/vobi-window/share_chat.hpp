#pragma once
// A call's notes as a message for a chat app, and the links that open the
// app with the message filled in. Pure functions of their arguments: the
// commands read the files, use the clipboard and open the links.
//
//   ChatTarget / ChatProfile  the four chat apps and plain text, each fixed
//   chat_target_from_name     an app name -> its target (else plain text)
//   chat_text_with_limits     one rendering, entries cut and counted
//   chat_message_for_call     the rendering that fits the app's length limit
//   chat_lines_for_items      the transcript as plain text
//   chat_handle_from_link     a person's Telegram or WhatsApp link -> handle
//   fill_chat_link            one person's send entry for a call
//   chat_send_targets         every person's send entry, first of each link
//   build_share_menu_targets  the share menu's rows and entries of a call
//
// Lengths are counted in UTF-16 code units, as the chat apps count them;
// entries are cut at grapheme clusters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kit-words/words.hpp>
#include <vobi-core/records/meeting.hpp>

#include "vobi-window/share_document.hpp"

namespace vobi::window {

enum class ChatTarget : std::uint8_t { telegram = 0, whatsapp = 1, slack = 2, discord = 3, plain = 4 };

// How a link of a chat app names a person, and the links that open a chat
// with them, "{id}" standing for the handle and "{text}" for the message.
struct ChatLink {
    std::string_view prefix;
    bool (*handle_rule)(std::string_view);
    std::span<const std::string_view> templates;
};

struct ChatProfile {
    ChatTarget target;
    std::string_view name;     // as the menu shows it (a translation key)
    std::string_view matched;  // the app name that chooses it, lower case
    std::string_view bullet;
    std::string_view escaped;  // characters given a backslash (all ASCII)
    std::string_view bold;
    std::string_view italic;
    std::size_t fit_limit;  // UTF-16 code units
    std::optional<ChatLink> link;
};

// The profile of a code; codes above 3 give plain text.
const ChatProfile& chat_profile(std::uint64_t code);

ChatTarget chat_target_from_name(std::string_view name);

struct ChatTextLimits {
    std::optional<std::size_t> item_limit;  // grapheme clusters per entry
    std::optional<std::size_t> item_count;  // entries per list
};

std::string chat_text_with_limits(const NotesDocument& document, const kit::words::Words& words,
                                  const ChatProfile& profile, const ChatTextLimits& limits);
std::string chat_message_for_call(const NotesDocument& document, const kit::words::Words& words, ChatTarget target);
std::string chat_lines_for_items(const NotesDocument& document);

struct ChatSendTarget {
    std::string name;
    std::vector<std::string> links;  // the app's own scheme first, the web form last
    ChatTarget target = ChatTarget::plain;
    bool operator==(const ChatSendTarget&) const = default;
};

std::optional<std::pair<const ChatProfile*, std::string>> chat_handle_from_link(std::string_view link);
std::optional<ChatSendTarget> fill_chat_link(const NotesDocument& document, const kit::words::Words& words,
                                             std::string_view name, std::string_view link);
std::vector<ChatSendTarget> chat_send_targets(const NotesDocument& document, const kit::words::Words& words);

struct ShareMenuTargets {
    std::vector<std::pair<std::string_view, ChatTarget>> rows;  // the five fixed rows
    std::vector<ChatSendTarget> targets;
    bool notes = false;
    bool transcript = false;
    ChatTarget suggested = ChatTarget::plain;
};

ShareMenuTargets build_share_menu_targets(const Meeting& meeting, const NotesDocument& document,
                                          const kit::words::Words& words);

// --- Text operations ---------------------------------------------------------

std::size_t utf16_length(std::string_view text);
std::string truncate_graphemes(std::string_view text, std::optional<std::size_t> limit);
std::string escape_chat_marks(std::string_view text, std::string_view characters);
std::string chat_marked_text(std::string_view text, std::string_view characters, std::string_view mark);
std::string url_encode_component(std::string_view text);
bool is_telegram_handle(std::string_view text);
bool is_whatsapp_number(std::string_view text);

}  // namespace vobi::window
