/*
 * Catches a fatal signal or a std::terminate, writes a text report from inside the dying process,
 * and turns such a report into a JSON crash event. Arming prepares the buffer, paths and handlers
 * in one process-wide state beforehand, because a signal handler must not allocate; `write_report`
 * fills that buffer and renames the finished file into place. `pending_crash_reports` lists the
 * finished files, and `crash_report_event` takes a report's text, matches its addresses to the
 * mapped images and reads their build ids from disk. The line layout is a contract between writer
 * and reader, so both must change together.
 */
#include "vobi-diagnostics/crash_capture.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vobi-core/telemetry/queue.hpp"

namespace vobi {

namespace fs = std::filesystem;

namespace {

// Room for one report: the header, the frames and /proc/self/maps of a
// program with a few hundred mappings, with plenty to spare. A longer maps
// copy is cut, which loses only images no frame is likely to be in.
constexpr std::size_t report_bytes = 1 << 20;
// Return addresses kept: deep enough for any of our call chains, bounded so
// the walk cannot run away on a broken stack.
constexpr int most_frames = 128;
// The handlers run on a stack of their own, so a stack overflow is caught.
constexpr std::size_t handler_stack_bytes = 256 * 1024;
// SIGABRT is here because std::abort raises it. An abort that follows a terminate report passes
// through the same handler, where `crashing` prevents a second report.
constexpr std::array<int, 5> fatal_signals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The reader compares the whole first line with this and refuses any other text.
constexpr std::string_view report_magic = "vobi-crash 1";
// `pending_crash_reports` selects files by this extension. A half-written "….crash.partial" has
// the extension ".partial" and is therefore passed over.
constexpr std::string_view report_suffix = ".crash";

// Everything the handlers touch: set up by arming, never freed.
struct CaptureState {
    std::atomic<bool> armed{false};
    // Set by the first crash that gets to write and never cleared, so a process writes at most one
    // report.
    std::atomic<bool> crashing{false};
    std::array<char, PATH_MAX> dir{};  // the report folder; only changed while disarmed
    std::array<char, PATH_MAX> exe{};  // this program's file
    char* buffer = nullptr;            // report_bytes
    std::array<void*, most_frames> frames{};
    // Indexed by signal number; only the slots of `fatal_signals` are filled.
    std::array<struct sigaction, NSIG> previous{};
    std::terminate_handler previous_terminate = nullptr;
    // True once buffer, handlers and alternate stack are set up; read and written under
    // `arm_mutex`.
    bool installed = false;
};

// The first call constructs the static object, and arming makes that call before it installs a
// handler, so a handler only ever finds it ready. It has no destructor work, so it stays usable
// during program exit.
CaptureState& state() {
    static CaptureState s;  // the one process-wide capture, as the handlers are process-wide
    return s;
}
// Serialises arming only. Handlers and disarming use the atomics instead, as taking a lock in a
// signal handler could deadlock.
std::mutex arm_mutex;

// --- Writing without allocating ----------------------------------------------------

struct Writer {
    // Appends to memory the caller owns. Text beyond the capacity is cut silently, `size` never
    // exceeds `capacity`, and no terminating zero is added: whoever needs one leaves room and sets
    // it.
    char* data;
    std::size_t capacity;
    std::size_t size = 0;
    void text(std::string_view t) {
        const std::size_t n = std::min(t.size(), capacity - size);
        std::memcpy(data + size, t.data(), n);
        size += n;
    }
    void text(const char* t) { text(std::string_view(t, ::strlen(t))); }
    // Digits come out lowest first and are then copied in reverse: 255 in base 16 gives 'f', 'f'
    // and is written "0xff". The loop body runs once even for zero, giving "0". A 64-bit value
    // needs at most 20 digits in base 10, so 24 is enough for the two bases used; base 2 would not
    // fit.
    void number(std::uint64_t value, unsigned base = 10) {
        char digits[24];
        int n = 0;
        do {
            const unsigned d = static_cast<unsigned>(value % base);
            digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
            value /= base;
        } while (value != 0);
        if (base == 16) text("0x");
        while (n > 0 && size < capacity) data[size++] = digits[--n];
    }
    void address(const void* p) { number(reinterpret_cast<std::uintptr_t>(p), 16); }
};

// A write may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; any other failure ends the loop.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

enum class CrashKind : std::uint8_t { signal, terminate };

// Async-signal-safe from here to the end of the function.
void write_report(CrashKind kind, int signal_number, int signal_code, const void* pc) {
    CaptureState& s = state();
    // Restored on both ways out, so the calls made here do not change the errno seen by what runs
    // next.
    const int saved_errno = errno;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);

