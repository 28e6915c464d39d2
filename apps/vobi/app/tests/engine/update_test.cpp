// Self-update: versions and the strict feed reader as tables, and the
// download and install against a real loopback HTTPS server (Python's,
// with a certificate this test makes) through curl and the built program.
#include "vobi-app/engine/update.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <kit-process/process.hpp>
#include <testkit/testkit.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine_env.hpp"
#include "vobi-app/engine/command_line.hpp"

namespace fs = std::filesystem;
using vobi::app::AvailableUpdate;

namespace {

// The seed of the test key (update_test_key.cpp holds its public half).
const std::array<unsigned char, 32> update_test_seed = [] {
    std::array<unsigned char, 32> seed{};
    // A fixed seed gives the same key pair on every run. Changing it means changing the public
    // half too, or every signature made here stops verifying.
    seed.fill(0x42);
    return seed;
}();

// Derives the key pair from the seed, makes a detached Ed25519 signature over the bytes and
// returns it as padded standard base64, the form the feed carries.
std::string sign(std::string_view bytes) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // sodium_init returns 1 when the library is already set up, so repeated calls pass this check
    // as well.
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_seed_keypair(pk, sk, update_test_seed.data());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    // The length macro counts the closing null: 64 signature bytes become 88 characters, so the
    // buffer holds 89 and can be returned as a C string.
    char text[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    return text;
}

// Returns 64 lowercase hex digits for the 32-byte digest; the buffer has one byte more for the
// closing null.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Builds a complete feed with a single asset for linux-x86_64. The arguments are pasted in without
// JSON escaping, so they must not contain quotes or backslashes.
std::string feed_text(std::string_view version, std::string_view url, std::string_view sha, std::string_view sig) {
    return R"({"version":")" + std::string(version) + R"(","pub_date":"2026-12-07T00:00:00Z","platforms":{)" +
           R"("linux-x86_64":{"url":")" + std::string(url) + R"(","signature":")" + std::string(sig) +
           R"(","sha256":")" + std::string(sha) + R"("}}})";
}

// A loopback HTTPS server serving the files of its folder, with its own
// certificate for 127.0.0.1 that curl is told to trust.
class HttpsServer {
public:
    // Makes the certificate, creates the served folder, starts the script and returns only when
    // the port is known, so url() is usable as soon as the object exists. Failures throw because
    // gtest's ASSERT macros cannot be used in a constructor.
    HttpsServer() {
        // The address is given as a subjectAltName too, since that is where a client looks when it
        // checks a certificate against an IP address.
        const auto made = testkit::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                        (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()});
        if (made.exit_code != 0) throw std::runtime_error("openssl: " + made.err);
        fs::create_directories(files());
        kit::process::Command cmd{.program = "/usr/bin/python3"};
        cmd.args = {(testkit::source_dir() / "apps/vobi/app/tests/engine/https_server.py").string(), files().string(),
                    (dir_ / "cert.pem").string(), (dir_ / "key.pem").string()};
        cmd.stdout_mode = kit::process::Stdio::pipe;
        auto child = kit::process::spawn(cmd);
        if (!child) throw std::runtime_error(child.error().message);
        child_ = std::make_unique<kit::process::Child>(std::move(*child));
        auto out = child_->take_stdout();
        std::string line;
        std::array<std::byte, 64> buffer{};
        // The line may arrive in pieces, so reads are joined until the newline. A read of zero
        // bytes means the script closed its output, most likely by ending, and waiting longer
        // would not help.
        while (line.find('\n') == std::string::npos) {  // the port, once it listens
            auto n = out->read(buffer);
            if (!n || *n == 0) throw std::runtime_error("the HTTPS server did not start");
            line.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        // stoi stops at the newline, so "43817\n" gives 43817.
        port_ = std::stoi(line);
        // The reading end is kept for the server's lifetime; were it closed, a later print by the
        // script would fail on a broken pipe.
        stdout_ = std::make_unique<kit::process::Pipe>(std::move(*out));
    }
    // Only this subfolder is handed to the script as the one to serve; the key and certificate lie
    // beside it, not in it.
    fs::path files() const { return dir_ / "files"; }
    fs::path cert() const { return dir_ / "cert.pem"; }
    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
    }
    // Writes straight into the folder of the running server, so putting the same name again
    // changes what the next request gets. The program test swaps latest.json this way between
    // runs.
    void put(std::string_view name, std::string_view bytes) const { testkit::write_file(files() / name, bytes); }

