/*
 * Runs download_model_files against local HTTP servers whose handlers play out each failure: cut
 * connections, bad ranges, wrong content, redirects and stalls. Bytes collect in a ".part" file
 * under staging and become a blob only after size and digest have been checked, so the tests look
 * at three places: the requests a server saw, the staging file and the blob folder. Dl holds one
 * store with its settings, cancel flag and progress reports, and running it twice shows what a
 * later run makes of an earlier one's leftovers.
 */
#include "support.hpp"

#include <tarnwick-core/blobs.hpp>
#include <tarnwick-core/download.hpp>
#include <tarnwick-core/locks.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <future>
#include <utility>

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Repeatable pseudo-random bytes: the same size and seed give the same body, and so the same
// digest. Another seed gives other content of equal size, which the wrong-content tests rely on.
// The top byte of each state is used because the low bits of such a generator repeat quickly.
std::string body_of(std::size_t size, char seed) {
    std::string out(size, '\0');
    std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Long enough to be cut at 300,000 bytes with 400,000 still to fetch.
const std::string big = body_of(700'000, 'a');
// Exactly 1000 bytes, so the last byte is number 999 in the Content-Range values below.
const std::string small = body_of(1000, 'b');

// Digest and size come from the given body, whatever the server will really send; a test makes a
// mismatch by serving something else.
ModelSpec spec_for(const std::string& base, const std::vector<std::pair<std::string, const std::string*>>& files) {
    ModelSpec s;
    s.slug = "m";
    s.revision = "r1";
    s.url = base;
    for (const auto& [name, body] : files) s.files.push_back({name, sha256_hex(*body), std::nullopt, body->size()});
    return s;
}

// Member order matters: `proxies` is built first and destroyed last, so its setting covers the
// whole life of the store, and `root` is computed from `dir`.
struct Dl {
    support::Env proxies = support::without_proxies();
    testkit::TempDir dir;
    fs::path root = dir / "store";
    // Shared with the running download, so a server's handler can set it from another thread.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    DownloadSettings settings;
    std::vector<FetchProgress> reports;

    // May be called again on the same store. Reports pile up over the runs until a test clears
    // them.
    StoreResult<std::vector<ModelFileRecord>> run(const ModelSpec& spec) {
        return download_model_files(
            root, spec, cancel, [this](const FetchProgress& p) { reports.push_back(p); }, settings);
    }
    // The folder depends on the spec's source URI, which is "m@r1" for these specs, and not on the
    // download URL. A spec that points at another server therefore finds the same partial file.
    fs::path staging(const ModelSpec& spec, const std::string& rel) const {
        return root / "staging" / model_key(model_source_uri(spec)) / (model_key(rel) + ".part");
    }
    // Plants a partial file as if an earlier run had left it; call it before run().
    void stage(const ModelSpec& spec, const std::string& rel, std::string_view bytes) const {
        fs::create_directories(staging(spec, rel).parent_path());
        testkit::write_file(staging(spec, rel), bytes);
    }
};

}  // namespace

TEST(Download, WholeModelIntoBlobs) {
    support::HttpServer server(
        [](const support::Request& r) { return support::serve_file(r, r.path == "/big.bin" ? big : small); });
    Dl d;
    const auto spec = spec_for(server.base() + "/", {{"big.bin", &big}, {"dir/small.bin", &small}});
    auto records = d.run(spec);
    ASSERT_TRUE(records) << records.error().message();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].sha256, sha256_hex(big));
    EXPECT_EQ((*records)[0].bytes, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ((*records)[1].source_url, server.url("/dir/small.bin"));
    EXPECT_EQ(testkit::read_file(blob_path(d.root, sha256_hex(big))), big);
    // The model's staging folder is removed once every file is a blob.
    EXPECT_FALSE(fs::exists(d.root / "staging" / model_key("m@r1")));
    // Nothing was staged, so no range is asked for, and this server is not the hub, so no token is
    // sent.
    for (const auto& req : server.requests()) {
        EXPECT_EQ(req.header("user-agent"), "tarnwick/0.1");
        EXPECT_FALSE(req.header("range"));
        EXPECT_FALSE(req.header("authorization"));
    }
    ASSERT_FALSE(d.reports.empty());
    // Progress counts over the whole model: 700,000 + 1,000 = 701,000 bytes.
    EXPECT_EQ(d.reports.back().model_done, big.size() + small.size());
    EXPECT_EQ(d.reports.back().model_total, big.size() + small.size());

    // A second run finds both blobs and sends nothing.
    const auto before = server.requests().size();
    d.reports.clear();
    ASSERT_TRUE(d.run(spec));
    EXPECT_EQ(server.requests().size(), before);
    // A file already in the store gives a single report, so two files make two.
    ASSERT_EQ(d.reports.size(), 2u);
    EXPECT_TRUE(d.reports[0].already_present);
}