    // The folder takes at most PATH_MAX - 1 characters; the extra 64 hold the slash, two numbers
    // of up to 20 digits, the dash and both suffixes, 56 characters at most.
    char path[PATH_MAX + 64];
    Writer name{path, sizeof(path) - 1};
    name.text(s.dir.data());
    name.text("/");
    name.number(static_cast<std::uint64_t>(now.tv_sec));
    name.text("-");
    name.number(static_cast<std::uint64_t>(::getpid()));
    name.text(report_suffix);
    // Marks where the final name ends: in "<dir>/1700000000-4242.crash.partial" it is the length
    // up to and including ".crash".
    const std::size_t final_size = name.size;
    name.text(".partial");
    path[name.size] = '\0';

    // O_EXCL leaves an existing file of the same name untouched; no report is written then.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        errno = saved_errno;
        return;
    }
    Writer out{s.buffer, report_bytes};
    out.text(report_magic);
    out.text(kind == CrashKind::signal ? "\nkind signal\n" : "\nkind terminate\n");
    out.text("signal ");
    out.number(static_cast<std::uint64_t>(signal_number));
    out.text("\ncode ");
    // A code can be negative, while the writer takes unsigned values: -6 is written as 4294967290,
    // and the reader's cast back to int gives -6 again.
    out.number(static_cast<std::uint64_t>(static_cast<std::uint32_t>(signal_code)));
    out.text("\ntime ");
    out.number(static_cast<std::uint64_t>(now.tv_sec));
    out.text("\nexe ");
    out.text(s.exe.data());
    out.text("\n");
    if (pc != nullptr) {
        out.text("pc ");
        out.address(pc);
        out.text("\n");
    }
    // The walk begins in this function, so the first frames belong to the capture itself. They are
    // written as they are; `crash_report_event` drops them when there is a "pc" line.
    const int depth = ::backtrace(s.frames.data(), most_frames);
    for (int k = 0; k < depth; ++k) {
        out.text("frame ");
        out.address(s.frames[static_cast<std::size_t>(k)]);
        out.text("\n");
    }
    // This section must stay last: the reader takes every line after it as a mapping.
    out.text("maps\n");
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        for (;;) {
            // Reads straight into the rest of the report buffer. Once that is full the requested
            // length is zero, read returns 0 and the loop ends.
            const ssize_t n = ::read(maps, s.buffer + out.size, report_bytes - out.size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.size += static_cast<std::size_t>(n);
        }
        ::close(maps);
    }
    write_all(fd, s.buffer, out.size);
    ::close(fd);
    char final_path[PATH_MAX + 64];
    std::memcpy(final_path, path, final_size);
    final_path[final_size] = '\0';
    ::rename(path, final_path);  // only finished reports carry the suffix
    errno = saved_errno;
}

// The instruction that was interrupted, from the registers the kernel saved. On other processors
// there is none, the report gets no "pc" line and its frames stay untrimmed.
const void* program_counter(void* context) {
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
    (void)context;
    return nullptr;
#endif
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
    CaptureState& s = state();
    // `armed` is tested first, so a signal that arrives while disarmed does not use up the single
    // report. The exchange lets one thread through; a second crash, also one inside
    // `write_report`, goes straight to the previous handler.
    if (s.armed.load() && !s.crashing.exchange(true)) {
        write_report(CrashKind::signal, number, info != nullptr ? info->si_code : 0, program_counter(context));
    }
    // Hand the signal to whatever handled it before; a fault comes back at
    // once when this handler returns, an abort is raised again.
    ::sigaction(number, &s.previous[static_cast<std::size_t>(number)], nullptr);
    ::raise(number);
}

// Records SIGABRT, the signal std::abort ends the process with, and passes no program counter
// because no instruction was interrupted. If the previous terminate handler is missing or returns,
// std::abort still ends the process.
[[noreturn]] void on_terminate() {
    CaptureState& s = state();
    if (s.armed.load() && !s.crashing.exchange(true)) write_report(CrashKind::terminate, SIGABRT, 0, nullptr);
    if (s.previous_terminate != nullptr) s.previous_terminate();
    std::abort();
}

