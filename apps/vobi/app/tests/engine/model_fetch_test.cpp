// Model files fetched by curl from a loopback server: through the built
// program ("--models") for the core bundles, and on a real run state for
// the notes model and the fetch child's watcher.
#include "vobi-app/engine/model_fetch.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <kit-fetch/store.hpp>
#include <nlohmann/json.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/prefs.hpp>

#include "../../../../../libs/tarnwick-core/tests/support.hpp"
#include "engine_fakes.hpp"

namespace {

using namespace engine_test;
using namespace vobi::app;
using nlohmann::json;

// Bytes that differ from file to file and from place to place.
std::string body_of(std::string_view name, std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2166136261u;
    for (const char c : name) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
    }
    return out;
}

std::string sha256_of(const testkit::TempDir& dir, const std::string& bytes) {
    testkit::write_file(dir / "digest-me", bytes);
    return kit::fetch::file_sha256_hex(dir / "digest-me").value();
}

struct ServedFile {
    std::string bundle;
    std::string name;
    std::string body;
};

// The core bundles (and two notes tiers) as small files a loopback server
// serves under /<bundle>/<file>, with the catalogue that names them.
class Served {
public:
    Served() {
        files_ = {
            {"parakeet-ultra-onnx", "config.json", body_of("config", 181)},
            {"parakeet-ultra-onnx", "encoder-model.int8.onnx", body_of("encoder", 600'000)},
            {"vobi-voices-onnx", "Segmentation.onnx", body_of("segmentation", 20'000)},
            {"gemma-4-e4b-it-gguf", "fast.gguf", body_of("fast", 30'000)},
            {"qwen3-14b-gguf", "balanced.gguf", body_of("balanced", 400'000)},
            {"qwen3.6-27b-gguf", "precise.gguf", body_of("precise", 50'000)},
        };
    }
    support::HttpServer& server() { return server_; }
    const std::vector<ServedFile>& files() const { return files_; }
    const ServedFile& file(std::string_view name) const {
        return *std::find_if(files_.begin(), files_.end(), [&](const ServedFile& f) { return f.name == name; });
    }
    // Under a revision tag, as the store reads a bundle's revision from the
    // last part of its download base.
    static constexpr std::string_view revision = "476fa7ad155b";
    std::string path_of(std::string_view name) const {
        return "/" + file(name).bundle + "/" + std::string(revision) + "/" + std::string(name);
    }

    // What the server answers a request for a file; the default serves it
    // with ranges.
    std::function<support::Reply(const support::Request&, const ServedFile&)> answer =
        [](const support::Request& r, const ServedFile& f) { return support::serve_file(r, f.body); };

    std::size_t requests_for(std::string_view name) {
        const auto all = server_.requests();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const support::Request& r) { return r.path == path_of(name); }));
    }

    void write_catalogue(const fs::path& path, const testkit::TempDir& scratch) const {
        json catalogue = json::object();
        for (const ServedFile& f : files_) {
            json& entry = catalogue[f.bundle];
            if (entry.is_null()) {
                entry = {{"files", json::array()},
                         {"base", server_.base() + "/" + f.bundle + "/" + std::string(revision)}};
            }
            entry["files"].push_back(
                {{"name", f.name}, {"size", f.body.size()}, {"sha256", sha256_of(scratch, f.body)}});
        }
        testkit::write_file(path, catalogue.dump());
    }

private:
    std::vector<ServedFile> files_;
    support::HttpServer server_{[this](const support::Request& r) {
        for (const ServedFile& f : files_) {
            if (r.path == path_of(f.name)) return answer(r, f);
        }
        return support::Reply{404, {}, "no"};
    }};
};

// curl retries a failed transfer 5 times, waiting 1, 2, 4, 8 and 16 s; the
// user's own configuration bounds the retries to a second here, so that a
// failure that lasts is told in a second or two rather than in half a
// minute. The arguments themselves are the engine's.
void write_curlrc(const fs::path& home) { testkit::write_file(home / ".curlrc", "retry-max-time = 1\n"); }

// A support folder under the temporary folder (so the store is its own,
// beside Models/) whose catalogue is the served one.
class Fetch : public ::testing::Test {
protected:
    testkit::TempDir root;
    Served served;
    fs::path support = root / "support";
    fs::path models = support / "Models";

    void SetUp() override {
        fs::create_directories(root / "home");
        fs::create_directories(root / "run");
        served.write_catalogue(root / "catalogue.json", root);
        write_curlrc(root / "home");
    }
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"VOBI_HOME", support.string()},    {"VOBI_TEST_CATALOGUE", (root / "catalogue.json").string()},
                {"HOME", (root / "home").string()}, {"XDG_RUNTIME_DIR", (root / "run").string()},
                {"XDG_DATA_HOME", std::nullopt},    {"TARNWICK_HOME", std::nullopt},
                {"PATH", "/usr/bin:/bin"},          {"KIT_SILENT", "1"},
                {"http_proxy", std::nullopt},       {"HTTP_PROXY", std::nullopt},
                {"all_proxy", std::nullopt},        {"ALL_PROXY", std::nullopt}};
    }
    testkit::RunResult fetch(std::vector<std::string> wrapper = {}) const {
        std::vector<std::string> argv = std::move(wrapper);
        argv.push_back(VOBI_APP_PATH);
        argv.push_back("--models");
        return testkit::run(argv, testkit::RunOptions{.stdin_text = {}, .env = env(), .cwd = {}});
    }
    fs::path final_of(std::string_view name) const { return models / served.file(name).bundle / std::string(name); }
    fs::path part_of(std::string_view name) const {
        fs::path p = final_of(name);
        p += ".part";
        return p;
    }
    bool holds(std::string_view name) const {
        return fs::exists(final_of(name)) && testkit::read_file(final_of(name)) == served.file(name).body;
    }
};

TEST_F(Fetch, TheCoreBundlesArriveCheckedAndAreNotFetchedAgain) {
    // An earlier fetch's failure is over once one succeeds.
    fs::create_directories(support);
    testkit::write_file(support / "voice-models-failed", "config.json: curl-22\n");
    const auto run = fetch();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(fs::exists(support / "voice-models-failed"));
    for (const char* name : {"config.json", "encoder-model.int8.onnx", "Segmentation.onnx", "fast.gguf"}) {
        EXPECT_TRUE(holds(name)) << name;
        EXPECT_FALSE(fs::exists(part_of(name))) << name;
        EXPECT_FALSE(fs::exists(part_of(name).string() + ".lock")) << name;
        EXPECT_EQ(served.requests_for(name), 1u) << name;
    }
    EXPECT_EQ(served.requests_for("balanced.gguf"), 0u) << "not a core bundle";
    // Adopted into the store beside Models/: the store's copy is the one
    // the engine looks at from now on.
    ASSERT_TRUE(vobi::install_test_catalogue(root / "catalogue.json").has_value());
    for (const auto* model : vobi::core_bundles()) {
        EXPECT_TRUE(kit::fetch::store_resolve_installed(support / "Tarnwick", *model).has_value()) << model->id;
    }
    testkit::write_file(root / "built-in.json", "{}");
    ASSERT_TRUE(vobi::install_test_catalogue(root / "built-in.json").has_value());

    const auto again = fetch();
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(served.server().requests().size(), 4u) << "files in place are judged by their size";
}

TEST_F(Fetch, ADroppedConnectionIsResumedByTheNextRun) {
    // The encoder's answers stop a third of the way in while `dropping`
    // holds, and curl's retries give up; the voices file was left half
    // done by a run before.
    bool dropping = true;
    served.answer = [&](const support::Request& r, const ServedFile& f) {
        support::Reply reply = support::serve_file(r, f.body);
        if (f.name == "encoder-model.int8.onnx" && dropping) reply.drop_after = 200'000;
        return reply;
    };
    const ServedFile& voices = served.file("Segmentation.onnx");
    fs::create_directories(final_of(voices.name).parent_path());
    testkit::write_file(part_of(voices.name), voices.body.substr(0, 7'000));

    const auto cut = fetch();
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_TRUE(cut.err.ends_with("vobi: encoder-model.int8.onnx: curl-18\n")) << cut.err;
    const std::uintmax_t kept = size_or_zero(part_of("encoder-model.int8.onnx"));
    EXPECT_GT(kept, 0u) << "a cut transfer keeps its part";
    EXPECT_TRUE(holds("config.json"));

    dropping = false;
    const std::size_t before = served.server().requests().size();
    const auto run = fetch();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(holds("encoder-model.int8.onnx"));
    EXPECT_TRUE(holds("Segmentation.onnx"));
    std::vector<std::optional<std::string>> encoder_ranges, voices_ranges;
    const auto requests = served.server().requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
        if (requests[i].path == served.path_of("encoder-model.int8.onnx"))
            encoder_ranges.push_back(requests[i].header("range"));
        if (requests[i].path == served.path_of("Segmentation.onnx"))
            voices_ranges.push_back(requests[i].header("range"));
    }
    EXPECT_EQ(encoder_ranges, (std::vector<std::optional<std::string>>{"bytes=" + std::to_string(kept) + "-"}));
    EXPECT_EQ(voices_ranges, (std::vector<std::optional<std::string>>{"bytes=7000-"}));
}

TEST_F(Fetch, AFailingFileEndsTheRunAndSaysWhy) {
    struct Case {
        const char* why;
        std::function<support::Reply(const support::Request&, const ServedFile&)> answer;
        std::map<std::string, std::optional<std::string>> env;
        std::string err;
        bool part_left;
    };
    const auto wrong_body = [](const support::Request& r, const ServedFile& f) {
        std::string other = f.body;
        if (f.name == "encoder-model.int8.onnx") other[12345] ^= 1;  // the right size, another file
        return support::serve_file(r, other);
    };
    const auto missing = [](const support::Request& r, const ServedFile& f) {
        if (f.name == "encoder-model.int8.onnx") return support::Reply{404, {}, "gone"};
        return support::serve_file(r, f.body);
    };
    const Case cases[] = {
        {"a wrong digest", wrong_body, {}, "vobi: encoder-model.int8.onnx: not the pinned file\n", false},
        {"a server error", missing, {}, "vobi: encoder-model.int8.onnx: curl-22\n", false},
        {"no curl", served.answer, {{"PATH", (root / "home").string()}}, "vobi: config.json: curl-os#2\n", false},
    };
    for (const Case& c : cases) {
        fs::remove_all(models);
        fs::remove(support / "voice-models-failed");
        served.answer = c.answer;
        std::vector<std::string> argv = {VOBI_APP_PATH, "--models"};
        auto e = env();
        for (const auto& [k, v] : c.env) e[k] = v;
        const auto run = testkit::run(argv, testkit::RunOptions{.stdin_text = {}, .env = e, .cwd = {}});
        EXPECT_EQ(run.exit_code, 1) << c.why;
        EXPECT_TRUE(run.err.ends_with(c.err)) << c.why << ": " << run.err;
        EXPECT_FALSE(fs::exists(final_of("encoder-model.int8.onnx"))) << c.why;
        EXPECT_EQ(fs::exists(part_of("encoder-model.int8.onnx")), c.part_left) << c.why;
        // Later bundles are not tried.
        EXPECT_FALSE(fs::exists(final_of("Segmentation.onnx"))) << c.why;
        // A fetch that ended leaves no lock, and says why it stopped for the
        // window to read.
        EXPECT_FALSE(fs::exists(part_of("encoder-model.int8.onnx").string() + ".lock")) << c.why;
        EXPECT_FALSE(fs::exists(part_of("config.json").string() + ".lock")) << c.why;
        EXPECT_EQ(testkit::read_file(support / "voice-models-failed"),
                  c.err.substr(std::string_view("vobi: ").size()))
            << c.why;
    }
}

// Without a network the model host cannot be reached: said in words, with
// curl's status, and nothing is left behind but the reason. The host is a
// loopback port that refuses.
TEST_F(Fetch, AnUnreachableHostIsSaidInWords) {
    const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        ::close(fd);  // bound, never listened on: connections are refused
        return static_cast<int>(ntohs(addr.sin_port));
    }();
    json catalogue = json::parse(testkit::read_file(root / "catalogue.json"));
    for (auto& [id, entry] : catalogue.items()) {
        std::string base = entry["base"];
        entry["base"] = fmt::format("http://127.0.0.1:{}", port) + base.substr(served.server().base().size());
    }
    testkit::write_file(root / "catalogue.json", catalogue.dump());

    const auto run = fetch();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.ends_with("vobi: config.json: the model host could not be reached (curl-7)\n")) << run.err;
    EXPECT_EQ(testkit::read_file(support / "voice-models-failed"),
              "config.json: the model host could not be reached (curl-7)\n");
    const fs::path folder = final_of("config.json").parent_path();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "no part, no lock";
    EXPECT_EQ(run.err.find("Downloading"), std::string::npos) << "a pipe gets the failure alone";

    // At a terminal the wait for curl's retries is said before it starts.
    const auto on_terminal = fetch({VOBI_PYTHON, "-c",
                                    "import os, pty, sys\n"
                                    "sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))"});
    EXPECT_EQ(on_terminal.exit_code, 1);
    const std::string said = fmt::format(
        "Downloading config.json (181 bytes) of parakeet-ultra-onnx from 127.0.0.1:{}; "
        "a host that cannot be reached is tried for about 30 seconds\r\n",
        port);
    EXPECT_NE(on_terminal.out.find(said), std::string::npos) << on_terminal.out;
    EXPECT_LT(on_terminal.out.find(said),
              on_terminal.out.find("vobi: config.json: the model host could not be reached"))
        << on_terminal.out;
}

// The wait for a host that stopped sending, shortened from a minute. Long
// enough that a loopback transfer on a loaded machine is not taken for a
// stall before its first bytes.
constexpr std::chrono::milliseconds short_stall{4000};

// Holds a stalled answer until the client gives up on it (closes its end);
// only a client that waited two minutes would get the rest.
class Stall {
public:
    void operator()(int connection) {
        const bool closed = support::client_closes(connection, std::chrono::seconds(120));
        const std::lock_guard lock(mutex_);
        if (closed) ++given_up_;
        ended_ = true;
        changed_.notify_all();
    }
    // How many clients gave up, once the stalled answer has ended.
    int given_up() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(150), [&] { return ended_; });
        return given_up_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    int given_up_ = 0;
};

// A host that takes the connection and then sends nothing more, at each
// point of the exchange: the fetch gives it up as unreachable instead of
// waiting for ever, kills its curl and keeps what arrived for a resume.
TEST_F(Fetch, AHostThatStopsSendingIsGivenUp) {
    struct Case {
        const char* why;
        const char* file;
        std::size_t sent;  // body bytes sent before the stall; npos: no answer at all
    };
    const Case cases[] = {
        {"no answer", "config.json", std::string::npos},
        {"headers and no body", "config.json", 0},
        {"a body that stops", "encoder-model.int8.onnx", 250'000},
    };
    for (const Case& c : cases) {
        fs::remove_all(models);
        fs::remove(support / "voice-models-failed");
        Stall stall;
        served.answer = [&](const support::Request& r, const ServedFile& f) {
            if (f.name != c.file) return support::serve_file(r, f.body);
            if (c.sent == std::string::npos) {
                stall(r.connection);
                return support::Reply{};  // to a closed connection
            }
            support::Reply reply = support::serve_file(r, f.body);
            reply.drop_after = c.sent;
            reply.midway = [&stall, connection = r.connection] { stall(connection); };
            return reply;
        };
        auto e = env();
        e["VOBI_TEST_DOWNLOAD_STALL_MS"] = std::to_string(short_stall.count());
        const auto run =
            testkit::run({VOBI_APP_PATH, "--models"}, testkit::RunOptions{.stdin_text = {}, .env = e, .cwd = {}});
        const std::string said = fmt::format("{}: the model host could not be reached (curl-28)\n", c.file);
        EXPECT_EQ(run.exit_code, 1) << c.why;
        EXPECT_TRUE(run.err.ends_with("vobi: " + said)) << c.why << ": " << run.err;
        EXPECT_EQ(testkit::read_file(support / "voice-models-failed"), said) << c.why;
        EXPECT_EQ(stall.given_up(), 1) << c.why << ": curl was not ended";
        EXPECT_FALSE(fs::exists(final_of(c.file))) << c.why;
        // What curl had written when it was killed, short of what it had
        // buffered: never more than arrived, and for the long body most of it.
        const std::uintmax_t kept = size_or_zero(part_of(c.file));
        EXPECT_LE(kept, c.sent == std::string::npos ? 0 : c.sent) << c.why;
        if (c.sent > 100'000 && c.sent != std::string::npos) {
            EXPECT_GT(kept, c.sent / 2) << c.why;
        }
        EXPECT_FALSE(fs::exists(part_of(c.file).string() + ".lock")) << c.why;
    }
    // Once the host answers again, the next run resumes the part.
    const std::uintmax_t kept = size_or_zero(part_of("encoder-model.int8.onnx"));
    served.answer = [](const support::Request& r, const ServedFile& f) { return support::serve_file(r, f.body); };
    const auto run = fetch();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(holds("encoder-model.int8.onnx"));
    EXPECT_EQ(served.server().requests().back().path, served.path_of("fast.gguf"));
    const auto requests = served.server().requests();
    const auto resumed = std::find_if(requests.rbegin(), requests.rend(), [&](const support::Request& r) {
        return r.path == served.path_of("encoder-model.int8.onnx");
    });
    ASSERT_NE(resumed, requests.rend());
    EXPECT_EQ(resumed->header("range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(Fetch, AFullDiskRemovesThePartAndSaysSo) {
    // A small file system for the speech bundle's folder; without the
    // right to mount one, a file-size limit on the fetch makes writes fail
    // the same way.
    const fs::path folder = final_of("encoder-model.int8.onnx").parent_path();
    fs::create_directories(folder);
    const bool mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    RecordProperty("full_disk", mounted ? "tmpfs" : "RLIMIT_FSIZE");
    std::vector<std::string> wrapper;
    if (!mounted) {
        wrapper = {VOBI_PYTHON, "-c",
                   "import os, resource, signal, sys\n"
                   "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                   "resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))\n"
                   "os.execv(sys.argv[1], sys.argv[1:])\n"};
    }
    const auto run = fetch(wrapper);
    const bool part_left = fs::exists(part_of("encoder-model.int8.onnx"));
    const bool config_there = holds("config.json");
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("vobi: encoder-model.int8.onnx: the disk is full\n")) << run.err;
    EXPECT_FALSE(part_left);
    EXPECT_TRUE(config_there) << "the file that fit stays";
}

// The engine's fetch child and the window's may run at once: the second
// waits for the first's lock on a file and takes the file it left.
TEST_F(Fetch, TwoFetchChildrenNeverShareAPart) {
    std::optional<kit::process::Child> second;
    bool second_waited = false;
    const fs::path lock = part_of("encoder-model.int8.onnx").string() + ".lock";
    served.answer = [&](const support::Request& r, const ServedFile& f) {
        support::Reply reply = support::serve_file(r, f.body);
        if (f.name != "encoder-model.int8.onnx" || second) return reply;
        reply.drop_after = 100'000;
        reply.midway = [&] {
            // Halfway through the first child's transfer: the second starts
            // and comes to the same file.
            kit::process::Command command{.program = VOBI_APP_PATH, .args = {"--models"}};
            command.env = env();
            command.stderr_mode = kit::process::Stdio::inherit;
            second.emplace(std::move(kit::process::spawn(command).value()));
            second_waited = eventually([&] {
                std::error_code ec;
                for (const auto& fd :
                     fs::directory_iterator(fs::path("/proc") / std::to_string(second->pid()) / "fd", ec)) {
                    if (fs::read_symlink(fd.path(), ec) == lock) return true;
                }
                return false;
            });
        };
        return reply;
    };
    const auto first = fetch();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    ASSERT_TRUE(second.has_value());
    const auto status = second->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_TRUE(second_waited) << "the second child never came to the file's lock";
    EXPECT_TRUE(holds("encoder-model.int8.onnx"));
    for (const ServedFile& f : served.files()) {
        if (f.bundle.starts_with("qwen")) continue;
        EXPECT_EQ(served.requests_for(f.name), 1u) << f.name;
    }
}

TEST(DownloadProgress, EveryWholePercentAndEveryFiveSecondsOfStandstill) {
    auto clock = std::make_shared<ManualClock>();
    auto [events, receiver] = make_run_channel();
    const NotesDownloadJob job{
        .events = events, .dirs = {}, .clock = clock, .total = 1000, .tier = vobi::NotesTier::balanced};
    DownloadProgressMemory memory{.last_percent = std::nullopt, .last_time = 0};
    struct Step {
        double at;
        std::uint64_t bytes;
        bool sent;
    };
    const Step steps[] = {{0.0, 0, true},   {0.25, 5, false}, {4.9, 9, false},  {5.0, 9, true},
                          {5.25, 10, true}, {5.5, 19, false}, {10.5, 19, true}, {10.75, 1000, true}};
    for (const Step& s : steps) {
        clock->set(s.at, 1'800'000'000.0 + s.at);
        report_download_progress(job, memory, s.bytes);
        const auto event = receiver.try_recv();
        ASSERT_EQ(event.has_value(), s.sent) << "at " << s.at;
        if (event) {
            const auto& progress = std::get<DownloadProgress>(*event);
            EXPECT_EQ(progress.share, static_cast<double>(s.bytes) / 1000.0);
            EXPECT_EQ(progress.model, vobi::NotesTier::balanced);
        }
    }
}

// The notes download on a real run state: progress, the file in place, and
// a second tier that waits for the first.
class NotesDownload : public EngineState {
protected:
    Served served;

    void SetUp() override {
        EngineState::SetUp();
        env.set("PATH", "/usr/bin:/bin");
        fs::create_directories(root / "home");
        write_curlrc(root / "home");
        env.set("HOME", (root / "home").string());
        for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(proxy, std::nullopt);
        served.write_catalogue(root / "catalogue.json", root);
        ASSERT_TRUE(vobi::install_test_catalogue(root / "catalogue.json").has_value());
    }
    void TearDown() override {
        testkit::write_file(root / "built-in.json", "{}");
        (void)vobi::install_test_catalogue(root / "built-in.json");
    }
    void want(vobi::NotesTier tier) {
        vobi::Prefs prefs = vobi::default_prefs();
        prefs.notes_model = tier;
        testkit::write_file(state.paths.support / "settings.json", vobi::write_prefs(prefs));
    }
    // Events up to the download's end, handled as the run loop does.
    std::vector<RunEvent> until_finished() {
        std::vector<RunEvent> seen;
        for (;;) {
            auto event = channel.second.recv_for(std::chrono::seconds(30));
            if (!event) {
                ADD_FAILURE() << "no DownloadFinished";
                return seen;
            }
            seen.push_back(*event);
            handle_run_event(state, tray, std::move(*event));
            if (std::holds_alternative<DownloadFinished>(seen.back())) return seen;
        }
    }
};

TEST_F(NotesDownload, ArrivesWithProgressAndASecondTierWaitsForTheFirst) {
    // The balanced file's transfer pauses halfway until the test lets it go on.
    std::mutex gate_lock;
    std::condition_variable gate_changed;
    bool gate_open = false, halfway = false;
    served.answer = [&](const support::Request& r, const ServedFile& f) {
        support::Reply reply = support::serve_file(r, f.body);
        if (f.name != "balanced.gguf") return reply;
        reply.drop_after = 200'000;
        reply.midway = [&] {
            std::unique_lock lock(gate_lock);
            halfway = true;
            gate_changed.notify_all();
            gate_changed.wait(lock, [&] { return gate_open; });
        };
        return reply;
    };
    want(vobi::NotesTier::balanced);
    start_notes_model_download(state);
    EXPECT_EQ(state.downloading_model, vobi::NotesTier::balanced);
    {
        std::unique_lock lock(gate_lock);
        ASSERT_TRUE(gate_changed.wait_for(lock, std::chrono::seconds(30), [&] { return halfway; }));
    }
    // Asked again for the same tier, and then for another: nothing starts
    // beside the running download.
    start_notes_model_download(state);
    want(vobi::NotesTier::precise);
    start_notes_model_download(state);
    EXPECT_EQ(state.downloading_model, vobi::NotesTier::balanced);
    EXPECT_EQ(state.wanted_notes_model, vobi::NotesTier::precise);
    {
        const std::lock_guard lock(gate_lock);
        gate_open = true;
    }
    gate_changed.notify_all();

    const auto first = until_finished();
    ASSERT_FALSE(first.empty());
    const auto& finished = std::get<DownloadFinished>(first.back());
    EXPECT_EQ(finished.model, vobi::NotesTier::balanced);
    EXPECT_EQ(finished.outcome.kind, NotesDownloadOutcome::Kind::done) << finished.outcome.text;
    ASSERT_GE(first.size(), 2u);
    const auto& last_progress = std::get<DownloadProgress>(first[first.size() - 2]);
    EXPECT_EQ(last_progress.share, 1.0);
    EXPECT_TRUE(vobi::notes_model_ready(state.paths.dirs, vobi::NotesTier::balanced));
    EXPECT_EQ(served.requests_for("balanced.gguf"), 1u);

    // The end of the first started the one wanted meanwhile.
    EXPECT_EQ(state.downloading_model, vobi::NotesTier::precise);
    const auto second = until_finished();
    EXPECT_EQ(std::get<DownloadFinished>(second.back()).model, vobi::NotesTier::precise);
    EXPECT_TRUE(vobi::notes_model_ready(state.paths.dirs, vobi::NotesTier::precise));
    EXPECT_FALSE(state.downloading_model.has_value());
    EXPECT_FALSE(fs::exists(state.paths.support / "notes-download.json"));
}

// A notes download whose host stops sending ends as a failure the pages
// offer to try again, instead of standing at the same percent for ever.
TEST_F(NotesDownload, AHostThatStopsSendingEndsTheDownload) {
    Stall stall;
    served.answer = [&](const support::Request& r, const ServedFile& f) {
        support::Reply reply = support::serve_file(r, f.body);
        if (f.name != "balanced.gguf") return reply;
        reply.drop_after = 100'000;
        reply.midway = [&stall, connection = r.connection] { stall(connection); };
        return reply;
    };
    state.download_stall_limit = short_stall;
    want(vobi::NotesTier::balanced);
    start_notes_model_download(state);
    const auto seen = until_finished();
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(std::holds_alternative<DownloadFinished>(seen.back()));
    const auto& finished = std::get<DownloadFinished>(seen.back());
    EXPECT_EQ(finished.outcome.kind, NotesDownloadOutcome::Kind::failed);
    EXPECT_EQ(finished.outcome.text, "curl-28");
    EXPECT_EQ(stall.given_up(), 1) << "curl was not ended";
    EXPECT_FALSE(state.downloading_model.has_value());
    EXPECT_EQ(json::parse(testkit::read_file(state.paths.support / "notes-download.json"))["state"], "failed");
    const std::uint64_t kept = vobi::notes_model_partial_bytes(state.paths.dirs, vobi::NotesTier::balanced);
    EXPECT_GT(kept, 50'000u) << "what arrived stays for a resume";
    EXPECT_LE(kept, 100'000u);
}

TEST_F(NotesDownload, AFileThatIsNotThePinnedOneIsRemoved) {
    served.answer = [](const support::Request& r, const ServedFile& f) {
        std::string other = f.body;
        other[7] ^= 1;
        return support::serve_file(r, other);
    };
    want(vobi::NotesTier::precise);
    start_notes_model_download(state);
    const auto seen = until_finished();
    EXPECT_EQ(std::get<DownloadFinished>(seen.back()).outcome.kind, NotesDownloadOutcome::Kind::not_pinned);
    EXPECT_FALSE(vobi::notes_model_ready(state.paths.dirs, vobi::NotesTier::precise));
    EXPECT_EQ(vobi::notes_model_partial_bytes(state.paths.dirs, vobi::NotesTier::precise), 0u);
    EXPECT_EQ(json::parse(testkit::read_file(state.paths.support / "notes-download.json"))["state"], "failed");
}

TEST_F(NotesDownload, TheFastTierOrAReadyOneDownloadsNothing) {
    testkit::write_file(state.paths.support / "notes-download.json", "{}");
    want(vobi::NotesTier::fast);
    start_notes_model_download(state);
    EXPECT_FALSE(state.downloading_model.has_value());
    EXPECT_FALSE(fs::exists(state.paths.support / "notes-download.json"));
    EXPECT_TRUE(served.server().requests().empty());
}

TEST_F(EngineState, TheFetchChildsEndIsToldAsTheRunLoopReadsIt) {
    struct Case {
        const char* why;
        std::string script;  // none: no program at all
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"success", "exit 0", std::nullopt},
        {"a failure", "exit 1", "exit exit status: 1"},
        {"killed", "kill -9 $$", "exit signal: 9 (SIGKILL)"},
        {"not there", "", "os#2"},
    };
    for (const Case& c : cases) {
        const fs::path program = root / "fetch-child";
        fs::remove(program);
        if (!c.script.empty()) {
            testkit::write_file(program, "#!/bin/sh\n[ \"$1\" = --models ] || exit 7\n" + c.script + "\n");
            fs::permissions(program, fs::perms::owner_all);
        }
        auto [events, receiver] = make_run_channel();
        fetch_models_watcher(std::move(events), program);
        const auto event = receiver.try_recv();
        ASSERT_TRUE(event.has_value()) << c.why;
        EXPECT_EQ(std::get<ModelsFetched>(*event).error, c.error) << c.why;
    }
}

}  // namespace