TEST(Download, DroppedConnectionResumesOnTheMirror) {
    support::HttpServer dropping([](const support::Request& r) {
        support::Reply reply = support::serve_file(r, big);
        // The reply announces the full length but the connection ends after 300,000 bytes.
        reply.drop_after = 300'000;
        return reply;
    });
    support::HttpServer mirror([](const support::Request& r) { return support::serve_file(r, big); });
    Dl d;
    auto spec = spec_for(dropping.base(), {{"big.bin", &big}});
    spec.mirrors = {mirror.base()};
    auto records = d.run(spec);
    ASSERT_TRUE(records) << records.error().message();
    // The record names the address that completed the file, not the one that sent its first part.
    EXPECT_EQ((*records)[0].source_url, mirror.url("/big.bin"));
    EXPECT_EQ(testkit::read_file(blob_path(d.root, sha256_hex(big))), big);
    const auto reqs = mirror.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Bytes 0 to 299,999 are already staged, so the mirror is asked for the rest only.
    EXPECT_EQ(reqs[0].header("range"), "bytes=300000-");
    EXPECT_TRUE(std::any_of(d.reports.begin(), d.reports.end(), [](auto& p) { return p.resumed; }));
}

TEST(Download, InterruptedDownloadKeepsItsPartialFile) {
    support::HttpServer dropping([](const support::Request& r) {
        support::Reply reply = support::serve_file(r, big);
        reply.drop_after = 300'000;
        return reply;
    });
    Dl d;
    // No mirror, so the dropped connection ends the run.
    const auto spec = spec_for(dropping.base(), {{"big.bin", &big}});
    auto failed = d.run(spec);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StoreErrorKind::Io);
    EXPECT_EQ(fs::file_size(d.staging(spec, "big.bin")), 300'000u);
    EXPECT_FALSE(fs::exists(blob_path(d.root, sha256_hex(big))));  // nothing partial is ever a blob

    // The next run continues from the partial file with a range request.
    support::HttpServer good([](const support::Request& r) { return support::serve_file(r, big); });
    // Another server, but the same source URI, and so the same staging file.
    auto records = d.run(spec_for(good.base(), {{"big.bin", &big}}));
    ASSERT_TRUE(records) << records.error().message();
    EXPECT_EQ(good.requests().at(0).header("range"), "bytes=300000-");
}

TEST(Download, ServerIgnoringRangesRestartsTheFile) {
    support::HttpServer server([](const support::Request&) { return support::Reply{200, {}, small}; });
    Dl d;
    const auto spec = spec_for(server.base(), {{"small.bin", &small}});
    // 29 bytes, hence the range from 29. The 200 answer carries the whole file, so the staged
    // bytes must be thrown away; appending to them would spoil the digest.
    d.stage(spec, "small.bin", "garbage that is not the start");
    auto records = d.run(spec);
    ASSERT_TRUE(records) << records.error().message();
    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=29-");
    EXPECT_EQ(testkit::read_file(blob_path(d.root, sha256_hex(small))), small);
}