private:
    // Declared first and so destroyed last: the child is gone before the folder it serves from is
    // removed.
    testkit::TempDir dir_;
    std::unique_ptr<kit::process::Child> child_;  // killed when dropped
    std::unique_ptr<kit::process::Pipe> stdout_;
    int port_ = 0;
};

// Waits for the first line written into a FIFO, with a bound only a broken
// program reaches.
std::optional<std::string> read_fifo(const fs::path& fifo) {
    // Without O_NONBLOCK this open would wait for a writer with no bound; with it the waiting is
    // left to poll, which has a time limit.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string got;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // Each wait lasts at most 20 seconds. On a timeout poll returns 0 and the loop ends with
    // whatever has come so far.
    while (got.find('\n') == std::string::npos && poll(&ready, 1, 20000) > 0) {
        char buffer[64];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // Zero means the writer has closed its end; text read before that is still returned.
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    if (got.empty()) return std::nullopt;
    return got;
}

}  // namespace

TEST(UpdateVersions, PartsCompareAsNumbersMissingOnesCountZero) {
    using V = std::vector<std::uint64_t>;
    // One to four parts are accepted and a fifth is refused. 18446744073709551615 is the largest
    // 64-bit value, and one more is refused instead of wrapping round to 0. Signs, spaces,
    // suffixes and empty parts make the whole text unreadable.
    const std::vector<std::pair<std::string, std::optional<V>>> parsed = {
        {"0.2.5", V{0, 2, 5}},        {"1.0.0.7", V{1, 0, 0, 7}}, {"18446744073709551615", V{18446744073709551615u}},
        {"1.0.0-beta", std::nullopt}, {"v1.0", std::nullopt},     {"1..2", std::nullopt},
        {"1.2.", std::nullopt},       {" 1.2", std::nullopt},     {"1.2.3.4.5", std::nullopt},
        {"", std::nullopt},           {"+1.2", std::nullopt},     {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, want] : parsed) EXPECT_EQ(vobi::app::parse_version(text), want) << text;

    const std::vector<std::tuple<std::string, std::string, bool>> newer = {
        {"0.10.0", "0.9.9", true},      {"0.2.5.0", "0.2.5", false}, {"0.2.5.1", "0.2.5", true},
        {"0.2.5", "0.2.5", false},      {"0.2.4", "0.2.5", false},   {"1", "0.99.99", true},
        {"0.3.0-beta", "0.2.5", false}, {"0.3.0", "bad", false},
    };
    for (const auto& [offered, running, want] : newer) {
        EXPECT_EQ(vobi::app::is_newer_version(offered, running), want) << offered << " vs " << running;
    }
}

