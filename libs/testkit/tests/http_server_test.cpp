// The test HTTP server, driven by another process over real sockets.
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Sends, in order: a POST with a body, a chunked POST, a connection that
// closes halfway through its head, a slow request that gives up, and a GET.
// Prints one line per answer.
const char* client = R"(
import http.client, socket, sys
port = int(sys.argv[1])
def show(r):
    print(r.status, r.getheader("X-Answer"), r.getheader("Connection"), r.read().decode())
c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
c.request("POST", "/v1/echo?x=1", body=b"h\xc3\xa9llo", headers={"X-One": "1", "x-two": " 2 "})
show(c.getresponse()); c.close()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
c.request("POST", "/chunked", body=iter([b"ab", b"cd"]), encode_chunked=True)
show(c.getresponse()); c.close()
s = socket.create_connection(("127.0.0.1", port)); s.sendall(b"GET /half HTTP/1.1\r\nHost: x"); s.close()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=0.1)
c.request("GET", "/slow")
try:
    c.getresponse(); print("slow answered")
except OSError:
    print("slow timed out")
c.close()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
c.request("GET", "/last")
show(c.getresponse()); c.close()
)";

}  // namespace

TEST(HttpServer, ServesAnotherProcess) {
    // Atomic because the handler runs while this thread is blocked in run_python, so on another
    // thread.
    std::atomic<int> calls = 0;
    testkit::HttpServer server([&](const testkit::HttpRequest& r) {
        ++calls;
        testkit::HttpResponse answer{201, r.method + " " + r.path() + " " + r.body, {{"X-Answer", "yes"}}, {}};
        // Four times the client's timeout of 0.1 seconds, so the client has given up before this
        // answer is due.
        if (r.path() == "/slow") answer.delay = std::chrono::milliseconds(400);
        return answer;
    });
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));

    const auto result = testkit::run_python({"-c", client, std::to_string(server.port())});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The 400 line shows None for X-Answer because the server refused that request itself, without
    // the handler. The space after /last precedes an empty body.
    EXPECT_EQ(result.out,
              "201 yes close POST /v1/echo héllo\n"
              "400 None close chunked requests are not supported\n"
              "slow timed out\n"
              "201 yes close GET /last \n");

    const auto requests = server.requests();
    // The three are echo, slow and last; the slow one counts although its client left. An
    // assertion, since the lines below index up to 2.
    ASSERT_EQ(requests.size(), 3u);  // neither the chunked nor the broken one reached the handler
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/echo?x=1");
    EXPECT_EQ(requests[0].body, "h\xc3\xa9llo");
    EXPECT_EQ(requests[0].header("x-one"), "1");
    EXPECT_EQ(requests[0].header("X-Two"), "2");
    // Counted in bytes: "h" is 1, "é" is 2 and "llo" is 3.
    EXPECT_EQ(requests[0].header("content-length"), "6");
    EXPECT_FALSE(requests[0].header("X-Three"));
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.push_back(name);
    // Python's http.client sends its own three headers before the caller's. Names keep their
    // spelling here, while the lookups above ignore case.
    const std::vector<std::string> sent_order = {"Host", "Accept-Encoding", "Content-Length", "X-One", "x-two"};
    EXPECT_EQ(names, sent_order);
    EXPECT_EQ(requests[1].path(), "/slow");
    EXPECT_EQ(requests[2].path(), "/last");
}

TEST(HttpServer, StopsWhileAnswerIsDelayed) {
    // Taken outside the block, so the time includes the server's destructor at the closing brace.
    const auto started = std::chrono::steady_clock::now();
    {
        testkit::HttpServer server([](const testkit::HttpRequest&) {
            // The delay of 60 seconds is far above the limit of 10 checked below, so the test
            // passes only if destruction cuts the wait short.
            return testkit::HttpResponse{200, "", {}, std::chrono::milliseconds(60000)};
        });
        // The client sends a whole request and exits without reading the answer. The loop after it
        // waits until the server has recorded that request; otherwise the server could be
        // destroyed with no answer pending and the test would prove nothing.
        const auto result =
            testkit::run_python({"-c",
                                 "import socket,sys; s=socket.create_connection(('127.0.0.1',int(sys.argv[1])));"
                                 "s.sendall(b'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')",
                                 std::to_string(server.port())});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}