TEST(Download, RangeNotSatisfiableRestartsOnceWithoutRange) {
    support::HttpServer server([](const support::Request& r) {
        // Refuses any range but serves the plain request, so the download has to drop its partial
        // file and start over.
        if (r.header("range")) return support::Reply{416, {}, "no"};
        return support::Reply{200, {}, small};
    });
    Dl d;
    const auto spec = spec_for(server.base(), {{"small.bin", &small}});
    d.stage(spec, "small.bin", "12345");
    ASSERT_TRUE(d.run(spec));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].header("range"));
    EXPECT_FALSE(reqs[1].header("range"));

    // Refuses the plain request as well. Two requests, one with a range and one without, show that
    // the restart happens once and does not loop.
    support::HttpServer always([](const support::Request&) { return support::Reply{416, {}, ""}; });
    Dl d2;
    const auto spec2 = spec_for(always.base(), {{"small.bin", &small}});
    d2.stage(spec2, "small.bin", "12345");
    auto failed = d2.run(spec2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().as<store_error::Request>().message, "HTTP 416");
    EXPECT_EQ(always.requests().size(), 2u);
}

TEST(Download, UnacceptableContentRangeMovesToTheNextUrl) {
    // With 100 bytes staged, only "bytes 100-999/1000" would fit. The first value starts at 0, the
    // second leaves the total open and the third stops one byte early.
    const std::vector<std::string> ranges = {"bytes 0-999/1000", "bytes 100-999/*", "bytes 100-998/1000"};
    for (const auto& range : ranges) {
        support::HttpServer bad([&](const support::Request&) {
            // The body is the correct remainder, so the header alone is the reason for the
            // refusal.
            return support::Reply{206, {{"Content-Range", range}}, small.substr(100)};
        });
        support::HttpServer mirror([](const support::Request& r) { return support::serve_file(r, small); });
        Dl d;
        auto spec = spec_for(bad.base(), {{"small.bin", &small}});
        d.stage(spec, "small.bin", small.substr(0, 100));
        auto failed = d.run(spec);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().as<store_error::Request>().message, "invalid Content-Range for resume") << range;
        EXPECT_EQ(fs::file_size(d.staging(spec, "small.bin")), 100u);  // nothing written past the check
        // The bad server is still asked first; the mirror then resumes from the 100 bytes that the
        // refusal left untouched.
        spec.mirrors = {mirror.base()};
        ASSERT_TRUE(d.run(spec)) << range;
        EXPECT_EQ(mirror.requests().at(0).header("range"), "bytes=100-");
    }
}

TEST(Download, PartialAnswerToAPlainRequest) {
    // A server that answers 206 whatever was asked: a range from 0 to the
    // last byte is the whole file; any other range is refused.
    const std::string whole = "bytes 0-999/1000";
    // One answer to a request without a range. A missing `error` means that the download must
    // succeed.
    struct Case {
        const char* what;
        std::string range;
        bool staged;  // a partial file that the first answer refuses with 416
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"the whole file as a part", whole, false, std::nullopt},
        {"a part that does not start at 0", "bytes 100-999/1000", false, "invalid Content-Range for resume"},
        {"a total other than the file's", "bytes 0-999/1001", false, "invalid Content-Range for resume"},
        {"the request after a refused range takes a 200 only", whole, true, "HTTP 206"},
    };
    for (const Case& c : cases) {
        support::HttpServer server([&](const support::Request& r) {
            if (r.header("range")) return support::Reply{416, {}, ""};
            return support::Reply{206, {{"Content-Range", c.range}}, small};
        });
        Dl d;
        const auto spec = spec_for(server.base(), {{"small.bin", &small}});
        // The staged 100 bytes make the first request a ranged one, which gets a 416; the 206 then
        // answers the restart, where even the full range is refused.
        if (c.staged) d.stage(spec, "small.bin", small.substr(0, 100));
        auto records = d.run(spec);
        if (!c.error) {
            ASSERT_TRUE(records) << c.what << ": " << records.error().message();
            EXPECT_EQ(testkit::read_file(blob_path(d.root, sha256_hex(small))), small) << c.what;
            // One plain request was enough: the 206 was taken as the complete file.
            ASSERT_EQ(server.requests().size(), 1u) << c.what;
            EXPECT_FALSE(server.requests()[0].header("range")) << c.what;
            continue;
        }
        ASSERT_FALSE(records) << c.what;
        EXPECT_EQ(records.error().as<store_error::Request>().message, *c.error) << c.what;
        EXPECT_FALSE(fs::exists(d.root / "blobs")) << c.what;
    }
}

