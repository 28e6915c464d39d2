#pragma once
// A small HTTP/1.1 server on loopback for tests: it answers from a handler
// on its own thread and records every request it read. It is a real server
// on a real socket, so child processes can talk to it as well.
//
// One connection at a time, "Connection: close" on every answer. Request
// bodies must come with Content-Length; a chunked request is answered 400.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct HttpRequest {
    std::string method;
    std::string target;  // the request target as sent ("/v1/chat/completions?x=1")
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    // The path of the target, without its query.
    std::string path() const;
    // The first header of this name (compared without case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length and Connection are added
    std::chrono::milliseconds delay{0};  // waited before answering (cut short when the server stops)
};

class HttpServer {
public:
    using Request = HttpRequest;
    using Response = HttpResponse;
    using Handler = std::function<Response(const Request&)>;

    // Listens on `address` (an IPv4 address of this machine) on a port the
    // system picks. Throws std::runtime_error when it cannot listen.
    explicit HttpServer(Handler handler, const std::string& address = "127.0.0.1");
    ~HttpServer();  // stops the thread and closes the socket
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://<address>:<port>", without a trailing "/".
    std::string base_url() const;
    std::uint16_t port() const;
    // A copy of every request read so far, in arrival order.
    std::vector<Request> requests() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The first IPv4 address of this machine outside 127.0.0.0/8, if it has one.
std::optional<std::string> non_loopback_ipv4();

}  // namespace testkit