// Allocates, so it belongs to arming and must not be called from a handler.
std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// `arm_crash_capture` takes the report folder itself, `pending_crash_reports` the support folder:
// arm with this path, or the reports will not be found.
fs::path crash_report_dir(const fs::path& support) { return support / "crash-reports"; }

// A missing or unreadable folder gives an empty list, and an error midway ends it with what was
// found. Names start with the time in seconds, so sorting puts older reports first while those
// numbers have equally many digits.
std::vector<fs::path> pending_crash_reports(const fs::path& support) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(crash_report_dir(support), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == report_suffix) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// May be called again to change the folder: the handlers are installed once, the path is copied
// each time. On an error the capture keeps the state it had before, armed or not.
std::expected<void, std::string> arm_crash_capture(const fs::path& report_dir) {
    const std::lock_guard lock(arm_mutex);
    CaptureState& s = state();
    const std::string dir = report_dir.string();
    // Equality is refused too, because the terminating zero needs the last place.
    if (dir.size() >= s.dir.size())
        return std::unexpected(std::string("vobi-diagnostics: crash report folder path too long"));
    std::error_code ec;
    fs::create_directories(report_dir, ec);
    if (ec) return std::unexpected(fmt::format("vobi-diagnostics: cannot make {}: {}", dir, ec.message()));
    ::chmod(report_dir.c_str(), 0700);  // reports say where the program was: only this user may read them

    // Must run once only: a second round would save `on_fatal_signal` as its own predecessor, and
    // the signal would never reach the real one.
    if (!s.installed) {
        // Mapped in advance because the heap may be locked or damaged when a crash happens.
        void* buffer = ::mmap(nullptr, report_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (buffer == MAP_FAILED) {
            return std::unexpected(fmt::format("vobi-diagnostics: no memory for a crash report: {}", os_text(errno)));
        }
        s.buffer = static_cast<char*>(buffer);
        // The first backtrace loads the unwinder; that must not happen in a handler.
        (void)::backtrace(s.frames.data(), 1);
        // readlink adds no terminating zero, hence the place kept free. On failure the path is
        // empty and no frame will count as the program's own.
        const ssize_t n = ::readlink("/proc/self/exe", s.exe.data(), s.exe.size() - 1);
        s.exe[n > 0 ? static_cast<std::size_t>(n) : 0] = '\0';

        stack_t stack{};
        stack.ss_sp = ::mmap(nullptr, handler_stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        stack.ss_size = handler_stack_bytes;
        // The system keeps an alternate stack per thread; this one serves the thread that installs
        // the handlers. If it cannot be mapped, handlers run on the ordinary stack.
        if (stack.ss_sp != MAP_FAILED) ::sigaltstack(&stack, nullptr);

        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        // SA_SIGINFO supplies the signal code and the saved registers, SA_ONSTACK selects the
        // alternate stack.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (const int number : fatal_signals)
            ::sigaction(number, &action, &s.previous[static_cast<std::size_t>(number)]);
        s.previous_terminate = std::set_terminate(on_terminate);
        s.installed = true;
    }
    // Disarmed during the copy, so a crash at this moment skips the report instead of using a
    // half-copied path.
    s.armed.store(false);
    std::memcpy(s.dir.data(), dir.c_str(), dir.size() + 1);
    s.armed.store(true);
    return {};
}

// The handlers stay installed; while disarmed they only pass the signal or the terminate on.
void disarm_crash_capture() { state().armed.store(false); }

bool crash_capture_armed() { return state().armed.load(); }

// --- Reading reports -------------------------------------------------------------

std::optional<std::string> elf_build_id(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof(header))) return std::nullopt;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
    for (unsigned k = 0; k < header.e_phnum; ++k) {
        Elf64_Phdr program{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + k * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&program), sizeof(program))) return std::nullopt;
        // The size limit of 64 KiB keeps a damaged header from asking for a huge allocation.
        if (program.p_type != PT_NOTE || program.p_filesz > (1u << 16)) continue;
        std::string notes(program.p_filesz, '\0');
        in.seekg(static_cast<std::streamoff>(program.p_offset));
        if (!in.read(notes.data(), static_cast<std::streamsize>(notes.size()))) return std::nullopt;
        // Name and descriptor are each padded to 4 bytes. With a 4-byte name and a 20-byte
        // descriptor at offset 0, the name starts at 12, the descriptor at 16 and the next note at
        // 36.
        const auto align = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
        for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
            Elf64_Nhdr note{};
            std::memcpy(&note, notes.data() + at, sizeof(note));
            const std::size_t name_at = at + sizeof(note);
            const std::size_t desc_at = name_at + align(note.n_namesz);
            // A note that claims to reach past the segment ends the search there; the next segment
            // is still tried.
            if (desc_at + note.n_descsz > notes.size()) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                notes.compare(name_at, 4, std::string("GNU\0", 4)) == 0) {
                std::string hex;
                for (std::size_t b = 0; b < note.n_descsz; ++b) {
                    hex += fmt::format("{:02x}", static_cast<unsigned char>(notes[desc_at + b]));
                }
                return hex;
            }
            at = desc_at + align(note.n_descsz);
        }
    }
    return std::nullopt;
}

