#pragma once
// The control socket: one word per connection that pokes the running tray
// application (open the window, quit, start the agent server, ...).
//
//   ControlRequest           the words the engine acts on
//   control_request_of       a received word -> its request
//   ControlLineReader        collects one request line from a connection
//   ControlListener          the bound socket; removes its file when dropped
//   lock_instance_start      makes a start's probe and bind one step
//   bind_control_socket      the engine's listener at a path (none on failure)
//   serve_control_socket     accepts connections and hands on their requests
//   send_control_command     a client that writes one word
//   send_quit                asks the running instance to quit and waits
//
// The path is vobi-core's `control_socket_path`, shared with the window.
// Connections from another user are closed unread; the others are read side
// by side, each for at most `control_read_timeout` and `control_line_cap`
// bytes, so a silent or slow client delays no other.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <kit-process/unique_fd.hpp>

namespace vobi::app {

// Values are the run-loop event kinds the words stand for.
enum class ControlRequest : std::uint8_t {
    open = 9,          // "open": a second start asks for the window
    agents = 10,       // "agents": agent access changed
    pending = 11,      // "pending": look for meetings to process
    notes_model = 12,  // "notes-model": fetch the notes model
    quit = 13,         // "quit"
};

// The request of one received line (white space around it ignored, case
// kept); none for any other word.
std::optional<ControlRequest> control_request_of(std::string_view line);

// The most bytes of one connection's line, its newline included (the
// longest word is 11 bytes).
inline constexpr std::size_t control_line_cap = 8192;
// How long one connection may take to send its line.
inline constexpr std::chrono::milliseconds control_read_timeout{2000};
// The most connections read at once: one more lets go of the one that has
// waited longest (a client writes its word as it connects; only a silent
// one waits that long). Under a low descriptor limit, at most a quarter of
// the limit.
inline constexpr std::size_t control_connections_held = 64;

// One connection's line as it arrives in pieces: up to and without the first
// newline, or everything until the end of the stream.
class ControlLineReader {
public:
    enum class State : std::uint8_t { reading, complete, refused };

    // Takes the next bytes; bytes after the line are ignored. Refused once
    // `control_line_cap` bytes came without a newline among them.
    State feed(std::string_view bytes);
    // The end of the stream: whatever came is the line.
    State finish();
    State state() const { return state_; }
    // The request of the complete line; none while reading, when refused or
    // when the line is not UTF-8 or not a known word.
    std::optional<ControlRequest> request() const;

private:
    std::string line_;
    State state_ = State::reading;
};

// The socket file a listener made, known by its identity: removing it
// removes the file at the path only while it is still that socket, never
// one another instance has bound there since.
struct ControlSocketFile {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    void remove() const;
};

// A listening socket at a path. Dropping it closes the socket and removes
// the file at the path when it still is the socket this listener made.
class ControlListener {
public:
    ControlListener(ControlListener&& other) noexcept;
    ControlListener& operator=(ControlListener&& other) noexcept;
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;
    ~ControlListener();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Closes the socket and removes its file now (idempotent).
    void close();
    // Removes its file, while it is still this listener's own, and keeps
    // the socket: connections already made can still be accepted.
    void remove_file() const;
    // Its file, for a thread that does not hold the listener to remove.
    ControlSocketFile file() const { return {.path = path_, .device = device_, .inode = inode_}; }

private:
    friend std::optional<ControlListener> bind_control_socket(const std::filesystem::path& path);
    ControlListener(int fd, std::filesystem::path path, std::uint64_t device, std::uint64_t inode);
    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

// Held while a start asks a running instance to open its window and, when
// none answers, binds the socket: of any number of starts at once exactly
// one binds and every other finds it listening. An exclusive flock on
// "<socket>.lock" beside the socket (the file stays; a lock a dead holder
// had is free). Empty when the file cannot be opened: that start goes on
// unguarded.
kit::process::UniqueFd lock_instance_start(const std::filesystem::path& socket_path);

// Binds and listens at `path`: a stale socket of this user is removed first,
// anything else at the path (a file, another user's socket, a fall-back
// folder that is not private) is left alone and gives none, as do a path
// over 107 bytes or with a NUL byte and every socket failure.
std::optional<ControlListener> bind_control_socket(const std::filesystem::path& path);

// Receives one request; false when the run loop is gone.
using ControlSink = std::function<bool(ControlRequest)>;

// Serves connections until `sink` returns false or `stop` is requested
// (which wakes it at once). Connections are read side by side; each line is
// handed on as it completes, and lines that have come by the same wake-up
// in accept order. After a stop it removes the file, then hands on the
// lines of the connections already made (a start's "open" that came as the
// engine quit): it takes what is queued until an accept fails, and reads
// them all side by side, each for the rest of its own time at most. Then
// closes the listener, removing its file only while it is still this
// listener's own, and returns.
void serve_control_socket(ControlListener listener, const ControlSink& sink, std::stop_token stop = {});

// Writes `word` and a newline to the socket at `path` (by default
// `control_socket_path()`), giving up after 2 seconds of a blocked write.
// False when nothing of ours listens there or the line was not written whole.
bool send_control_command(std::string_view word);
bool send_control_command_to(const std::filesystem::path& path, std::string_view word);

// How long `send_quit` waits for the socket file to go.
struct QuitWait {
    int checks = 50;
    std::chrono::milliseconds interval{200};
};

// Sends "quit" and waits until the socket file is gone: true when it went
// (or nothing listens behind it, in which case a stale socket of ours is
// removed), false when it is still there after the wait or its listener
// took no word.
bool send_quit(const QuitWait& wait = {});
bool send_quit_to(const std::filesystem::path& path, const QuitWait& wait = {});

}  // namespace vobi::app