TEST(Download, WrongContentNeverBecomesABlob) {
    // Same length as the expected body, so the size check passes and the digest has to catch it.
    const std::string evil = body_of(small.size(), 'z');
    support::HttpServer server([&](const support::Request& r) { return support::serve_file(r, evil); });
    Dl d;
    const auto spec = spec_for(server.base(), {{"small.bin", &small}});
    auto failed = d.run(spec);
    ASSERT_FALSE(failed);
    ASSERT_EQ(failed.error().kind(), StoreErrorKind::HashMismatch);
    EXPECT_EQ(failed.error().as<store_error::HashMismatch>().path, "small.bin");
    EXPECT_EQ(failed.error().as<store_error::HashMismatch>().actual, sha256_hex(evil));
    // A resume could not mend wrong bytes, so the staging file is deleted, while a file that is
    // merely short is kept.
    EXPECT_FALSE(fs::exists(d.staging(spec, "small.bin")));
    EXPECT_FALSE(fs::exists(d.root / "blobs"));
}

TEST(Download, SizesAreChecked) {
    // 1005 bytes where 1000 are expected. The surplus shows that the content is wrong, so nothing
    // is kept for a resume.
    const std::string longer = small + "extra";
    support::HttpServer too_long([&](const support::Request&) { return support::Reply{200, {}, longer}; });
    Dl d;
    auto spec = spec_for(too_long.base(), {{"small.bin", &small}});
    auto failed = d.run(spec);
    ASSERT_FALSE(failed);
    ASSERT_EQ(failed.error().kind(), StoreErrorKind::SizeMismatch);
    EXPECT_FALSE(fs::exists(d.staging(spec, "small.bin")));

    support::HttpServer too_short([&](const support::Request&) {
        return support::Reply{200, {}, small.substr(0, 600)};
    });
    // The same store is used again; the overlong file is gone from staging, so this run starts at
    // byte 0.
    spec.url = too_short.base();
    failed = d.run(spec);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().as<store_error::SizeMismatch>().actual, 600u);
    EXPECT_EQ(fs::file_size(d.staging(spec, "small.bin")), 600u);  // kept for a resume

    // Size unknown everywhere: only the digest decides.
    support::HttpServer no_length([&](const support::Request&) {
        support::Reply r{200, {}, small};
        r.content_length = false;
        return r;
    });
    Dl d2;
    auto unknown = spec_for(no_length.base(), {{"small.bin", &small}});
    // A size of 0 stands for "unknown", and the reply gives no Content-Length either.
    unknown.files[0].bytes = 0;
    ASSERT_TRUE(d2.run(unknown));
}

TEST(Download, CompleteStagingFileIsTakenWithoutARequest) {
    support::HttpServer server([](const support::Request& r) { return support::serve_file(r, small); });
    Dl d;
    const auto spec = spec_for(server.base(), {{"small.bin", &small}});
    // All bytes are there and the digest fits, so the file can become a blob without asking the
    // server.
    d.stage(spec, "small.bin", small);
    ASSERT_TRUE(d.run(spec));
    EXPECT_TRUE(server.requests().empty());

    Dl d2;
    // The right size but the wrong digest: it looks complete, so only hashing shows that it must
    // be fetched anew.
    const std::string wrong = body_of(small.size(), 'q');
    d2.stage(spec, "small.bin", wrong);
    ASSERT_TRUE(d2.run(spec));
    // The server also served the first run, which sent nothing, so this one request belongs to d2.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].header("range"));  // the wrong file was deleted, not resumed
}

