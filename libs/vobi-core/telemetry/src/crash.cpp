/*
 * Builds the outgoing event up from an empty object, so a key that no call asks for is lost
 * without being looked at. Control runs down from sanitize_crash_event through keep, which looks
 * up one key and hands its value to a rule: a check on a single value, or another sanitizer that
 * builds a nested object the same way. Parts that end up empty mostly turn into none on the way
 * back, so their keys are left out. Symbolic images need a fixed order of calls: rename toward the
 * sanitizer, sanitize, rename back, then prune, because the allow-list knows `code_file` and
 * `debug_id` while pruning looks for `name` and `id`.
 */
#include "vobi-core/telemetry/crash.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vobi-core/records/meeting_utils.hpp"
#include "vobi-core/telemetry/usage_events.hpp"

namespace vobi {

namespace {

// Longest texts kept: long enough for any real name, short enough that no
// message or path can hide in one.
constexpr std::size_t symbol_most = 160;
constexpr std::size_t file_name_most = 80;
constexpr std::size_t app_path_most = 127;
constexpr std::size_t release_most = 100;
constexpr std::size_t timestamp_most = 40;

// These are plain ASCII comparisons, independent of the locale. A byte of a multi-byte UTF-8
// character fails them all, so the checks built on them refuse non-ASCII text.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_letter(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_identifier_char(char c) { return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.' || c == '_'; }
// Without a slash, backslash, space, comma or parenthesis in the set, neither a path nor a
// sentence passes as a symbol. The price is that some real names go too: "std::vector<int>"
// passes, "std::map<int, int>" does not.
bool is_symbol_char(char c) {
    return is_letter(c) || is_digit(c) || std::string_view("$-.:<>?[]_").find(c) != std::string_view::npos;
}

template <class Pred>
bool all_of(std::string_view text, Pred pred) {
    return std::all_of(text.begin(), text.end(), pred);
}

// Both limits are inclusive and count bytes. With `least` 0 the empty string passes, since a check
// over no characters holds.
template <class Pred>
bool text_of(std::string_view text, std::size_t least, std::size_t most, Pred pred) {
    return text.size() >= least && text.size() <= most && all_of(text, pred);
}

// Gives null both for a missing key and for an `object` that is not a JSON object. This is what
// lets the sanitizers take malformed input without checking its kind first: every lookup then just
// finds nothing.
const CrashJson* member(const CrashJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The view points into the JSON value's own string, so it is good only while that value lives
// unchanged. Accepts null, so the result of member can be passed straight in.
std::optional<std::string_view> string_at(const CrashJson* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// Copies `key` of `from` into `into` when the rule passes the value.
template <class Rule>
void keep(CrashJson& into, const CrashJson& from, const char* key, Rule rule) {
    // Null stops here, so a rule called through keep can dereference its argument. `into` is
    // touched only after the rule has accepted, which means a refused value leaves no key behind,
    // not even a null one.
    const CrashJson* value = member(from, key);
    if (value == nullptr) return;
    if (std::optional<CrashJson> kept = rule(value)) into[key] = std::move(*kept);
}

// Rules over one value, each giving the value to keep or none.
auto string_rule(auto check) {
    // An accepted string is copied as it stands, never trimmed or shortened. One that is too long
    // is therefore dropped whole, not cut.
    return [check](const CrashJson* v) -> std::optional<CrashJson> {
        const auto text = string_at(v);
        if (text && check(*text)) return *v;
        return std::nullopt;
    };
}
// Like boolean_rule, relies on keep for a non-null argument. A number written as a string, such as
// "12", is refused.
std::optional<CrashJson> number_rule(const CrashJson* v) {
    if (v->is_number()) return *v;
    return std::nullopt;
}
std::optional<CrashJson> boolean_rule(const CrashJson* v) {
    if (v->is_boolean()) return *v;
    return std::nullopt;
}
auto words_rule(std::initializer_list<std::string_view> words) {
    // The words are copied because the array behind an initializer_list is gone once the call
    // expression ends, while the returned rule lives on. Holding views is enough as long as
    // callers pass string literals, which last for the whole program.
    std::vector<std::string_view> list(words);
    return string_rule([list](std::string_view t) { return std::find(list.begin(), list.end(), t) != list.end(); });
}

bool symbol_text(std::string_view t) { return text_of(t, 1, symbol_most, is_symbol_char); }
// Hexadecimal digits with dashes anywhere, so both a dashed UUID of 36 characters and the same one
// without dashes (32) fit.
bool debug_identifier(std::string_view t) {
    return text_of(t, 8, 48, [](char c) { return is_hex(c) || c == '-'; });
}
bool plain_file_name(std::string_view t) {
    // Refusing a leading dot rules out "." and ".." as well as hidden files, and the minimum of 1
    // rules out the empty segment that a double or trailing slash leaves.
    return text_of(t, 1, file_name_most, is_identifier_char) && !t.starts_with('.');
}

auto arch_rule() { return words_rule({"x86", "arm64", "armv7", "arm64e", "x86_64", "aarch64", "arm64_32"}); }

bool release_text(std::string_view t) {
    if (t.size() > release_most) return false;
    const std::size_t at = t.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view product = t.substr(0, at);
    if (!all_of(product, [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-'; })) {
        return false;
    }
    const std::string_view rest = t.substr(at + 1);
    if (!all_of(rest, is_identifier_char)) return false;
    return app_version_text(rest.substr(0, rest.find('+'))).has_value();
}

bool exception_type(std::string_view t) {
    if (!symbol_text(t)) return false;
    // The endings are case-sensitive: "TypeError" and "SIGSEGV" pass, while "std::runtime_error"
    // is a valid symbol but ends in "error" and is refused, so sanitize_exception_value reports it
    // as "Error".
    return t == "panic" || t.ends_with("Error") || t.ends_with("Exception") || t.ends_with("Rejection") ||
           t.ends_with("Panic") || t.starts_with("SIG") || t.starts_with("EXC_");
}

// Passes a word that parse_failure_reason knows, or else a domain, a hash and a whole number. In
// "NSURLErrorDomain#-1009" the head is "NSURLErrorDomain" and, once one minus sign is taken off,
// the digits are "1009". The split is at the first hash, so a second one lands among the digits
// and fails.
bool code_tag(std::string_view t) {
    if (parse_failure_reason(t)) return true;
    const std::size_t hash = t.find('#');
    if (hash == std::string_view::npos) return false;
    const std::string_view head = t.substr(0, hash);
    std::string_view digits = t.substr(hash + 1);
    if (digits.starts_with('-')) digits.remove_prefix(1);
    return text_of(head, 1, 48, [](char c) { return is_letter(c) || is_digit(c) || c == '.' || c == '_'; }) &&
           text_of(digits, 1, 12, is_digit);
}

// `fields` filled into an object; none when nothing passed.
std::optional<CrashJson> object_or_none(CrashJson object) {
    // Lets callers omit the key altogether, so the output does not fill up with empty objects.
    if (object.empty()) return std::nullopt;
    return object;
}

std::optional<CrashJson> sanitize_sdk(const CrashJson* sdk) {
    if (!sdk->is_object()) return std::nullopt;
    CrashJson out = CrashJson::object();
    keep(out, *sdk, "name", string_rule([](std::string_view t) {
             // The minimum of 7 is the length of the required prefix "sentry." itself.
             return text_of(t, 7, 60, is_identifier_char) && t.starts_with("sentry.");
         }));
    keep(out, *sdk, "version",
         string_rule([](std::string_view t) { return text_of(t, 1, 32, is_identifier_char) && is_digit(t.front()); }));
    return object_or_none(std::move(out));
}

std::optional<CrashJson> sanitize_contexts(const CrashJson* contexts) {
    if (!contexts->is_object()) return std::nullopt;
    CrashJson out = CrashJson::object();
    if (const CrashJson* os = member(*contexts, "os")) {
        CrashJson o = CrashJson::object();
        keep(o, *os, "name", words_rule({"iOS", "macOS", "Linux", "iPadOS", "Windows"}));
        keep(o, *os, "version", [](const CrashJson* v) -> std::optional<CrashJson> {
            const auto text = string_at(v);
            if (!text) return std::nullopt;
            // The shortened version is stored, not the input: "6.8.0" leaves as "6.8".
            auto version = os_version_text(*text);
            if (!version) return std::nullopt;
            return CrashJson(std::move(*version));
        });
        if (!o.empty()) out["os"] = std::move(o);
    }
    if (const CrashJson* device = member(*contexts, "device")) {
        CrashJson d = CrashJson::object();
        keep(d, *device, "model", [](const CrashJson* v) -> std::optional<CrashJson> {
            const auto text = string_at(v);
            if (!text) return std::nullopt;
            // Only the matching label is stored, so "iPhone15,2" becomes "iPhone" and the exact
            // model stays behind. No label is the start of another, so their order does not
            // matter.
            for (const char* label : {"iPhone", "iPad", "Mac"}) {
                if (text->starts_with(label)) return CrashJson(label);
            }
            return std::nullopt;
        });
        keep(d, *device, "family", words_rule({"iOS", "Mac", "iPad", "macOS", "Linux", "iPhone", "Windows"}));
        keep(d, *device, "arch", arch_rule());
        keep(d, *device, "simulator", boolean_rule);
        if (!d.empty()) out["device"] = std::move(d);
    }
    if (const CrashJson* app = member(*contexts, "app")) {
        CrashJson a = CrashJson::object();
        keep(a, *app, "app_version", [](const CrashJson* v) -> std::optional<CrashJson> {
            const auto text = string_at(v);
            if (!text) return std::nullopt;
            // Stores the text that app_version_text returns, so white space around the input does
            // not survive.
            auto version = app_version_text(*text);
            if (!version) return std::nullopt;
            return CrashJson(std::move(*version));
        });
        keep(a, *app, "app_build", string_rule([](std::string_view t) { return text_of(t, 1, 10, is_digit); }));
        if (!a.empty()) out["app"] = std::move(a);
    }
    return object_or_none(std::move(out));
}

std::optional<CrashJson> sanitize_tags(const CrashJson* tags) {
    if (!tags->is_object()) return std::nullopt;
    CrashJson out = CrashJson::object();
    keep(out, *tags, "channel", words_rule({"beta", "preview", "release"}));
    keep(out, *tags, "code", string_rule(code_tag));
    return object_or_none(std::move(out));
}

std::optional<CrashJson> sanitize_debug_meta(const CrashJson* meta) {
    const CrashJson* images = member(*meta, "images");
    if (images == nullptr || !images->is_array()) return std::nullopt;
    CrashJson kept = CrashJson::array();
    for (const CrashJson& image : *images) {
        // An image with no acceptable field is dropped, and the others keep their order. When none
        // is left the caller omits `debug_meta` entirely.
        if (auto one = sanitize_debug_image(image)) kept.push_back(std::move(*one));
    }
    if (kept.empty()) return std::nullopt;
    // nlohmann::json reads a braced list of pairs that each start with a string as an object, so
    // this gives {"images": [...]} and not nested arrays.
    return CrashJson{{"images", std::move(kept)}};
}

// The caller has already checked that the mechanism is an object. Free text in it, such as a
// description, is not asked for and so is lost. The nested objects are attached from the inside
// out, each only when it has gained a key.
std::optional<CrashJson> sanitize_mechanism(const CrashJson& mechanism) {
    CrashJson out = CrashJson::object();
    keep(out, mechanism, "type", string_rule([](std::string_view t) { return text_of(t, 1, 40, is_symbol_char); }));
    keep(out, mechanism, "handled", boolean_rule);
    keep(out, mechanism, "synthetic", boolean_rule);
    if (const CrashJson* meta = member(mechanism, "meta"); meta != nullptr && meta->is_object()) {
        CrashJson m = CrashJson::object();
        if (const CrashJson* signal = member(*meta, "signal"); signal != nullptr && signal->is_object()) {
            CrashJson s = CrashJson::object();
            keep(s, *signal, "number", number_rule);
            keep(s, *signal, "code", number_rule);
            keep(s, *signal, "name", string_rule([](std::string_view t) {
                     // Digits are allowed here because of names such as "SIGUSR1".
                     return text_of(t, 3, 12, [](char c) { return is_upper(c) || is_digit(c); }) &&
                            t.starts_with("SIG");
                 }));
            keep(s, *signal, "code_name", string_rule([](std::string_view t) {
                     return text_of(t, 0, 32, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; });
                 }));
            if (!s.empty()) m["signal"] = std::move(s);
        }
        if (const CrashJson* mach = member(*meta, "mach_exception"); mach != nullptr && mach->is_object()) {
            CrashJson x = CrashJson::object();
            keep(x, *mach, "exception", number_rule);
            keep(x, *mach, "code", number_rule);
            keep(x, *mach, "subcode", number_rule);
            keep(x, *mach, "name", string_rule([](std::string_view t) {
                     return text_of(t, 4, 36, [](char c) { return is_upper(c) || c == '_'; }) && t.starts_with("EXC_");
                 }));
            if (!x.empty()) m["mach_exception"] = std::move(x);
        }
        if (!m.empty()) out["meta"] = std::move(m);
    }
    return object_or_none(std::move(out));
}

// "node" is accepted for the event as a whole but not for a frame. A frame that carries it loses
// only its `platform` key, not its other fields.
std::optional<CrashJson> platform_rule(const CrashJson* v, bool event_level) {
    const auto text = string_at(v);
    if (!text) return std::nullopt;
    if (one_of(*text, {"cocoa", "other", "native", "javascript"}) || (event_level && *text == "node")) return *v;
    return std::nullopt;
}

}  // namespace

std::optional<CrashJson> is_hex_address(const CrashJson* value) {
    const auto text = string_at(value);
    if (!text || !text->starts_with("0x")) return std::nullopt;
    // Sixteen digits hold a full 64-bit address. The prefix alone is refused by the minimum of 1,
    // and an uppercase "0X" by the test before.
    if (!text_of(text->substr(2), 1, 16, is_hex)) return std::nullopt;
    return *value;
}

std::optional<CrashJson> safe_file_name(const CrashJson* value) {
    const auto text = string_at(value);
    if (!text) return std::nullopt;
    constexpr std::string_view app_prefix = "app:///";
    if (text->starts_with(app_prefix)) {
        if (text->size() > app_path_most) return std::nullopt;
        std::string_view rest = text->substr(app_prefix.size());
        for (;;) {
            const std::size_t slash = rest.find('/');
            if (!plain_file_name(rest.substr(0, slash))) return std::nullopt;
            if (slash == std::string_view::npos) return *value;
            rest.remove_prefix(slash + 1);
        }
    }
    // Both separators count whatever the system, so "/usr/lib/libc.so.6" gives "libc.so.6" and
    // "C:\app\main.exe" gives "main.exe". A text without a separator is tested whole, and one that
    // ends in a separator leaves an empty name and is refused.
    const std::size_t last = text->find_last_of("/\\");
    const std::string_view name = last == std::string_view::npos ? *text : text->substr(last + 1);
    if (!plain_file_name(name)) return std::nullopt;
    return CrashJson(std::string(name));
}

CrashJson sanitize_frame(const CrashJson& frame) {
    CrashJson out = CrashJson::object();
    const CrashJson* in_app = member(frame, "in_app");
    // Anything but a boolean true counts as foreign code, including a missing `in_app` or the
    // string "true". In doubt the frame therefore loses its names and source positions.
    const bool own = in_app != nullptr && in_app->is_boolean() && in_app->get<bool>();
    out["in_app"] = own;
    keep(out, frame, "instruction_addr", is_hex_address);
    keep(out, frame, "symbol_addr", is_hex_address);
    keep(out, frame, "image_addr", is_hex_address);
    keep(out, frame, "package", safe_file_name);
    keep(out, frame, "platform", [](const CrashJson* v) { return platform_rule(v, false); });
    if (own) {
        keep(out, frame, "function", string_rule(symbol_text));
        keep(out, frame, "module", string_rule(symbol_text));
        keep(out, frame, "filename", safe_file_name);
        keep(out, frame, "abs_path", safe_file_name);
        keep(out, frame, "lineno", number_rule);
        keep(out, frame, "colno", number_rule);
    }
    return out;
}

// No field is required. A value that is not an object gains no key and so gives none, while an
// image with nothing but a known `type` is still kept.
std::optional<CrashJson> sanitize_debug_image(const CrashJson& image) {
    CrashJson out = CrashJson::object();
    keep(out, image, "arch", arch_rule());
    keep(out, image, "code_file", safe_file_name);
    keep(out, image, "code_id", string_rule(debug_identifier));
    keep(out, image, "debug_file", safe_file_name);
    keep(out, image, "debug_id", string_rule(debug_identifier));
    keep(out, image, "image_addr", is_hex_address);
    keep(out, image, "image_size", number_rule);
    keep(out, image, "image_vmaddr", is_hex_address);
    keep(out, image, "type", words_rule({"pe", "elf", "macho", "apple", "symbolic", "sourcemap"}));
    keep(out, image, "uuid", string_rule(debug_identifier));
    return object_or_none(std::move(out));
}

std::optional<CrashJson> sanitize_stacktrace(const CrashJson* stacktrace) {
    if (stacktrace == nullptr) return std::nullopt;
    const CrashJson* frames = member(*stacktrace, "frames");
    if (frames == nullptr || !frames->is_array()) return std::nullopt;
    CrashJson kept = CrashJson::array();
    // No frame is ever skipped, because a gap would misrepresent the call chain. An element that
    // is not an object still holds its place as {"in_app": false}.
    for (const CrashJson& frame : *frames) kept.push_back(sanitize_frame(frame));
    if (kept.empty()) return std::nullopt;
    return CrashJson{{"frames", std::move(kept)}};
}

std::optional<CrashJson> sanitize_values_list(const CrashJson* list, const ItemSanitizer& item) {
    if (list == nullptr) return std::nullopt;
    const CrashJson* values = member(*list, "values");
    if (values == nullptr || !values->is_array()) return std::nullopt;
    CrashJson kept = CrashJson::array();
    for (const CrashJson& value : *values) {
        // Elements for which `item` gives none are left out and the rest keep their relative
        // order.
        if (auto one = item(value)) kept.push_back(std::move(*one));
    }
    if (kept.empty()) return std::nullopt;
    return CrashJson{{"values", std::move(kept)}};
}

CrashJson sanitize_exception_value(const CrashJson& value) {
    const auto type = string_at(member(value, "type"));
    // A copy is taken because the fallback has no string in the input to point to. The same text
    // then fills `value`, where the exception's own message would stand.
    const std::string text = type && exception_type(*type) ? std::string(*type) : std::string("Error");
    CrashJson out = {{"type", text}, {"value", text}};
    if (const CrashJson* mechanism = member(value, "mechanism"); mechanism != nullptr && mechanism->is_object()) {
        if (auto m = sanitize_mechanism(*mechanism)) out["mechanism"] = std::move(*m);
    }
    if (auto trace = sanitize_stacktrace(member(value, "stacktrace"))) out["stacktrace"] = std::move(*trace);
    keep(out, value, "thread_id", number_rule);
    return out;
}

std::optional<CrashJson> sanitize_thread(const CrashJson& thread) {
    CrashJson out = CrashJson::object();
    keep(out, thread, "id", [](const CrashJson* v) -> std::optional<CrashJson> {
        if (v->is_number()) return *v;
        const auto text = string_at(v);
        // Twenty digits are enough for the largest unsigned 64-bit number, 18446744073709551615.
        if (text && text_of(*text, 0, 20, is_digit)) return *v;
        return std::nullopt;
    });
    keep(out, thread, "crashed", boolean_rule);
    keep(out, thread, "current", boolean_rule);
    keep(out, thread, "main", boolean_rule);
    if (auto trace = sanitize_stacktrace(member(thread, "stacktrace"))) out["stacktrace"] = std::move(*trace);
    // A thread's name is not copied. A thread that has nothing else to show gives none and
    // disappears from the list.
    return object_or_none(std::move(out));
}

std::optional<CrashJson> sanitize_crash_event(const CrashJson& event) {
    if (!event.is_object()) return std::nullopt;
    // A missing `type`, or one that is not a string, is let through as an ordinary event. Another
    // kind such as "transaction" is refused whole. The type itself is not copied to the output.
    if (const auto type = string_at(member(event, "type")); type && *type != "event") return std::nullopt;
    CrashJson out = CrashJson::object();
    // Exactly 32 hexadecimal digits, so an identifier written with dashes is dropped.
    keep(out, event, "event_id", string_rule([](std::string_view t) { return t.size() == 32 && all_of(t, is_hex); }));
    keep(out, event, "timestamp", [](const CrashJson* v) -> std::optional<CrashJson> {
        if (v->is_number()) return *v;
        const auto text = string_at(v);
        // Just the characters of an ISO 8601 time: "2024-05-01T09:30:00Z" passes, while a space or
        // any letter but T and Z does not.
        if (text && text_of(*text, 0, timestamp_most, [](char c) {
                return is_digit(c) || std::string_view("+-.:TZ").find(c) != std::string_view::npos;
            })) {
            return *v;
        }
        return std::nullopt;
    });
    keep(out, event, "platform", [](const CrashJson* v) { return platform_rule(v, true); });
    keep(out, event, "level", words_rule({"fatal", "error", "debug", "warning", "info"}));
    keep(out, event, "release", string_rule(release_text));
    keep(out, event, "dist", string_rule([](std::string_view t) {
             return text_of(t, 1, 32, [](char c) { return is_digit(c) || c == '.'; });
         }));
    keep(out, event, "environment", words_rule({"beta", "preview", "release"}));
    keep(out, event, "sdk", sanitize_sdk);
    keep(out, event, "exception", [](const CrashJson* v) {
        // sanitize_exception_value always returns an object, so the optional is there only to fit
        // ItemSanitizer. It also means that no exception of a chain is dropped, however malformed.
        return sanitize_values_list(v, [](const CrashJson& e) { return std::optional(sanitize_exception_value(e)); });
    });
    keep(out, event, "threads", [](const CrashJson* v) { return sanitize_values_list(v, sanitize_thread); });
    // Symbolic images must have had their keys renamed by now. `name` and `id` are not on the
    // image allow-list and would be lost here, after which prune_symbolic_images would remove the
    // image.
    keep(out, event, "debug_meta", sanitize_debug_meta);
    keep(out, event, "contexts", sanitize_contexts);
    keep(out, event, "tags", sanitize_tags);
    return out;
}

// The pointers lead into the caller's array. Changing the keys of an image is fine while they are
// held, but adding or removing array elements can leave them dangling.
std::vector<CrashJson*> symbolic_images(CrashJson* images) {
    std::vector<CrashJson*> found;
    if (images == nullptr || !images->is_array()) return found;
    for (CrashJson& image : *images) {
        const auto type = string_at(member(image, "type"));
        if (type && *type == "symbolic") found.push_back(&image);
    }
    return found;
}

namespace {

// Looks up with find and not with operator[], which would insert a null `debug_meta` into an event
// that has none.
CrashJson* images_of(CrashJson& event) {
    if (!event.is_object()) return nullptr;
    const auto meta = event.find("debug_meta");
    if (meta == event.end() || !meta->is_object()) return nullptr;
    const auto images = meta->find("images");
    if (images == meta->end() || !images->is_array()) return nullptr;
    return &*images;
}

void move_key(CrashJson& object, const char* from, const char* to) {
    const auto it = object.find(from);
    if (it == object.end()) return;
    // The value has to be moved out before the erase, which destroys the element and ends the
    // iterator. A value already stored under `to` is overwritten, and a missing `from` changes
    // nothing.
    CrashJson value = std::move(*it);
    object.erase(it);
    object[to] = std::move(value);
}

}  // namespace

void rename_symbolic_image_keys(CrashJson& event, SymbolicKeys direction) {
    // An event without an image array gives null here, which symbolic_images turns into an empty
    // list, so nothing happens.
    for (CrashJson* image : symbolic_images(images_of(event))) {
        if (direction == SymbolicKeys::toward_sanitizer) {
            move_key(*image, "name", "code_file");
            move_key(*image, "id", "debug_id");
        } else {
            move_key(*image, "code_file", "name");
            move_key(*image, "debug_id", "id");
        }
    }
}

// Works on the crash client's key names, so it must follow the rename back. Run before it,
// sanitized images would still hold `code_file` and `debug_id` and be removed. The usual reason
// for a missing key is a file name or identifier that the sanitizer refused.
void prune_symbolic_images(CrashJson& event) {
    CrashJson* images = images_of(event);
    if (images == nullptr) return;
    CrashJson kept = CrashJson::array();
    for (CrashJson& image : *images) {
        const auto type = string_at(member(image, "type"));
        // Settled as a plain bool before the image is moved, since `type` is a view into the
        // image's own string.
        const bool symbolic = type && *type == "symbolic";
        if (symbolic && (!image.contains("name") || !image.contains("id"))) continue;
        kept.push_back(std::move(image));
    }
    *images = std::move(kept);
    // `images` points inside `debug_meta`, so it must not be used after this erase. The whole of
    // `debug_meta` goes, also when the array was empty from the start.
    if (images->empty()) event.erase("debug_meta");
}

}  // namespace vobi