// Writes the first 16 bytes as a GUID whose first three fields have their bytes reversed; further
// digits are ignored. "0123456789abcdef0123456789abcdef…" becomes
// "67452301-ab89-efcd-0123-456789abcdef".
std::optional<std::string> elf_debug_id(std::string_view build_id_hex) {
    if (build_id_hex.size() < 32) return std::nullopt;
    std::string h(build_id_hex.substr(0, 32));
    const auto swapped = [&](std::size_t from, std::size_t bytes) {
        std::string out;
        for (std::size_t b = bytes; b > 0; --b) out += h.substr(from + (b - 1) * 2, 2);
        return out;
    };
    return fmt::format("{}-{}-{}-{}-{}", swapped(0, 4), swapped(8, 2), swapped(12, 2), h.substr(16, 4),
                       h.substr(20, 12));
}

namespace {

// One line of the maps section; `end` is the first address past it.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    std::string path;
};

// `inode` is the file's number at the time of the crash, compared later to tell whether the path
// still names the same file.
struct Image {
    std::string path;
    std::uint64_t inode = 0;
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

// Takes the report's "0x1f" as well as the bare "1f" of the maps lines; upper-case digits are
// refused. At most 16 digits are accepted, so a 64-bit value cannot overflow.
std::optional<std::uintptr_t> hex_number(std::string_view text) {
    if (text.starts_with("0x")) text.remove_prefix(2);
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uintptr_t value = 0;
    for (const char c : text) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return value;
}

// ELF files mapped from their start, each with the span of all its mappings.
std::vector<Image> mapped_images(const std::vector<Mapping>& maps) {
    std::vector<Image> images;
    std::map<std::string, std::size_t> by_path;
    for (const Mapping& m : maps) {
        // Leaves out anonymous memory and entries such as "[stack]", which have no file behind
        // them.
        if (!m.path.starts_with('/') || m.inode == 0) continue;
        const auto known = by_path.find(m.path);
        if (known == by_path.end()) {
            // A file becomes an image only at a mapping of offset 0, as that address is its load
            // base. A later mapping then extends it: 0x1000-0x2000 followed by 0x2000-0x5000 gives
            // 0x1000-0x5000.
            if (m.offset != 0) continue;
            by_path.emplace(m.path, images.size());
            images.push_back(Image{.path = m.path, .inode = m.inode, .start = m.start, .end = m.end});
        } else {
            images[known->second].end = std::max(images[known->second].end, m.end);
        }
    }
    return images;
}

std::string address_text(std::uintptr_t a) { return fmt::format("{:#x}", a); }

}  // namespace