TEST(Download, LinkedBlobIsFetchedAgain) {
    support::HttpServer server([](const support::Request& r) { return support::serve_file(r, small); });
    Dl d;
    const auto spec = spec_for(server.base(), {{"small.bin", &small}});
    testkit::write_file(d.dir / "elsewhere", small);
    fs::create_directories(blob_path(d.root, sha256_hex(small)).parent_path());
    // The link leads to the right content, yet a blob has to be a regular file inside the store,
    // so it is downloaded again and the link replaced.
    fs::create_symlink(d.dir / "elsewhere", blob_path(d.root, sha256_hex(small)));
    ASSERT_TRUE(d.run(spec));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(fs::symlink_status(blob_path(d.root, sha256_hex(small))).type(), fs::file_type::regular);
}

TEST(Download, HubTokenGoesOnlyToHubAddresses) {
    support::HttpServer other([](const support::Request& r) { return support::serve_file(r, small); });
    // Three behaviours in one hub: small.bin redirects to another host, local.bin redirects within
    // the hub, and other paths give a 404.
    support::HttpServer hub([&](const support::Request& r) {
        if (r.path == "/org/m/resolve/r1/small.bin") {
            return support::Reply{302, {{"Location", other.url("/cdn/small.bin?sig=1")}}, ""};
        }
        if (r.path == "/org/m/resolve/r1/local.bin")
            return support::Reply{307, {{"Location", "/direct/local.bin"}}, ""};
        if (r.path == "/direct/local.bin") return support::serve_file(r, small);
        return support::Reply{404, {}, "nope"};
    });
    // The downloader picks the token up from the environment; it stays set until the end of the
    // test, so the last part shows that the address decides and not the token's absence.
    support::Env env{{"HF_TOKEN", "hf_secret_token"}};
    Dl d;
    // Makes the local server count as the hub; requests to other hosts must go without the token.
    d.settings.hub.base = hub.base();
    auto spec = spec_for(hub.base() + "/org/m/resolve/r1", {{"small.bin", &small}});
    spec.mirrors = {other.base() + "/mirror"};
    auto records = d.run(spec);
    ASSERT_TRUE(records) << records.error().message();

    auto hub_reqs = hub.requests();
    ASSERT_EQ(hub_reqs.size(), 1u);
    EXPECT_EQ(hub_reqs[0].header("authorization"), "Bearer hf_secret_token");
    auto other_reqs = other.requests();
    ASSERT_EQ(other_reqs.size(), 1u);
    // This path shows that the file came through the redirect and not from the mirror, which would
    // have asked for "/mirror/small.bin".
    EXPECT_EQ(other_reqs[0].path, "/cdn/small.bin?sig=1");
    EXPECT_FALSE(other_reqs[0].header("authorization"));  // the redirect to another host carries no token

    // Same-host redirect keeps it; a hub 404 gives the hub's text without the token.
    Dl d2;
    d2.settings.hub.base = hub.base();
    auto local = spec_for(hub.base() + "/org/m/resolve/r1", {{"local.bin", &small}});
    ASSERT_TRUE(d2.run(local));
    hub_reqs = hub.requests();
    // One request from the first run and two from this one: the resolve address, then the direct
    // one it redirects to.
    ASSERT_EQ(hub_reqs.size(), 3u);
    EXPECT_EQ(hub_reqs[2].header("authorization"), "Bearer hf_secret_token");

    Dl d3;
    d3.settings.hub.base = hub.base();
    auto missing = spec_for(hub.base() + "/org/m/resolve/r1", {{"gone.bin", &small}});
    auto failed = d3.run(missing);
    ASSERT_FALSE(failed);
    // A 404 from the hub gets its own explanation, where other servers yield a bare "HTTP 404".
    EXPECT_EQ(failed.error().as<store_error::Request>().message,
              "Model or file not found on Hugging Face (HTTP 404) at " + hub.base() + ".");
    EXPECT_EQ(failed.error().message().find("hf_secret_token"), std::string::npos);

    // With the default hub settings this loopback server is not the hub: no token at all.
    Dl d4;
    auto plain = spec_for(hub.base() + "/org/m/resolve/r1", {{"local.bin", &small}});
    ASSERT_TRUE(d4.run(plain));
    hub_reqs = hub.requests();
    EXPECT_FALSE(hub_reqs.back().header("authorization"));
    auto err404 = Dl{}.run(spec_for(other.base(), {{"x", &small}}));
    (void)err404;
}

