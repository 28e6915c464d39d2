// The model server client against a real HTTP server on loopback.
#include "../../tarnwick-core/tests/support.hpp"

#include <kit-fetch/serve.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>

#include <cmath>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kit::fetch;
namespace fs = std::filesystem;

namespace {

const std::string app = "io.vobi.app";

// Builds the text of a serve.json file. The port field stays 8080 even when the url names another
// port; EnvironmentAddressWins expects port 9 from the url, so the url decides where the client
// connects.
std::string discovery(const std::string& url, std::uint64_t pid) {
    return nlohmann::json{{"url", url}, {"bind", "127.0.0.1"}, {"port", 8080}, {"pid", pid}, {"version", "1.0"}}.dump();
}

// The mode is set with chmod after writing, so the umask cannot change it. A failed ASSERT returns
// only from this helper, and the calling test goes on.
void write_private(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    testkit::write_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A pid that no process has: a child that has finished and been reaped.
pid_t reaped_pid() {
    const pid_t pid = ::fork();
    // _exit leaves at once, without running the exit handlers or flushing the output buffers
    // copied from the test process.
    if (pid == 0) ::_exit(0);
    // Waiting is needed: until it is reaped, a finished child keeps its pid and still looks
    // present to kill(). Afterwards the number is free until the system hands it out again.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// The extra braces around the message matter: they make "choices" an array holding one object,
// which is the shape the client reads as choices[0].
testkit::HttpResponse reply_with(const std::string& content) {
    return {200,
            nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump(),
            {},
            {}};
}

// Keeps the order of arrival and drops headers an HTTP library adds by itself, such as Host, so
// tests can compare the exact list. The comparison is case-sensitive, so a header sent as "x-..."
// would be missing from the result.
std::vector<std::string> header_names(const testkit::HttpRequest& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers)
        if (name.starts_with("X-") || name == "Authorization" || name == "Content-Type") names.push_back(name);
    return names;
}

// The accented letter is there to show that text goes into the request body as plain UTF-8 and not
// as an escape.
const std::vector<kit::llm::ChatMessage> chat = {{"system", "Be brief."}, {"user", "Héllo"}};

}  // namespace

// The array form gives the same fields by position: url, bind, port, pid, version, then optionally
// auth_required and started_at. Five to seven elements are accepted, so the cases with four and
// eight must fail.
TEST(ServeDiscovery, ReadsObjectAndArrayForms) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The number cases sit outside the field ranges: 70000 is above the largest port, 65535, and
    // 4294967296 is 2^32, one more than 32 unsigned bits hold. A repeated known key is an error,
    // but an unknown key is skipped with its whole value, even if keys repeat inside it.
    // Whitespace around the value is allowed, other trailing text is not.
    const std::vector<Case> cases = {
        {R"({"url":"http://127.0.0.1:8080","bind":"127.0.0.1","port":8080,"pid":42,"version":"1.0","auth_required":true,"started_at":17})",
         true},
        {R"({"url":"u","bind":"b","port":1,"pid":2,"version":"v"})", true},  // optional keys absent
        {R"({"url":"u","bind":"b","port":1,"pid":2,"version":"v","started_at":null,"extra":{"a":1,"a":2}})", true},
        {" \n"
         R"({"url":"u","bind":"b","port":1,"pid":2,"version":"v"})"
         "\n\t ",
         true},
        {R"(["u","b",1,2,"v"])", true},
        {R"(["u","b",1,2,"v",false,null])", true},
        {R"({"url":"u","port":1,"pid":2,"version":"v"})", false},                       // no bind
        {R"({"url":"u","bind":"b","port":1,"pid":2,"version":"v","url":"w"})", false},  // key twice
        {R"({"url":"u","bind":"b","port":1,"pid":2,"version":"v"} x)", false},
        {R"({"url":"u","bind":"b","port":1,"pid":2,"version":"v"}{})", false},
        {R"({"url":"u","bind":"b","port":70000,"pid":2,"version":"v"})", false},
        {R"({"url":"u","bind":"b","port":1,"pid":-2,"version":"v"})", false},
        {R"({"url":"u","bind":"b","port":1,"pid":2.5,"version":"v"})", false},
        {R"({"url":"u","bind":"b","port":1,"pid":4294967296,"version":"v"})", false},
        {R"({"url":"u","bind":"b","port":1,"pid":2,"version":"v","auth_required":"yes"})", false},
        {R"({"url":7,"bind":"b","port":1,"pid":2,"version":"v"})", false},
        {R"(["u","b",1,2])", false},
        {R"(["u","b",1,2,"v",false,null,"more"])", false},
        {R"("u")", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_serve_discovery(c.text).has_value(), c.valid) << c.text;

    // Each position gets a distinct value, so two swapped fields would show up.
    const auto d = read_serve_discovery(R"(["http://x","0.0.0.0",8080,77,"2.1",true,1234])");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->url, "http://x");
    EXPECT_EQ(d->bind, "0.0.0.0");
    EXPECT_EQ(d->port, 8080);
    EXPECT_EQ(d->pid, 77u);
    EXPECT_EQ(d->version, "2.1");
    EXPECT_TRUE(d->auth_required);
    EXPECT_EQ(d->started_at, 1234u);
}

// The host must match as a whole after the URL is parsed. A name that merely starts with a
// loopback address fails, and so does one where the address stands before "@", since that part is
// user information. Only http and https count.
TEST(ServeDiscovery, LoopbackAddresses) {
    struct Case {
        std::string url;
        bool loopback;
    };
    // The single-number host works out as 127 × 2^24 + 1 = 2130706433. The short form with two
    // parts names the same address, since its last part fills the three remaining bytes.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080", true},
        {"https://127.3.4.5", true},
        {"http://localhost:1/base", true},
        {"http://LocalHost", true},
        {"http://[::1]:8080", true},
        {"http://[::ffff:127.0.0.1]:80", true},
        {"http://127.1:80", true},
        {"http://2130706433/", true},  // numeric forms of 127.0.0.1
        {"http://192.0.2.2:8080", false},
        {"http://128.0.0.1", false},
        {"http://[::2]", false},
        {"http://example.com", false},
        {"http://localhost.example.com", false},
        {"http://127.0.0.1.example.com", false},
        {"http://127.0.0.1@example.com/", false},
        {"ftp://127.0.0.1", false},
        {"file:///tmp/x", false},
        {"127.0.0.1:8080", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(serve_url_is_loopback(c.url), c.loopback) << c.url;
}

TEST(FindModelServer, EnvironmentAddressWins) {
    const testkit::TempDir store;
    // This file is valid and names the running test process, so it would be used if the
    // environment did not come first. The later blocks rely on it as the fallback.
    write_private(store / "serve.json", discovery("http://127.0.0.1:9", static_cast<std::uint64_t>(::getpid())));
    {
        // Nothing listens there and it is no loopback address: the user's word holds.
        support::Env env{{"TARNWICK_SERVE_URL", " \t http://192.0.2.77:5000// \n"}, {"TARNWICK_AUTH_TOKEN", "  tok  "}};
        // Whitespace is trimmed before the trailing slashes; the other way round, the final blank
        // and newline would hide both slashes. The token is trimmed as well.
        const auto s = find_model_server(store.path(), app);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->base_url, "http://192.0.2.77:5000");
        EXPECT_EQ(s->app_id, app);
        EXPECT_EQ(s->token, "tok");
    }
    {
        // Values of only blanks count as unset: the address falls back to the file and the token
        // is absent, not an empty string.
        support::Env env{{"TARNWICK_SERVE_URL", "   "}, {"TARNWICK_AUTH_TOKEN", "   "}};
        const auto s = find_model_server(store.path(), app);
        ASSERT_TRUE(s);  // from serve.json
        EXPECT_EQ(s->base_url, "http://127.0.0.1:9");
        EXPECT_EQ(s->token, std::nullopt);
    }
    {
        // The byte 0xff never occurs in UTF-8. The rest of the address is a normal loopback one,
        // so the encoding is the only reason to fall back to the file.
        support::Env env{{"TARNWICK_SERVE_URL", std::string("http://127.0.0.1:1/\xff")},
                         {"TARNWICK_AUTH_TOKEN", std::nullopt}};
        const auto s = find_model_server(store.path(), app);  // not UTF-8: ignored
        ASSERT_TRUE(s);
        EXPECT_EQ(s->base_url, "http://127.0.0.1:9");
    }
}

// The address can come from the file, but the token still comes from the environment, which is why
// each server found here must carry "secret".
TEST(FindModelServer, DiscoveryFileChecks) {
    support::Env env{{"TARNWICK_SERVE_URL", std::nullopt}, {"TARNWICK_AUTH_TOKEN", "secret"}};
    const auto me = static_cast<std::uint64_t>(::getpid());
    struct Case {
        std::string what;
        std::string text;
        mode_t mode;
        std::optional<std::string> base;
    };
    // Each refused case differs from a good file in one respect. Write permission for group or
    // others rules a file out, read permission does not: 0644 passes, 0660 and 0606 fail. The pids
    // are special too: kill() takes 0 as the caller's own process group, and 4294967295 would turn
    // into -1 in a 32-bit pid_t, which stands for all processes it may signal.
    const std::vector<Case> cases = {
        {"running server", discovery(" http://127.0.0.1:8080// ", me), 0600, "http://127.0.0.1:8080"},
        {"read-only for others", discovery("http://localhost:8080", me), 0644, "http://localhost:8080"},
        {"group-writable", discovery("http://127.0.0.1:8080", me), 0660, std::nullopt},
        {"world-writable", discovery("http://127.0.0.1:8080", me), 0606, std::nullopt},
        {"pid 0", discovery("http://127.0.0.1:8080", 0), 0600, std::nullopt},
        {"finished process", discovery("http://127.0.0.1:8080", static_cast<std::uint64_t>(reaped_pid())), 0600,
         std::nullopt},
        {"pid beyond pid_t", discovery("http://127.0.0.1:8080", 4294967295u), 0600, std::nullopt},
        {"empty url", discovery("  ", me), 0600, std::nullopt},
        {"non-loopback url", discovery("http://192.0.2.2:8080", me), 0600, std::nullopt},
        {"other scheme", discovery("ftp://127.0.0.1:8080", me), 0600, std::nullopt},
        {"invalid json", "{", 0600, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps a file or its mode from carrying over to the next one.
        const testkit::TempDir store;
        write_private(store / "serve.json", c.text, c.mode);
        const auto s = find_model_server(store.path(), app);
        // Comparing optionals covers both outcomes in one line: a refused file must give no
        // server, an accepted one exactly the trimmed url.
        EXPECT_EQ(s ? std::optional(s->base_url) : std::nullopt, c.base) << c.what;
        if (s) {
            EXPECT_EQ(s->token, "secret") << c.what;
        }
    }

    const testkit::TempDir store;
    EXPECT_FALSE(find_model_server(store.path(), app)) << "no file";
    write_private(store / "real.json", discovery("http://127.0.0.1:8080", me));
    // The target is a file that would be accepted under the right name, so only the link itself
    // can be the reason for the refusal.
    fs::create_symlink(store / "real.json", store / "serve.json");
    EXPECT_FALSE(find_model_server(store.path(), app)) << "symbolic link";
    // remove() deletes the link and not its target, which clears the name for the folder that
    // comes next.
    fs::remove(store / "serve.json");
    fs::create_directory(store / "serve.json");
    EXPECT_FALSE(find_model_server(store.path(), app)) << "folder";
}

// A server process of another user does not count as running, and a file of
// another user is not trusted. Checked as an unprivileged user: root may
// signal any process and owns every file it writes.
TEST(FindModelServer, OtherUsersDoNotCount) {
    support::Env env{{"TARNWICK_SERVE_URL", std::nullopt}};
    const testkit::TempDir shared;
    // The unprivileged child must be able to enter this folder. Otherwise it could not see the
    // file at all, and the ownership check would not be reached.
    ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
    // Returns 0 when all checks hold; runs as the unprivileged user.
    const auto check = [&shared] {
        // This folder is created inside the check, after the change of user, so the child owns it
        // and the files it writes there.
        const testkit::TempDir store;
        write_private(store / "serve.json", discovery("http://127.0.0.1:8080", static_cast<std::uint64_t>(::getpid())));
        if (!find_model_server(store.path(), app)) return 10;  // control: our own running process
        write_private(store / "serve.json", discovery("http://127.0.0.1:8080", 1));
        if (find_model_server(store.path(), app)) return 11;  // pid 1 is not ours
        // Applies only in the child of a root run. In an unprivileged run nothing writes to the
        // shared folder, so the exists() test skips this step.
        if (::geteuid() != 0 && fs::exists(shared / "serve.json") && find_model_server(shared.path(), app))
            return 12;  // a readable file of root naming our own process
        return 0;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    // The pipe makes the child wait. The shared file has to contain the child's pid, which is
    // known only after fork(), so the child may start checking only once the parent has written
    // the file.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        char c = 0;
        // The group is changed before the user, because without root rights setgid() would be
        // refused. The read then blocks until the parent's byte arrives. Status 20 marks a failed
        // setup, apart from the codes 10 to 12 of the check itself.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::read(go[0], &c, 1) != 1) ::_exit(20);
        ::_exit(check());
    }
    ::close(go[0]);
    // The file names the child's own running process and is readable by all but writable only by
    // its owner, so of the conditions tested here only the foreign owner is left to refuse it.
    write_private(shared / "serve.json", discovery("http://127.0.0.1:8080", static_cast<std::uint64_t>(child)), 0644);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Sends three requests and inspects them afterwards: one with all options set, one with edge
// values and one with default options.
TEST(ServeChatRequest, SendsHeadersAndBodyInOrder) {
    auto proxies = support::without_proxies();
    testkit::HttpServer server([](const testkit::HttpRequest&) { return reply_with("Notes ✓"); });

    // The options travel by different routes: auto_pull, context_size and the time limit as
    // headers, temperature, max_tokens, grammar and enable_thinking in the body, and cache_prompt
    // in both.
    ServeOptions all;
    all.temperature = 0.25;
    all.max_tokens = 512;
    all.timeout_ms = 10;
    all.grammar = "root ::= \"x\"";
    all.context_size = 8192;
    all.auto_pull = true;
    all.enable_thinking = false;
    all.cache_prompt = true;
    const auto text = serve_chat_request({server.base_url() + "", app, "tok"}, "qwen3-4b", chat, all);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Notes ✓");

    ServeOptions some;
    // JSON has no NaN, so the body must contain null for it. The empty grammar and the context
    // size 0 are left out, but cache_prompt set to false is still sent, because false differs from
    // not set.
    some.temperature = std::nan("");
    some.timeout_ms = 999999;
    some.grammar = "";
    some.context_size = 0;
    some.cache_prompt = false;
    // No messages at all still gives an empty "messages" array in the body.
    ASSERT_TRUE(serve_chat_request({server.base_url(), app, std::nullopt}, "m", {}, some));
    ASSERT_TRUE(serve_chat_request({server.base_url(), app, std::nullopt}, "m", chat, {}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/v1/chat/completions");
        EXPECT_EQ(r.header("X-Tarnwick-App"), app);
        EXPECT_EQ(r.header("X-Tarnwick-Pid"), std::to_string(::getpid()));
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // With an Expect header the client could hold back the body until the server sends an
        // interim reply.
        EXPECT_FALSE(r.header("Expect"));
    }
    using Names = std::vector<std::string>;
    // The whole list is compared, so a missing, additional or reordered header fails the test.
    EXPECT_EQ(header_names(requests[0]),
              (Names{"X-Tarnwick-App", "X-Tarnwick-Pid", "X-Tarnwick-Timeout-Ms", "Authorization",
                     "X-Tarnwick-Auto-Pull", "X-Tarnwick-Ctx-Size", "X-Tarnwick-Cache-Prompt", "Content-Type"}));
    // The 10 ms asked for are raised to the lower bound of 50 before they are sent.
    EXPECT_EQ(requests[0].header("X-Tarnwick-Timeout-Ms"), "50");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].header("X-Tarnwick-Auto-Pull"), "true");
    EXPECT_EQ(requests[0].header("X-Tarnwick-Ctx-Size"), "8192");
    EXPECT_EQ(requests[0].header("X-Tarnwick-Cache-Prompt"), "true");
    // Compared as text and not as parsed JSON, which also fixes the order of the keys, the spacing
    // and the unescaped "é".
    EXPECT_EQ(
        requests[0].body,
        R"({"model":"qwen3-4b","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Héllo"}],)"
        R"("stream":false,"temperature":0.25,"max_tokens":512,"grammar":"root ::= \"x\"","cache_prompt":true,)"
        R"("chat_template_kwargs":{"enable_thinking":false}})");

    EXPECT_EQ(header_names(requests[1]), (Names{"X-Tarnwick-App", "X-Tarnwick-Pid", "X-Tarnwick-Timeout-Ms",
                                                "X-Tarnwick-Cache-Prompt", "Content-Type"}));
    // The 999999 ms asked for are cut to the upper bound of 300000.
    EXPECT_EQ(requests[1].header("X-Tarnwick-Timeout-Ms"), "300000");
    EXPECT_EQ(requests[1].header("X-Tarnwick-Cache-Prompt"), "false");
    EXPECT_EQ(requests[1].body,
              R"({"model":"m","messages":[],"stream":false,"temperature":null,"cache_prompt":false})");

    EXPECT_EQ(header_names(requests[2]),
              (Names{"X-Tarnwick-App", "X-Tarnwick-Pid", "X-Tarnwick-Timeout-Ms", "Content-Type"}));
    // Without options the time limit header is still sent, with the default of 30 seconds.
    EXPECT_EQ(requests[2].header("X-Tarnwick-Timeout-Ms"), "30000");
}

// A given limit is clamped to 50 to 300000 ms, and a missing one becomes 30000. Zero does not mean
// "no limit": it is raised to 50 like any other small value.
TEST(ServeChatRequest, TimeLimits) {
    EXPECT_EQ(serve_timeout_ms(std::nullopt), 30000u);
    EXPECT_EQ(serve_timeout_ms(0), 50u);
    EXPECT_EQ(serve_timeout_ms(10), 50u);
    EXPECT_EQ(serve_timeout_ms(1234), 1234u);
    EXPECT_EQ(serve_timeout_ms(999999), 300000u);

    auto proxies = support::without_proxies();
    // A server that would answer only after a minute (the wait ends when the
    // server stops): the request gives up at its own limit and says so.
    testkit::HttpServer slow([](const testkit::HttpRequest&) {
        auto r = reply_with("late");
        r.delay = std::chrono::minutes(1);
        return r;
    });
    ServeOptions o;
    o.timeout_ms = 10;  // 50 ms, plus the client's slack
    // The steady clock is used because a change of the system time during the wait would distort
    // the measured duration.
    const auto started = std::chrono::steady_clock::now();
    const auto text = serve_chat_request({slow.base_url(), app, std::nullopt}, "m", chat, o);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("tarnwick serve unreachable: ")) << text.error();
    EXPECT_NE(text.error().find("timed out"), std::string::npos) << text.error();
    // Far below the 30 s a request without a limit is given, so the short
    // limit is the one that ended it.
    EXPECT_LT(took, std::chrono::seconds(20));
}

// A reply passes three stages, each with its own error: the status must be in the 200 range, the
// body must parse as JSON, and choices[0].message.content must be a string. The expected result
// holds the text on success and the error otherwise.
TEST(ServeChatRequest, Replies) {
    auto proxies = support::without_proxies();
    struct Case {
        int status;
        std::string body;
        std::string result;
        bool ok;
    };
    const auto json_reply = [](const nlohmann::json& content) {
        return nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
    };
    // An empty string is valid content, while null and 42 are reported as missing because they are
    // not strings. For a status outside the 200 range the body is quoted in the error unparsed, so
    // "model loading" does not have to be JSON.
    const std::vector<Case> cases = {
        {200, json_reply("fine"), "fine", true},
        {201, json_reply(""), "", true},
        {200, json_reply(nullptr), "missing choices[0].message.content", false},
        {200, json_reply(42), "missing choices[0].message.content", false},
        {200, R"({"choices":[]})", "missing choices[0].message.content", false},
        {200, R"({"choices":{"0":{"message":{"content":"keyed"}}}})", "keyed", true},  // a JSON pointer reads keys too
        {200, R"([1,2])", "missing choices[0].message.content", false},
        {503, "model loading", "tarnwick serve HTTP 503: model loading", false},
        {404, "", "tarnwick serve HTTP 404: ", false},
        {302, "", "tarnwick serve HTTP 302: ", false},  // redirects are not followed
    };
    for (const auto& c : cases) {
        testkit::HttpServer server([&](const testkit::HttpRequest&) {
            // The Location header is sent with each status, but matters for 302: a client that
            // followed it would send a second request, and the count below would no longer be 1.
            return testkit::HttpResponse{c.status, c.body, {{"Location", "/elsewhere"}}, {}};
        });
        const auto r = serve_chat_request({server.base_url(), app, std::nullopt}, "m", chat, {});
        EXPECT_EQ(r.has_value(), c.ok) << c.body;
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.body;
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // These statuses count as success, so the bodies reach the parser and fail there, including
    // the empty one of 204. Only the start of the error is compared, since the rest describes the
    // particular parse failure.
    for (const auto& [status, body] :
         std::vector<std::pair<int, std::string>>{{204, ""}, {200, "{\"choices\":"}, {200, "ok then"}}) {
        testkit::HttpServer server([&](const testkit::HttpRequest&) {
            return testkit::HttpResponse{status, body, {}, {}};
        });
        const auto r = serve_chat_request({server.base_url(), app, std::nullopt}, "m", chat, {});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("invalid JSON: ")) << r.error();
    }
}

TEST(ServeChatRequest, TransportFailures) {
    auto proxies = support::without_proxies();
    std::string dead_url;
    {
        // The server is destroyed at the end of the block, which leaves an address that was valid
        // a moment ago but where nothing listens any more.
        testkit::HttpServer gone([](const testkit::HttpRequest&) { return testkit::HttpResponse{}; });
        dead_url = gone.base_url();
    }
    auto r = serve_chat_request({dead_url, app, "tok"}, "m", chat, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("tarnwick serve unreachable: ")) << r.error();
    // The error text may end up in front of a user or in a log, so the token must not appear in
    // it.
    EXPECT_EQ(r.error().find("tok"), std::string::npos);

    testkit::HttpServer huge([](const testkit::HttpRequest&) {
        // One byte above the limit: 10 × 2^20 + 1 = 10485761. The error is "read failed" and not
        // "invalid JSON", so the size ends the transfer before the body is parsed.
        return testkit::HttpResponse{200, std::string((std::size_t{10} << 20) + 1, ' '), {}, {}};
    });
    r = serve_chat_request({huge.base_url(), app, std::nullopt}, "m", chat, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("tarnwick serve read failed: ")) << r.error();

    testkit::HttpServer exact([](const testkit::HttpRequest&) {
        std::string body = R"({"choices":[{"message":{"content":"x"}}]})";
        // Padded to exactly 10485760 bytes, the largest body accepted. Spaces after a JSON value
        // are allowed, so the padding does not change the parsed result.
        body.resize(std::size_t{10} << 20, ' ');
        return testkit::HttpResponse{200, body, {}, {}};
    });
    r = serve_chat_request({exact.base_url(), app, std::nullopt}, "m", chat, {});
    EXPECT_EQ(r ? *r : r.error(), "x");
}

// Two rules are tested: a loopback request goes straight to the server in spite of proxy settings,
// and a request to another address is sent without the token.
TEST(ServeChatRequest, TokenStaysOnTheMachine) {
    // A proxy in the environment must not carry a loopback request away.
    support::Env proxy{{"http_proxy", "http://192.0.2.1:9"}, {"HTTP_PROXY", "http://192.0.2.1:9"},
                       {"all_proxy", std::nullopt},          {"ALL_PROXY", std::nullopt},
                       {"no_proxy", std::nullopt},           {"NO_PROXY", std::nullopt}};
    testkit::HttpServer local([](const testkit::HttpRequest&) { return reply_with("ok"); });
    const auto r = serve_chat_request({local.base_url(), app, "tok"}, "m", chat, {});
    ASSERT_TRUE(r) << r.error();
    // The request arrived at the local server itself, so it did not take the configured proxy.
    ASSERT_EQ(local.requests().size(), 1u);
    EXPECT_EQ(local.requests()[0].header("Authorization"), "Bearer tok");

    const auto address = testkit::non_loopback_ipv4();
    // The skip comes after the loopback half, so that part is checked on each machine.
    if (!address) GTEST_SKIP() << "this machine has no address outside loopback";
    // The proxy settings from the start of the test would now apply, because the next server is
    // not on loopback. They are cleared so that the request can reach it.
    auto direct = support::without_proxies();
    testkit::HttpServer remote([](const testkit::HttpRequest&) { return reply_with("ok"); }, *address);
    support::Env env{{"TARNWICK_SERVE_URL", remote.base_url() + "/"}, {"TARNWICK_AUTH_TOKEN", "tok"}};
    const testkit::TempDir store;
    const auto found = find_model_server(store.path(), app);
    ASSERT_TRUE(found);
    // The token is present in the result of find_model_server even for this address. It must
    // therefore be serve_chat_request that leaves it out, and without this check the test could
    // pass merely because no token was found.
    ASSERT_EQ(found->token, "tok");
    const auto answer = serve_chat_request(*found, "m", chat, {});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(remote.requests().size(), 1u);
    // The request itself succeeds and only the Authorization header is missing, so a server on
    // another machine can be used but does not get the token.
    EXPECT_FALSE(remote.requests()[0].header("Authorization"));
}