// A missing key is found only at the closing brace of its object, and the
// error gives that place, on whichever line it stands.
TEST(UpdateFeed, AMissingKeyIsReportedWhereItsObjectEnds) {
    const struct {
        std::string feed;
        std::string error;
    } cases[] = {
        {"{\"version\":\"9.9.9\",\"platforms\":{}\n}\n", "invalid feed: missing field `pub_date` at line 2 column 1"},
        {R"({"version":"9.9.9","pub_date":"d","platforms":{"linux-x86_64":{"url":"u","sha256":"ab"}}})",
         "invalid feed: missing field `signature` at line 1 column 87"},
    };
    for (const auto& c : cases) {
        const auto r = vobi::app::parse_update_feed(c.feed, "0.2.5", "linux-x86_64");
        ASSERT_FALSE(r.has_value()) << c.feed;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(UpdateFeed, StrictReading) {
    const std::string asset = R"({"url":"https://x/a","signature":"s","sha256":"ab"})";
    struct Case {
        std::string feed;
        // The table gives only the start of an error, so wording and column after that start are
        // left open.
        std::string outcome;  // "none", "offer" or the start of the error
    };
    // Unknown keys such as "notes" and "extra" are passed over, and a newer version without an
    // asset for this platform is no offer and no error. Strictness covers the other platforms too:
    // an incomplete windows-x86_64 asset spoils the feed even though the linux-x86_64 one is
    // whole.
    const Case cases[] = {
        {feed_text("9.9.9", "https://x/a", "ab", "s"), "offer"},
        {feed_text("0.2.5", "https://x/a", "ab", "s"), "none"},
        {feed_text("0.2.5.0", "https://x/a", "ab", "s"), "none"},
        {feed_text("0.3.0-beta", "https://x/a", "ab", "s"), "none"},
        {R"({"version":"9.9.9","pub_date":"d","platforms":{"windows-x86_64":)" + asset + "}}", "none"},
        {R"({"version":"9.9.9","notes":"n","pub_date":"d","extra":[1],"platforms":{"linux-x86_64":)" + asset + "}}",
         "offer"},
        // Missing keys, at any level and in any asset.
        {R"({"version":"9.9.9","platforms":{"linux-x86_64":)" + asset + "}}",
         "invalid feed: missing field `pub_date` at line 1 column "},
        {R"({"version":"9.9.9","pub_date":"d","platforms":{"windows-x86_64":{"url":"u"},"linux-x86_64":)" + asset +
             "}}",
         "invalid feed: missing field `signature` at line 1 column "},
        // A key given twice is an error wherever it stands.
        {R"({"version":"0.1.0","version":"9.9.9","pub_date":"d","platforms":{}})",
         "invalid feed: duplicate field `version`"},
        {R"({"version":"9.9.9","pub_date":"d","platforms":{"linux-x86_64":)" + asset + R"(,"linux-x86_64":)" + asset +
             "}}",
         "invalid feed: duplicate field `linux-x86_64`"},
        {R"({"version":"9.9.9","pub_date":"d","platforms":{"linux-x86_64":{"url":"https://x/a","url":"https://evil/b","signature":"s"}}})",
         "invalid feed: duplicate field `url`"},
        // Wrong types and broken documents.
        {R"({"version":9,"pub_date":"d","platforms":{}})", "invalid feed: invalid type: integer `9`"},
        {R"({"version":"9.9.9","pub_date":"d","platforms":[]})", "invalid feed: invalid type"},
        {R"({"version":"9.9.9","pub_date":"d","platforms":{"linux-x86_64":{"url":"u","signature":null}}})",
         "invalid feed: invalid type: null"},
        {R"({"version":"9.9.9")", "invalid feed: "},
        {R"({"version":"9.9.9","pub_date":"d","platforms":{}} trailing)", "invalid feed: "},
    };
    for (const Case& c : cases) {
        // The result has three outcomes: an error, a value holding nothing when there is no update
        // to offer, and a value holding the update. Hence the two separate has_value checks.
        const auto r = vobi::app::parse_update_feed(c.feed, "0.2.5", "linux-x86_64");
        if (c.outcome == "offer") {
            ASSERT_TRUE(r.has_value()) << c.feed << "\n" << r.error();
            ASSERT_TRUE(r->has_value()) << c.feed;
            EXPECT_EQ(**r,
                      (AvailableUpdate{.version = "9.9.9", .url = "https://x/a", .sha256 = "ab", .signature = "s"}));
        } else if (c.outcome == "none") {
            ASSERT_TRUE(r.has_value()) << c.feed << "\n" << r.error();
            EXPECT_FALSE(r->has_value()) << c.feed;
        } else {
            ASSERT_FALSE(r.has_value()) << c.feed;
            EXPECT_TRUE(r.error().starts_with(c.outcome)) << r.error();
            // Whatever the kind of error, its place in the feed must be given.
            EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
        }
    }
    // The self-test's built-in feed offers 9.9.9 to 0.1.0.
    const auto builtin = vobi::app::parse_update_feed(vobi::app::self_test_feed(), "0.1.0", "linux-x86_64");
    ASSERT_TRUE(builtin.has_value() && builtin->has_value());
    EXPECT_EQ((*builtin)->url, "https://updates.vobi.app/linux/v9.9.9/Vobi-9.9.9-x86_64.AppImage");
}

TEST(UpdateInstallKind, FromTheExecutablePath) {
    // The kind is judged from the text of the paths, so Windows and macOS cases can be checked on
    // Linux. An image path outranks the executable's own place: the first case lies under /usr/bin
    // and is still app_image.
    const std::vector<std::tuple<std::string, std::optional<std::string>, vobi::app::InstallKind>> cases = {
        {"/usr/bin/vobi-app", "/home/a/Vobi.AppImage", vobi::app::InstallKind::app_image},
        {"/opt/vobi/vobi-app", std::string(), vobi::app::InstallKind::other_install},
        {"/app/bin/vobi-app", std::nullopt, vobi::app::InstallKind::app_prefix},
        {"C:\\Users\\a\\AppData\\Local\\Programs\\Vobi\\vobi.exe", std::nullopt,
         vobi::app::InstallKind::windows_per_user},
        {"C:\\Program Files\\WindowsApps\\Vobi\\vobi.exe", std::nullopt, vobi::app::InstallKind::windows_apps},
        {"/Applications/Vobi.app/Contents/MacOS/vobi", std::nullopt, vobi::app::InstallKind::mac_bundle},
    };
    for (const auto& [exe, image, want] : cases) EXPECT_EQ(vobi::app::detect_install_kind(exe, image), want) << exe;
    const auto usr = vobi::app::detect_install_kind("/usr/lib/vobi/vobi-app", std::nullopt);
    // A path under /usr does not tell which package manager owns it, so the expected answer
    // depends on whether the machine running the test has pacman's folder.
    EXPECT_EQ(usr, fs::exists("/var/lib/pacman") ? vobi::app::InstallKind::pacman_package
                                                 : vobi::app::InstallKind::system_package);
}

// gtest builds the fixture anew for each test, so each one gets its own server, port and
// certificate.
class UpdateDownload : public ::testing::Test {
protected:
    HttpsServer server;
    engine_test::Env env;
    testkit::TempDir dir;
    std::string key = std::string(vobi::app::update_public_key_hex);
    // curl reads CURL_CA_BUNDLE from its environment; without it the self-made certificate would
    // be refused and every https download here would fail.
    void SetUp() override { env.set("CURL_CA_BUNDLE", server.cert().string()); }
};

TEST_F(UpdateDownload, OnlyAFileWithItsDigestAndAValidSignatureStays) {
    const std::string good = "#!/bin/sh\necho new\n";
    const std::string evil = "#!/bin/sh\necho evil\n";
    server.put("good.AppImage", good);
    server.put("evil.AppImage", evil);
    struct Case {
        std::string name;
        AvailableUpdate update;
        std::string key;
        std::optional<std::string> error;
    };
    // The update's fields are version, address, digest and signature, in that order. Digest and
    // signature must both hold: each is spoiled in some case while the other is right. 22 is
    // curl's exit code for an HTTP error status. The plain http case fails with a message of its
    // own and not with a curl exit code, so the address is refused before any download.
    const Case cases[] = {
        {"good", {"9.9.9", server.url("good.AppImage"), sha256_hex(good), sign(good)}, key, std::nullopt},
        {"digest in capitals with a line break",
         {"9.9.9", server.url("good.AppImage"),
          "  " +
              [&] {
                  // The digest is compared without regard to letter case or surrounding white
                  // space, so the padded capitals still match.
                  std::string s = sha256_hex(good);
                  for (char& c : s) c = char(toupper(c));
                  return s;
              }() +
              "\n",
          sign(good)},
         key,
         std::nullopt},
        {"redirected within https",
         {"9.9.9", server.url("to-https/good.AppImage"), sha256_hex(good), sign(good)},
         key,
         std::nullopt},
        // A tampered file whose digest the feed matches: only the signature catches it.
        {"tampered",
         {"9.9.9", server.url("evil.AppImage"), sha256_hex(evil), sign(good)},
         key,
         "downloaded update failed signature check"},
        {"unsigned",
         {"9.9.9", server.url("good.AppImage"), sha256_hex(good), ""},
         key,
         "downloaded update failed signature check"},
        {"signature not base64",
         {"9.9.9", server.url("good.AppImage"), sha256_hex(good), "!!!"},
         key,
         "downloaded update failed signature check"},
        {"no key built in",
         {"9.9.9", server.url("good.AppImage"), sha256_hex(good), sign(good)},
         "",
         "downloaded update failed signature check"},
        {"no digest",
         {"9.9.9", server.url("good.AppImage"), "", sign(good)},
         key,
         "downloaded update failed sha256 check"},
        {"wrong digest",
         {"9.9.9", server.url("good.AppImage"), sha256_hex(evil), sign(good)},
         key,
         "downloaded update failed sha256 check"},
        {"missing file",
         {"9.9.9", server.url("nothing.AppImage"), sha256_hex(good), sign(good)},
         key,
         "download failed (exit Some(22))"},
        // curl refuses to follow to plain http (exit 1: protocol not allowed).
        {"redirected to http",
         {"9.9.9", server.url("to-http/good.AppImage"), sha256_hex(good), sign(good)},
         key,
         "download failed (exit Some(1))"},
        {"plain http",
         {"9.9.9", "http://127.0.0.1:1/good.AppImage", sha256_hex(good), sign(good)},
         key,
         "update download must be an https address"},
    };
    for (const Case& c : cases) {
        const fs::path dest = dir / "Vobi.AppImage.update";
        // The return value is the error text, and nothing on success.
        const auto error = vobi::app::download_update(c.update, c.key, dest);
        EXPECT_EQ(error, c.error) << c.name;
        if (!c.error) {
            EXPECT_EQ(testkit::read_file(dest), good) << c.name;
            // All cases share one destination, so a file that was kept must go before the next
            // case checks that its own refusal left none.
            fs::remove(dest);
        } else {
            // This holds as well for files that were fetched whole and then refused for their
            // digest or signature.
            EXPECT_FALSE(fs::exists(dest)) << c.name;
        }
    }
}

TEST_F(UpdateDownload, CheckAndApplyThroughTheProgram) {
    const std::string old_program = "#!/bin/sh\necho old\n";
    const fs::path fifo = dir / "started";
    // The FIFO must exist before the new image runs; otherwise the shell's redirection would
    // create an ordinary file of that name.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A script stands for the new image, and its write to the FIFO is the sign that it was really
    // started.
    const std::string new_program = "#!/bin/sh\necho started >'" + fifo.string() + "'\n";
    server.put("Vobi-9.9.9-x86_64.AppImage", new_program);
    server.put("evil.AppImage", "#!/bin/sh\necho evil\n");
    const fs::path image = dir / "Vobi-0.2.5-x86_64.AppImage";
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);

    const auto run = [&](std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra) {
        // This build carries the public half of the test key, which the signatures made by sign()
        // need in order to verify.
        args.insert(args.begin(), VOBI_APP_TEST_KEY_PATH);
        testkit::RunOptions options;
        options.env = {{"VOBI_HOME", (dir / "support").string()},
                       {"TARNWICK_HOME", (dir / "store").string()},
                       {"XDG_RUNTIME_DIR", runtime.string()},
                       {"CURL_CA_BUNDLE", server.cert().string()},
                       {"VOBI_TEST_UPDATE_FEED", server.url("latest.json")},
                       {"APPIMAGE", std::nullopt},
                       {"APPDIR", std::nullopt}};
        // The extras are laid over the defaults last, so as_image can replace the empty entries
        // for APPIMAGE and APPDIR.
        for (auto& [k, v] : extra) options.env[k] = v;
        return testkit::run(args, options);
    };
    // Both variables are needed to count as a running image: APPIMAGE names the file to replace
    // and APPDIR the folder the running program lies in. A later step gives APPIMAGE alone and is
    // refused.
    const std::map<std::string, std::optional<std::string>> as_image = {
        {"APPIMAGE", image.string()}, {"APPDIR", fs::path(VOBI_APP_TEST_KEY_PATH).parent_path().string()}};

    // Nothing newer: null, and nothing to apply.
    server.put("latest.json", feed_text("0.2.5", server.url("Vobi-9.9.9-x86_64.AppImage"), "", ""));
    auto r = run({"--check-update"}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"available\":null,\"current\":\"0.2.5\"}\n");
    testkit::write_file(image, old_program);
    // Having nothing to apply is a success, and the image keeps its old bytes.
    r = run({"--apply-update"}, as_image);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testkit::read_file(image), old_program);

    // A feed error is a failure of both commands.
    server.put("latest.json", "{\"version\":\"9.9.9\"}");
    for (const char* command : {"--check-update", "--apply-update"}) {
        r = run({command}, {});
        EXPECT_EQ(r.exit_code, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_TRUE(r.err.starts_with("vobi: invalid feed: missing field `pub_date` at line 1 column ")) << r.err;
    }

    // The index counts bytes from 0: the version's opening quote is byte 11, 9.9 fills bytes 12 to
    // 14, and the broken byte is 15.
    server.put("latest.json", "{\"version\":\"9.9\xff\"}");
    r = run({"--check-update"}, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "vobi: invalid utf-8: invalid utf-8 sequence from index 15\n");

    // A tampered file: refused, the image untouched, nothing left beside it.
    server.put("latest.json", feed_text("9.9.9", server.url("evil.AppImage"), sha256_hex("#!/bin/sh\necho evil\n"),
                                        sign(new_program)));
    r = run({"--check-update"}, {});
    // The check goes by the feed's version alone and still offers this update; the file is fetched
    // and verified only when it is applied.
    EXPECT_EQ(r.out, "{\"available\":\"9.9.9\",\"current\":\"0.2.5\"}\n");
    r = run({"--apply-update"}, as_image);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "vobi: downloaded update failed signature check\n");
    EXPECT_EQ(testkit::read_file(image), old_program);
    // The download goes to the image's name with ".update" added, so a refused file would show up
    // here.
    EXPECT_FALSE(fs::exists(dir / "Vobi-0.2.5-x86_64.AppImage.update"));

    // Not installed as an image: the changelog page, nothing downloaded
    // (the asset's address would fail if it were fetched).
    server.put("latest.json", feed_text("9.9.9", server.url("no-such-file"), "", ""));
    r = run({"--apply-update"}, {{"PATH", (dir / "no-tools").string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // An APPIMAGE that is not the running program's image is never replaced.
    server.put("latest.json", feed_text("9.9.9", server.url("Vobi-9.9.9-x86_64.AppImage"), sha256_hex(new_program),
                                        sign(new_program)));
    r = run({"--apply-update"}, {{"APPIMAGE", image.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "vobi: APPIMAGE is not the running program's own image\n");
    EXPECT_EQ(testkit::read_file(image), old_program);

    // A good update with an instance running: the instance is asked to quit
    // and gone before the new image starts.
    engine_test::Env runtime_env;
    // This process gets the same runtime directory as the program, so both sides mean the same
    // vobi.sock.
    runtime_env.set("XDG_RUNTIME_DIR", runtime.string());
    auto listener = vobi::app::bind_control_socket(runtime / "vobi.sock");
    ASSERT_TRUE(listener.has_value());
    engine_test::Server instance(std::move(*listener));
    r = run({"--apply-update"}, as_image);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(instance.next(), vobi::app::ControlRequest::quit);
    EXPECT_EQ(testkit::read_file(image), new_program);
    // The new image has to be executable to be started, so the mode is checked along with the
    // bytes.
    EXPECT_EQ(fs::status(image).permissions(), fs::perms(0755));
    // The program has already returned by now, but nothing is lost: the new image's shell waits in
    // opening the FIFO until this reader opens the other end.
    EXPECT_EQ(read_fifo(fifo), "started\n");
    EXPECT_FALSE(fs::exists(dir / "Vobi-0.2.5-x86_64.AppImage.update"));
}