TEST(Download, ErrorsOfAddressesAndTransport) {
    support::HttpServer notfound([](const support::Request&) { return support::Reply{404, {}, ""}; });
    Dl d;
    auto failed = d.run(spec_for(notfound.base() + "/?key=secret", {{"f", &small}}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().as<store_error::Request>().message, "HTTP 404");

    auto nourl = spec_for("", {{"f", &small}});
    // An absent URL, unlike an empty one, leaves the file with no address at all, so the run fails
    // as Invalid.
    nourl.url.reset();
    EXPECT_EQ(d.run(nourl).error().as<store_error::Invalid>().message, "no download URL for file 'f'");

    int port = 0;
    {
        // The server is destroyed at the end of the block, which leaves a port number that nothing
        // listens on.
        support::HttpServer closed([](const support::Request&) { return support::Reply{}; });
        port = std::stoi(closed.base().substr(closed.base().rfind(':') + 1));
    }
    auto refused = d.run(spec_for("http://user:pw@127.0.0.1:" + std::to_string(port), {{"f", &small}}));
    ASSERT_FALSE(refused);
    const auto& req = refused.error().as<store_error::Request>();
    EXPECT_EQ(req.message, "request failed, check the connection and download grant");
    // The user name and password of the address must not appear in the error.
    EXPECT_EQ(req.url, "http://127.0.0.1:" + std::to_string(port) + "/f");

    // A spec without files fails the manifest check before its missing URL could matter.
    ModelSpec invalid_manifest;
    invalid_manifest.slug = "m";
    invalid_manifest.revision = "r";
    EXPECT_EQ(d.run(invalid_manifest).error().kind(), StoreErrorKind::Invalid);
}

TEST(Download, CancelStopsTheTransferAndKeepsThePartialFile) {
    // Declared before the server because the handler uses d.cancel; the server is destroyed first.
    Dl d;
    support::HttpServer server([&](const support::Request& r) {
        support::Reply reply = support::serve_file(r, big);
        reply.drop_after = 300'000;
        // The pause gives the client time to write what it has received, so the partial file is
        // not empty when the flag is seen.
        reply.midway = [&] {  // set while the body is under way, once the first part has arrived
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            d.cancel->store(true);
        };
        return reply;
    });
    const auto spec = spec_for(server.base(), {{"big.bin", &big}});
    auto result = d.run(spec);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StoreErrorKind::Cancelled);
    // Whatever had arrived when the flag was seen stays for a later resume.
    const auto kept = fs::file_size(d.staging(spec, "big.bin"));
    // How much was written by then depends on timing, so only the bounds are checked.
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 300'000u);

    const auto before = server.requests().size();
    // Nothing resets the flag, so the next run stops before it reaches the server.
    EXPECT_EQ(d.run(spec).error().kind(), StoreErrorKind::Cancelled);  // no further request once set
    EXPECT_EQ(server.requests().size(), before);
}

