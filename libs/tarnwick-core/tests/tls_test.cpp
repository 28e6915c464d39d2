// Downloads over real TLS: a loopback HTTPS server with a certificate made
// for this test and trusted only through the downloader's CA setting.
#include "support.hpp"

#include <tarnwick-core/blobs.hpp>
#include <tarnwick-core/download.hpp>
#include <tarnwick-core/locks.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include <sstream>

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// An HTTPS server in a child process that gets the files folder, the certificate and the log path
// as arguments. Tests put content into dir / "files" and read the log back through requests().
// child is declared after dir, so the process has ended before its folder is removed.
struct TlsServer {
    support::Env proxies = support::without_proxies();
    testkit::TempDir dir;
    std::unique_ptr<support::Child> child;
    std::string base;

    TlsServer() {
        fs::create_directories(dir / "files");
        // The address is given as an IP subjectAltName because clients match an IP host against
        // that entry. Without it, verification could fail even with the certificate trusted.
        auto made =
            testkit::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days",
                          "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        child = std::make_unique<support::Child>(std::vector<std::string>{
            "/usr/bin/python3", (testkit::source_dir() / "libs/tarnwick-core/tests/tls_server.py").string(),
            (dir / "cert.pem").string(), (dir / "key.pem").string(), (dir / "files").string(),
            (dir / "log.jsonl").string()});
        // The port is the child's first line of output, so the constructor blocks here until the
        // script has printed it.
        base = "https://127.0.0.1:" + child->line();
    }

    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        // A missing log counts as no requests, so a test can check for silence without a special
        // case.
        if (!fs::exists(dir / "log.jsonl")) return out;
        std::istringstream lines(testkit::read_file(dir / "log.jsonl"));
        for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

ModelSpec spec_for(const std::string& base, const std::string& name, const std::string& body) {
    ModelSpec s;
    s.slug = "m";
    s.revision = "r1";
    s.url = base;
    s.files.push_back({name, sha256_hex(body), std::nullopt, body.size()});
    return s;
}

}  // namespace

TEST(Tls, HubDownloadResumesWithTheTokenOverTls) {
    TlsServer server;
    const std::string body(300'000, 'w');
    testkit::write_file(server.dir / "files" / "w.bin", body);
    testkit::TempDir store;
    const auto spec = spec_for(server.base + "/", "w.bin", body);
    // Must be the very path the downloader uses for its partial file, keyed by slug@revision and
    // then by file name. A different path would make the download start from zero, and the range
    // check below would fail.
    const auto staging = store / "staging" / model_key("m@r1") / (model_key("w.bin") + ".part");
    fs::create_directories(staging.parent_path());
    // 1000 of the 300000 bytes are already present, hence the expected range "bytes=1000-".
    testkit::write_file(staging, body.substr(0, 1000));

    support::Env env{{"HF_TOKEN", "tls-token"}};
    DownloadSettings settings;
    settings.hub.base = server.base;
    settings.ca_file = server.dir / "cert.pem";
    auto records = download_model_files(store.path(), spec, nullptr, {}, settings);
    ASSERT_TRUE(records) << records.error().message();
    // Comparing the whole blob shows that the received tail was joined to the staged prefix at the
    // right place.
    EXPECT_EQ(testkit::read_file(blob_path(store.path(), sha256_hex(body))), body);
    const auto reqs = server.requests();
    // Exactly one request means the download resumed at once, with no probe and no restart from
    // the beginning.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["headers"]["range"], "bytes=1000-");
    EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tls-token");
}

TEST(Tls, UntrustedCertificateIsATransportFailure) {
    TlsServer server;
    testkit::write_file(server.dir / "files" / "w.bin", "x");
    testkit::TempDir store;
    support::Env env{{"HF_TOKEN", "tls-token"}};
    DownloadSettings settings;
    settings.hub.base = server.base;  // no CA: the system's trust store does not know this certificate
    auto failed = download_model_files(store.path(), spec_for(server.base, "w.bin", "x"), nullptr, {}, settings);
    ASSERT_FALSE(failed);
    // The error must be the Request kind with this general text, so a failed handshake is reported
    // as a transport failure.
    EXPECT_EQ(failed.error().as<store_error::Request>().message,
              "request failed, check the connection and download grant");
    EXPECT_TRUE(server.requests().empty());  // nothing, the token least of all, was sent
}
