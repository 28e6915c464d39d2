#pragma once
// The job watcher's reading of a child's standard error: only what the last
// non-blank line needs is kept, however much the child writes.

#include <cstddef>
#include <string>
#include <string_view>

namespace vobi::app {

// The last line reported: at most this many Unicode scalar values.
inline constexpr std::size_t error_line_chars = 200;
// Of each line only its first bytes are kept: enough for any white space in
// front and the 200 characters after it, while a child that writes one
// endless line cannot make the engine hold it.
inline constexpr std::size_t stderr_line_bytes = 64 * 1024;

class StderrTail {
public:
    // The next bytes of the stream, in any pieces.
    void feed(std::string_view bytes);
    // The last line that is not blank (lines end at "\n"; the text after the
    // last one counts as a line too), decoded as UTF-8 with replacement,
    // trimmed, cut after 200 characters; empty when there is none.
    std::string last_line() const;

private:
    std::string current_{};  // the line being read, its first bytes
    std::string last_{};     // the last complete line that is not blank
};

}  // namespace vobi::app