TEST(Download, StalledServerTimesOut) {
    // The server sends nothing until the client gives up on it; only a
    // client that waited a whole minute would see the file.
    std::promise<bool> closed_while_stalled;
    auto closed = closed_while_stalled.get_future();
    bool first = true;  // the handler runs on the server's one thread
    support::HttpServer stalled([&](const support::Request& r) {
        if (r.header("range")) return support::serve_file(r, small);
        // Waits for the client to hang up, for up to 60 seconds; the result tells whether it did.
        const bool gave_up = support::client_closes(r.connection, std::chrono::seconds(60));
        // A promise can be set only once, and a second set_value would throw, so a repeated
        // request must not reach it.
        if (std::exchange(first, false)) closed_while_stalled.set_value(gave_up);
        return support::Reply{200, {}, small};
    });
    Dl d;
    // One second against the handler's 60, so a client that honours the setting leaves long before
    // the file is served.
    d.settings.read_timeout_s = 1;
    auto failed = d.run(spec_for(stalled.base(), {{"f", &small}}));
    ASSERT_FALSE(failed);
    // No answer had begun, so this is a Request error; a body that breaks off gives Io instead.
    EXPECT_EQ(failed.error().kind(), StoreErrorKind::Request);
    // Longer than the handler's own wait, so a client that never hung up shows as a false result
    // and not as a missing one.
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    EXPECT_TRUE(closed.get());
}

// A server that stops after its headers or partway through the body is given
// up on as one that never answers is, and what arrived stays for a resume.
TEST(Download, AServerThatStopsLaterTimesOutToo) {
    struct Case {
        const char* why;
        std::size_t sent;  // body bytes before the stall
        StoreErrorKind kind;
    };
    const Case cases[] = {
        {"headers alone", 0, StoreErrorKind::Request},
        {"a body that stops", 300'000, StoreErrorKind::Io},
    };
    for (const Case& c : cases) {
        std::promise<bool> closed_while_stalled;
        auto closed = closed_while_stalled.get_future();
        support::HttpServer stalled([&](const support::Request& r) {
            support::Reply reply = support::serve_file(r, big);
            reply.drop_after = c.sent;
            // The connection is captured by value because `r` is a reference to the handler's
            // argument, while this callback runs after the handler has returned its reply.
            reply.midway = [&closed_while_stalled, connection = r.connection] {
                closed_while_stalled.set_value(support::client_closes(connection, std::chrono::seconds(60)));
            };
            return reply;
        });
        Dl d;
        d.settings.read_timeout_s = 1;
        const auto spec = spec_for(stalled.base(), {{"big.bin", &big}});
        auto failed = d.run(spec);
        ASSERT_FALSE(failed) << c.why;
        // The kind depends on progress: with no body byte received the request failed, and after
        // 300,000 the transfer did.
        EXPECT_EQ(failed.error().kind(), c.kind) << c.why;
        ASSERT_EQ(closed.wait_for(std::chrono::seconds(90)), std::future_status::ready) << c.why;
        EXPECT_TRUE(closed.get()) << c.why;
        std::error_code ec;
        const auto kept = fs::file_size(d.staging(spec, "big.bin"), ec);
        // When nothing arrived the staging file may not exist; file_size then sets `ec`, which
        // counts as 0 bytes.
        EXPECT_EQ(ec ? 0 : kept, c.sent) << c.why;
        // The stall is not retried. A second request would also set the promise twice.
        EXPECT_EQ(stalled.requests().size(), 1u) << c.why;
    }
}

TEST(Download, TransferEstimate) {
    TransferEstimator st;
    // No bytes have moved yet, so there is no rate to report. The last argument is the time since
    // the previous call, in seconds.
    auto e = transfer_estimate(st, 0, 1000, 0.01);
    EXPECT_FALSE(e.rate);
    // 100 bytes in one second give 100 B/s, and the remaining 900 bytes take 9 seconds.
    e = transfer_estimate(st, 100, 1000, 1.0);
    EXPECT_EQ(e.rate, 100u);
    EXPECT_DOUBLE_EQ(*e.seconds_left, 9.0);
    e = transfer_estimate(st, 400, 1000, 1.0);  // 300 B/s mixed in at 0.25
    // 0.75 * 100 + 0.25 * 300 = 150 B/s, so the remaining 600 bytes take 4 seconds.
    EXPECT_EQ(e.rate, 150u);
    EXPECT_DOUBLE_EQ(*e.seconds_left, 4.0);
    // With all bytes done the time left is 0, however short the last interval was.
    e = transfer_estimate(st, 1000, 1000, 0.01);
    EXPECT_DOUBLE_EQ(*e.seconds_left, 0.0);
}
