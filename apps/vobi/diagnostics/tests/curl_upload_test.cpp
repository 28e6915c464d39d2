#include "vobi-diagnostics/curl_upload.hpp"

#include <gtest/gtest.h>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vobi;

namespace {

const std::vector<std::string> json_header = {"Content-Type: application/json"};

testkit::HttpServer answering(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testkit::HttpServer([status, headers](const testkit::HttpRequest&) {
        return testkit::HttpResponse{.status = status, .body = "ignored", .headers = headers};
    });
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string cmdline_of(pid_t pid) {
    std::string text = testkit::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text) c = c == '\0' ? ' ' : c;
    return text;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(CurlUpload, ArgumentLists) {
    const std::vector<std::string> fixed = {
        "-q", "-sS",          "--max-time", "15",   "--proto",       "=https", "-o", "/dev/null",
        "-w", "%{http_code}", "-X",         "POST", "--data-binary", "@-",     "-H", "Expect:"};
    std::vector<std::string> release = fixed;
    release.insert(release.end(), {"-H", "@/run/user/1/vobi-upload-x/headers", "https://example.org/api/events"});
    EXPECT_EQ(curl_upload_arguments("https://example.org/api/events", fs::path("/run/user/1/vobi-upload-x/headers"),
                                    UploadMode::release),
              release);
    EXPECT_EQ(release.size(), 19u);

    std::vector<std::string> test = fixed;
    test[5] = "=https,http";
    test.push_back("http://127.0.0.1:9/api/events");
    EXPECT_EQ(curl_upload_arguments("http://127.0.0.1:9/api/events", std::nullopt, UploadMode::test), test);
}

TEST(CurlUpload, HttpStatusTexts) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> status;
    };
    const std::vector<Case> cases = {
        {"204", 204},
        {"200\n", 200},
        {" 404 ", 404},
        {"+201", 201},
        {"65535", 65535},
        {"000", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-200", std::nullopt},
        {"65536", std::nullopt},
        {"2O0", std::nullopt},
        {"200 OK", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_http_status(c.text), c.status) << c.text;
}

TEST(CurlUpload, TheBuildsTransportIsHttpsOnly) {
    const TelemetryTransport transport = make_events_transport();
    EXPECT_EQ(transport.url(), telemetry_events_endpoint());
    EXPECT_TRUE(transport.url().starts_with("https://")) << transport.url();
    EXPECT_TRUE(transport.url().ends_with("/api/events")) << transport.url();
    EXPECT_EQ(transport.mode(), UploadMode::release);
    EXPECT_EQ(transport.headers(), json_header);

    // Plain HTTP is refused before anything is sent.
    auto server = answering(204);
    EXPECT_EQ(post_with_curl(server.base_url() + "/api/events", json_header, "{}", UploadMode::release), std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}

TEST(CurlUpload, PostsTheBodyAndHeadersExactly) {
    auto server = answering(204);
    const TelemetryTransport transport = make_test_events_transport(server.base_url());
    const std::string body = R"({"events":[{"event":"app_opened"}],"schema":1})";
    EXPECT_EQ(transport(body), 204);
    EXPECT_EQ(transport(""), 204);  // an empty body still goes
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/events");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].header("Content-Length"), "0");
}

// Whatever the server answers is the status; a redirect is not followed.
TEST(CurlUpload, TheServersAnswerIsTheStatus) {
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::vector<Case> cases = {
        {500, {}}, {404, {}}, {429, {}}, {302, {{"Location", "/elsewhere"}}}, {301, {{"Location", "/api/events"}}},
    };
    for (const Case& c : cases) {
        auto server = answering(c.status, c.headers);
        EXPECT_EQ(make_test_events_transport(server.base_url())("{}"), c.status);
        EXPECT_EQ(server.requests().size(), 1u) << c.status;
    }
}

TEST(CurlUpload, NoAnswerGivesNone) {
    std::string closed;
    {
        auto server = answering(204);
        closed = server.base_url();
    }
    EXPECT_EQ(make_test_events_transport(closed)("{}"), std::nullopt);

    testkit::TempDir empty;
    const ScopedEnv no_curl("PATH", empty.path().string());
    auto started = start_curl_upload("http://127.0.0.1:9/api/events", json_header, "{}", UploadMode::test);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("kit-process: ")) << started.error();
    EXPECT_EQ(post_with_curl("http://127.0.0.1:9/api/events", json_header, "{}", UploadMode::test), std::nullopt);
}

TEST(CurlUpload, HeadersStayOutOfTheProcessList) {
    std::promise<void> inspected;
    std::shared_future<void> go = inspected.get_future().share();
    // The request's arrival says curl runs: its arguments are read only then.
    auto arrived = std::make_shared<std::promise<void>>();
    std::future<void> connected = arrived->get_future();
    testkit::HttpServer server([go, arrived](const testkit::HttpRequest&) {
        arrived->set_value();
        go.wait();  // curl stays alive until its arguments were read
        return testkit::HttpResponse{.status = 204, .body = {}, .headers = {}};
    });
    bool released = false;
    const auto release = [&] {
        if (!released) inspected.set_value();
        released = true;
    };
    // Lets the server's thread go on whatever happens below (the server
    // waits for it when it stops).
    struct Guard {
        std::function<void()> release;
        ~Guard() { release(); }
    } guard{release};

    const std::string secret = "Authorization: Bearer s3cret-3f9a";
    auto upload =
        start_curl_upload(server.base_url() + "/api/events", std::vector<std::string>{secret}, "{}", UploadMode::test);
    ASSERT_TRUE(upload) << upload.error();
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string cmdline = cmdline_of(upload->pid());
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
    const std::size_t at = cmdline.find(" @/");
    ASSERT_NE(at, std::string::npos) << cmdline;
    const fs::path header_file = cmdline.substr(at + 2, cmdline.find(' ', at + 2) - (at + 2));
    EXPECT_EQ(mode_of(header_file), 0600u);
    EXPECT_EQ(mode_of(header_file.parent_path()), 0700u);
    EXPECT_EQ(testkit::read_file(header_file), secret + "\n");

    release();
    EXPECT_EQ(upload->finish(), 204);
    EXPECT_FALSE(fs::exists(header_file.parent_path()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3cret-3f9a");
}

TEST(CurlUpload, AHeaderWithALineBreakIsRefused) {
    auto server = answering(204);
    auto started = start_curl_upload(server.base_url() + "/api/events", std::vector<std::string>{"X-A: 1\r\nX-B: 2"},
                                     "{}", UploadMode::test);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("line break"), std::string::npos) << started.error();
    EXPECT_TRUE(server.requests().empty());
}
