#pragma once
// The engine program run as a child with one option, for the work the window
// never does itself: fetching the voice models, checking for and installing
// an update, rewriting a call's notes and answering a question about a call.
//
// Every run starts `engine_exe_path()` with an argument list only (no
// shell), the window's environment plus VOBI_HOME set to the window's
// support folder, and standard input on the null device. All but `run_models`
// wait for the child on the calling thread, without a time-out.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vobi::window {

// What `--check-update` reported.
struct UpdateCheck {
    std::string current;                   // the engine's version, else the window's own
    std::optional<std::string> available;  // a newer version, none when there is none
    bool operator==(const UpdateCheck&) const = default;
};

// "--models": started and let go at once; a start failure is ignored.
void run_models(const std::filesystem::path& support);
// "--apply-update" with the window's own output streams: true exactly when
// the child ended normally with status 0; an error only when it could not
// be started or waited for.
std::expected<bool, std::string> run_apply_update(const std::filesystem::path& support);
// "--check-update": "check failed" for any other end than status 0, else its
// standard output read by `read_update_check`.
std::expected<UpdateCheck, std::string> run_check_update(const std::filesystem::path& support);
// "--rewrite <id> <template>": done on status 0, else the child's error text
// (or "rewrite failed").
std::expected<void, std::string> run_rewrite(std::string_view id, std::string_view template_name,
                                             const std::filesystem::path& support);
// "--ask <id> <recipe> <question>", the question passed also when empty: the
// trimmed standard output on status 0 (possibly empty), else the child's
// error text (or "ask failed").
std::expected<std::string, std::string> run_ask(std::string_view id, std::string_view recipe, std::string_view question,
                                                const std::filesystem::path& support);

// The whole output as one JSON value: "current" when it is a text of an
// object (else the window's version), "available" when a text. A text that
// is not one JSON value gives the parser's error, with its line and column.
std::expected<UpdateCheck, std::string> read_update_check(std::string_view output);

// Standard error as the page's failure text: decoded as UTF-8 with U+FFFD in
// place of bad bytes and trimmed; `fallback` when nothing is left.
std::string child_error_text(std::string_view stderr_bytes, std::string_view fallback);

}  // namespace vobi::window
