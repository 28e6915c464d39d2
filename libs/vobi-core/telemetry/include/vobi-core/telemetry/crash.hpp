#pragma once
// Crash events as they may leave the machine: every event's JSON form is
// rebuilt from an allow-list, each field copied only when its value has a
// strict form. Paths shrink to file names, frames outside the program's own
// code keep only addresses, and messages, breadcrumbs, user data and every
// other key are dropped. No state, no input or output.
//
//   sanitize_crash_event       the whole event, or none for what is no event
//   sanitize_values_list       {"values": [...]} through an item sanitizer
//   sanitize_exception_value   one exception (its message never copied)
//   sanitize_thread            one thread, or none
//   sanitize_stacktrace        {"frames": [...]}, or none
//   sanitize_frame             one frame
//   sanitize_debug_image       one loaded image, or none
//   is_hex_address / safe_file_name       the two shared value forms
//   symbolic_images / rename_symbolic_image_keys / prune_symbolic_images
//                              the steps around the sanitizer for images in
//                              the crash client's own key names
//
// Built objects are sorted maps (nlohmann::json's default object), so their
// keys come out in byte order whatever the input's order.

#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vobi {

using CrashJson = nlohmann::json;
using ItemSanitizer = std::function<std::optional<CrashJson>(const CrashJson&)>;

// None when the input is not an object, or has a string `type` other than
// "event"; otherwise an object, possibly empty.
std::optional<CrashJson> sanitize_crash_event(const CrashJson& event);

// The input must be an object holding an array `values`; none when it is
// not, or when no element survives.
std::optional<CrashJson> sanitize_values_list(const CrashJson* list, const ItemSanitizer& item);

// Always an object: `type` falls back to "Error", `value` repeats `type`.
CrashJson sanitize_exception_value(const CrashJson& value);
std::optional<CrashJson> sanitize_thread(const CrashJson& thread);
std::optional<CrashJson> sanitize_stacktrace(const CrashJson* stacktrace);

// `in_app` is always present; names and source positions only for in-app
// frames.
CrashJson sanitize_frame(const CrashJson& frame);
std::optional<CrashJson> sanitize_debug_image(const CrashJson& image);

// "0x" and 1 to 16 hex digits, copied unchanged.
std::optional<CrashJson> is_hex_address(const CrashJson* value);
// An "app:///" path of plain segments whole; any other path as its last
// component, when that is a plain file name.
std::optional<CrashJson> safe_file_name(const CrashJson* value);

// The objects of "/debug_meta/images" whose `type` is "symbolic", in order.
std::vector<CrashJson*> symbolic_images(CrashJson* images);

// The crash client names a symbolic image's file `name` and its identifier
// `id`; the sanitizer knows them as `code_file` and `debug_id`.
enum class SymbolicKeys : bool { toward_sanitizer, back };
void rename_symbolic_image_keys(CrashJson& event, SymbolicKeys direction);
// Removes symbolic images without `name` or `id`, and `debug_meta` when no
// image is left.
void prune_symbolic_images(CrashJson& event);

}  // namespace vobi
