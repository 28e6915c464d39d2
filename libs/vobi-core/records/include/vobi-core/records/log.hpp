#pragma once
// vobi.log: the one diagnostic log of both programs, in the support folder.
//
// One line per event: the UTC time ("2024-05-01T09:30:00Z"), a space, the
// tag, then " key=value" for every field in ascending byte order of the keys
// (equal keys keep the caller's order), and a line feed. Nothing is quoted or
// escaped. Past 1 MiB the log moves to vobi.log.1, which moves to vobi.log.2;
// the generation before that is dropped. Logging never fails its caller.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vobi {

inline constexpr std::uintmax_t log_rotate_bytes = 1024 * 1024;

// A field: a key and the text its value renders as.
struct LogField {
    std::string key;
    std::string value;

    LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
    LogField(std::string_view k, const char* v) : key(k), value(v) {}
    LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) LogField(std::string_view k, I v)
        : key(k), value(std::to_string(v)) {}
};

// Appends one line to <support>/vobi.log, rotating first when the log has
// grown past 1 MiB. Safe from any thread and any process at once: a line is
// written with one append, so lines never mix.
void append_log_line(const std::filesystem::path& support, std::string_view tag, std::span<const LogField> fields);
void append_log_line(const std::filesystem::path& support, std::string_view tag,
                     std::initializer_list<LogField> fields);

// The line without its time and line feed: "tag a=1 b=2".
std::string log_line_body(std::string_view tag, std::span<const LogField> fields);

// I/O failures in log fields: "os#<errno>" when the failure carries an
// operating-system error number, else "io#<Kind>" ("io#WriteZero").
std::string log_error_text(const std::error_code& code);
std::string log_io_kind_text(std::string_view kind);

}  // namespace vobi