// None when the first line, the kind or the signal number is missing or the kind is unknown. Other
// fields may be absent and keep their defaults, and unknown keys are ignored.
std::optional<nlohmann::json> crash_report_event(std::string_view report) {
    std::istringstream in{std::string(report)};
    std::string line;
    if (!std::getline(in, line) || line != report_magic) return std::nullopt;
    std::string kind, exe;
    std::optional<int> signal_number;
    int code = 0;
    double time = 0;
    std::optional<std::uintptr_t> pc;
    std::vector<std::uintptr_t> frames;
    std::vector<Mapping> maps;
    bool in_maps = false;
    while (std::getline(in, line)) {
        if (in_maps) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode;
            // Taking the rest of the line keeps a path with spaces whole; a mapping without a path
            // leaves it empty.
            std::getline(fields >> std::ws, path);
            const std::size_t dash = range.find('-');
            const auto start = hex_number(range.substr(0, dash));
            const auto end = dash == std::string::npos ? std::nullopt : hex_number(range.substr(dash + 1));
            const auto off = hex_number(offset);
            // A malformed mapping costs only its own line, not the report.
            if (!start || !end || !off) continue;
            maps.push_back(Mapping{.start = *start,
                                   .end = *end,
                                   .offset = *off,
                                   .inode = std::strtoull(inode.c_str(), nullptr, 10),
                                   .path = path});
            continue;
        }
        // Splits at the first space only, so an exe path may contain spaces. "maps" has none: the
        // whole line is the key.
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "maps")
            in_maps = true;
        else if (key == "kind")
            kind = value;
        else if (key == "exe")
            exe = value;
        else if (key == "signal")
            signal_number = std::atoi(value.c_str());
        else if (key == "code")
            code = static_cast<int>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "time")
            time = std::strtod(value.c_str(), nullptr);
        else if (key == "pc")
            pc = hex_number(value);
        else if (key == "frame") {
            if (auto a = hex_number(value)) frames.push_back(*a);
        }
    }
    if ((kind != "signal" && kind != "terminate") || !signal_number) return std::nullopt;

    // The walk starts in the handler; the crashing thread's own frames begin
    // at the interrupted instruction.
    if (pc) {
        // With frames [h1, h2, P, c1] and pc P, everything up to and including P goes and P is put
        // back: [P, c1]. If the walk never met P, only P remains, since no frame can then be told
        // from the handler's.
        const auto at = std::find(frames.begin(), frames.end(), *pc);
        frames.erase(frames.begin(), at == frames.end() ? frames.end() : at + 1);
        frames.insert(frames.begin(), *pc);
    }

    const std::vector<Image> images = mapped_images(maps);
    const auto image_of = [&](std::uintptr_t a) -> const Image* {
        for (const Image& image : images) {
            if (a >= image.start && a < image.end) return &image;
        }
        return nullptr;
    };
    nlohmann::json stack = nlohmann::json::array();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {  // oldest call first
        nlohmann::json frame = {{"instruction_addr", address_text(*it)}, {"platform", "native"}};
        const Image* image = image_of(*it);
        // Only code in the program's own file counts as in-app; shared libraries and addresses
        // outside every image do not.
        frame["in_app"] = image != nullptr && image->path == exe;
        if (image != nullptr) {
            frame["image_addr"] = address_text(image->start);
            frame["package"] = image->path;
        }
        stack.push_back(std::move(frame));
    }
    nlohmann::json listed = nlohmann::json::array();
    for (const Image& image : images) {
        nlohmann::json one = {{"type", "elf"},
                              {"code_file", image.path},
                              {"image_addr", address_text(image.start)},
                              {"image_size", image.end - image.start}};
#if defined(__x86_64__)
        one["arch"] = "x86_64";
#elif defined(__aarch64__)
        one["arch"] = "aarch64";
#endif
        // The identity is read from the file now; a file replaced since the
        // crash (an update) is another file and gets none.
        struct stat st {};
        if (::stat(image.path.c_str(), &st) == 0 && st.st_ino == image.inode) {
            if (auto id = elf_build_id(image.path)) {
                one["code_id"] = *id;
                // A build id under 16 bytes gives a `code_id` but no `debug_id`.
                if (auto debug = elf_debug_id(*id)) one["debug_id"] = *debug;
            }
        }
        listed.push_back(std::move(one));
    }

    nlohmann::json exception;
    if (kind == "signal") {
        // The name comes without its prefix: SIGSEGV yields "SEGV", to which "SIG" is added. An
        // unknown number yields null and the plain "Signal".
        const char* name = sigabbrev_np(*signal_number);
        const std::string type = name != nullptr ? fmt::format("SIG{}", name) : std::string("Signal");
        exception = {{"type", type},
                     {"value", type},
                     {"mechanism",
                      {{"type", "signal"},
                       {"handled", false},
                       {"meta", {{"signal", {{"number", *signal_number}, {"code", code}, {"name", type}}}}}}}};
    } else {
        exception = {{"type", "UncaughtException"},
                     {"value", "UncaughtException"},
                     {"mechanism", {{"type", "terminate"}, {"handled", false}}}};
    }
    exception["stacktrace"] = {{"frames", std::move(stack)}};
    return nlohmann::json{
        {"event_id", new_reference_value()},
        {"timestamp", time},
        {"platform", "native"},
        {"level", "fatal"},
        {"exception", {{"values", {std::move(exception)}}}},
        {"debug_meta", {{"images", std::move(listed)}}},
    };
}

}  // namespace vobi
