#include "kit-audio/chime_player.hpp"

#include <kit-process/unique_fd.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kit-audio/channel.hpp"
#include "kit-process/process.hpp"

namespace kit::audio {
namespace {

namespace kp = kit::process;
namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

using Fd = kit::process::UniqueFd;

std::string os_text(std::string_view what, const fs::path& path, int code) {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(code));
}

// Creates the missing folders of `path`, each private to this user.
void create_private_parents(const fs::path& path) {
    fs::path partial;
    for (const auto& part : path) {
        partial /= part;
        ::mkdir(partial.c_str(), 0700);  // errors show up when the folder is opened
    }
}

std::string chime_file_name(Chime chime) { return fmt::format("vobi-{}.wav", chime_word(chime)); }

// The WAV bytes of each chime, built on first use.
const std::string& wav_bytes(Chime chime) {
    static std::mutex lock;
    static std::array<std::string, 8> cache;
    const std::lock_guard guard(lock);
    std::string& slot = cache[static_cast<std::size_t>(chime)];
    if (slot.empty()) slot = encode_wav(chime_samples(chime));
    return slot;
}

// Writes the bytes into `name` through an exclusively created temporary file
// in the same folder; no temporary file is left behind on failure.
std::expected<void, std::string> write_chime_file(int dir, const fs::path& folder, const std::string& name,
                                                  std::string_view word, const std::string& bytes) {
    const std::string temp = fmt::format(".vobi-{}-{}.tmp", word, ::getpid());
    ::unlinkat(dir, temp.c_str(), 0);  // a leftover of an earlier process with our id
    const int raw = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return std::unexpected(os_text("cannot create", folder / temp, errno));
    bool written = true;
    int error = 0;
    {
        const Fd fd(raw);
        std::string_view left = bytes;
        while (!left.empty()) {
            const ssize_t n = ::write(fd.get(), left.data(), left.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                written = false;
                error = n < 0 ? errno : EIO;
                break;
            }
            left.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (written && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlinkat(dir, temp.c_str(), 0);
        return std::unexpected(os_text("cannot write", folder / name, error));
    }
    return {};
}

// Starts the first player that can be started.
std::optional<kp::Child> start_player(const fs::path& file) {
    const std::string path = file.string();
    const kp::Command players[] = {
        {.program = "pw-play", .args = {"--media-role=Notification", path}, .parent_death_signal = SIGKILL},
        {.program = "paplay", .args = {path}, .parent_death_signal = SIGKILL},
        {.program = "aplay", .args = {"-q", path}, .parent_death_signal = SIGKILL},
    };
    for (const auto& command : players)
        if (auto child = kp::spawn(command)) return std::move(*child);
    return std::nullopt;
}

void stop_player(std::optional<kp::Child>& player) {
    if (!player) return;
    (void)player->kill(SIGKILL);
    (void)player->wait();
    player.reset();
}

// How often a sound that plays is looked at: a player that has ended is
// reaped within this time, not left a zombie until the next chime.
constexpr std::chrono::milliseconds player_check{100};

// The next chime asked for; none once the channel is closed. While a player
// runs, one that has ended is reaped as the wait goes on.
std::optional<Chime> next_chime(Receiver<Chime>& requests, std::optional<kp::Child>& player) {
    while (player) {
        if (auto chime = requests.recv_for(player_check)) return chime;
        if (requests.closed()) return std::nullopt;
        const auto ended = player->try_wait();
        if (!ended || *ended) player.reset();  // reaped, or dropped (which kills and reaps)
    }
    return requests.recv();
}

void chime_thread(Receiver<Chime> requests) {
    kp::set_thread_name("kit-chime");
    std::optional<kp::Child> player;
    while (auto chime = next_chime(requests, player)) {
        // A new chime always cuts the previous one off.
        stop_player(player);
        auto file = ensure_chime_file(*chime);
        if (!file) continue;
        player = start_player(*file);
    }
    stop_player(player);
}

}  // namespace

bool chimes_silenced() {
    return std::getenv("KIT_SILENT") != nullptr || std::getenv("CI") != nullptr ||
           std::getenv("GITHUB_ACTIONS") != nullptr;
}

namespace {

struct OpenFolder {
    fs::path path;
    std::unique_ptr<Fd> dir;
};

// The chime folder, opened without following a link and checked to be this
// user's own and private.
std::expected<OpenFolder, std::string> open_chime_folder() {
    // The runtime folder is the user's own; the shared temporary folder is
    // not, so there the name carries the user id and the folder is checked.
    fs::path folder;
    if (auto runtime = env_value("XDG_RUNTIME_DIR")) {
        folder = fs::path(*runtime) / "kit-chimes";
    } else {
        const fs::path temp = env_value("TMPDIR").value_or("/tmp");
        folder = temp / fmt::format("kit-chimes-{}", ::geteuid());
    }
    create_private_parents(folder);
    const int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return std::unexpected(os_text("cannot open", folder, errno));
    auto dir = std::make_unique<Fd>(raw);
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0) return std::unexpected(os_text("cannot open", folder, errno));
    if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", folder.string()));
    if ((st.st_mode & 077) != 0 && ::fchmod(dir->get(), 0700) != 0)
        return std::unexpected(os_text("cannot make private", folder, errno));
    return OpenFolder{std::move(folder), std::move(dir)};
}

}  // namespace

std::expected<fs::path, std::string> chime_folder() {
    auto folder = open_chime_folder();
    if (!folder) return std::unexpected(folder.error());
    return folder->path;
}

std::expected<fs::path, std::string> ensure_chime_file(Chime chime) {
    auto folder = open_chime_folder();
    if (!folder) return std::unexpected(folder.error());
    const int dir = folder->dir->get();
    const std::string& bytes = wav_bytes(chime);
    const std::string name = chime_file_name(chime);
    struct stat st {};
    const bool usable = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                        st.st_uid == ::geteuid() && static_cast<std::size_t>(st.st_size) == bytes.size();
    if (!usable) {
        if (auto written = write_chime_file(dir, folder->path, name, chime_word(chime), bytes); !written)
            return std::unexpected(written.error());
    }
    return folder->path / name;
}

struct ChimePlayer::State {
    std::optional<Sender<Chime>> sender;
    std::jthread thread;
};

ChimePlayer::ChimePlayer() : state_(std::make_unique<State>()) {
    auto [sender, receiver] = make_channel<Chime>();
    try {
        state_->thread =
            std::jthread([requests = std::move(receiver)]() mutable { chime_thread(std::move(requests)); });
        state_->sender.emplace(std::move(sender));
    } catch (const std::system_error&) {
        // No thread: the receiver is gone with the lambda, requests are dropped.
    }
}

ChimePlayer::~ChimePlayer() {
    state_->sender.reset();  // closes the channel: the thread stops its player and ends
    if (state_->thread.joinable()) state_->thread.join();
}

void ChimePlayer::play(Chime chime) {
    if (state_->sender) (void)state_->sender->send(chime);
}

void play_chime(Chime chime) {
    if (chimes_silenced()) return;
    // One player for the whole process, made by the first request; it lives
    // until the process ends.
    static ChimePlayer* const player = new ChimePlayer();
    player->play(chime);
}

}  // namespace kit::audio
