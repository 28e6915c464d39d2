#include "kit-words/placeholders.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace kit::words {
namespace {

// Flags, width and precision digits, the point and length modifiers.
constexpr std::string_view kSkipped = "-+ #0123456789.hlqztjL";
// Characters that end a specifier and take an argument.
constexpr std::string_view kConversions = "@dDiuUxXsS";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_arg(std::string& out, const PlaceholderArg& arg) {
    if (const auto* text = std::get_if<std::string>(&arg)) {
        out += *text;
    } else {
        out += std::to_string(std::get<std::int64_t>(arg));
    }
}

}  // namespace

// Works on bytes: every character with a meaning here is ASCII, and UTF-8
// never uses ASCII bytes inside a multi-byte character, so a character after
// "%" that is not ASCII is copied whole as part of the specifier text.
std::string format_placeholders(std::string_view tpl, std::span<const PlaceholderArg> args) {
    std::string out;
    out.reserve(tpl.size());
    std::size_t counter = 0;
    std::size_t i = 0;
    const std::size_t n = tpl.size();
    while (i < n) {
        if (tpl[i] != '%') {
            out += tpl[i];
            ++i;
            continue;
        }
        if (i + 1 == n) {
            out += '%';
            break;
        }
        if (tpl[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        const std::size_t start = i;
        std::size_t cursor = i + 1;

        // Position: digits followed by "$".
        std::optional<std::uint64_t> position;
        {
            std::size_t j = cursor;
            std::uint64_t value = 0;
            bool overflow = false;
            while (j < n && is_digit(tpl[j])) {
                const auto digit = static_cast<std::uint64_t>(tpl[j] - '0');
                if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    overflow = true;
                } else {
                    value = value * 10 + digit;
                }
                ++j;
            }
            if (j > cursor && j < n && tpl[j] == '$') {
                if (!overflow) position = value;
                cursor = j + 1;
            }
        }

        while (cursor < n && kSkipped.find(tpl[cursor]) != std::string_view::npos) ++cursor;
        if (cursor >= n) {
            out.append(tpl.substr(start));
            break;
        }

        const char conv = tpl[cursor];
        if (kConversions.find(conv) != std::string_view::npos) {
            const bool positional = position && *position >= 1;
            const std::size_t index = positional ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                       *position - 1, std::numeric_limits<std::size_t>::max()))
                                                 : counter;
            if (index < args.size()) {
                append_arg(out, args[index]);
            } else {
                out.append(tpl.substr(start, cursor + 1 - start));
            }
            if (!positional) ++counter;
        } else {
            // Not a conversion: the specifier stays as written, including
            // the whole of a multi-byte character.
            std::size_t end = cursor + 1;
            while (end < n && (static_cast<unsigned char>(tpl[end]) & 0xC0) == 0x80) ++end;
            out.append(tpl.substr(start, end - start));
            cursor = end - 1;
        }
        i = cursor + 1;
    }
    return out;
}

std::string format_percent(std::string_view language, std::int64_t value) {
    std::string out = std::to_string(value);
    if (language == "de" || language == "es") {
        out += "\u00A0";
    } else if (language == "fr") {
        out += "\u202F";
    }
    out += '%';
    return out;
}

}  // namespace kit::words
