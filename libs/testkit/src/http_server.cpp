/*
 * Runs a listening socket and one worker thread that takes a connection from accept to close
 * before looking at the next. The bytes of a connection are gathered into a buffer, split into
 * head and body, recorded under a mutex and given to the handler, whose response is then written
 * out. Malformed or oversized requests are answered directly and neither recorded nor passed on.
 * Waiting for sockets and for a response delay watches the stop token, so destroying the server
 * ends these waits early, but a running handler is waited for.
 */
#include "testkit/http_server.hpp"
#include <kit-process/unique_fd.hpp>
#include <kit-text/text.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

namespace testkit {

namespace {

// Checked between reads, so the buffer can pass this limit by up to one read before the request is
// refused.
constexpr std::size_t max_head_bytes = 1 << 20;
constexpr std::size_t max_body_bytes = std::size_t{64} << 20;
// A client that stays silent this long loses its connection, so a stuck
// client cannot hold the server (and the test) forever.
constexpr auto idle_limit = std::chrono::seconds(10);

using Fd = kit::process::UniqueFd;

using kit::text::ascii_iequal;

// Returns a view into the caller's text, so the result is valid only as long as that text.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Statuses outside this list still work; they go out with the neutral phrase "Status".
const char* reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Content Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Waits until `fd` is readable; false when the server stops or the client
// stayed silent too long.
bool wait_readable(int fd, std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    while (!stop.stop_requested()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 20 ms, so a stop request is noticed quickly even when the deadline is
        // seconds away.
        const int n = ::poll(&p, 1, 20);
        if (n > 0) return true;
        // An interrupted poll goes round again and is measured against the same deadline.
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

// Reads more bytes into `data`; false at end of stream, error or stop.
bool read_more(int fd, std::string& data, std::stop_token stop) {
    // The idle limit starts afresh on each call, so a slow client that keeps sending is not cut
    // off, only a silent one.
    if (!wait_readable(fd, stop, std::chrono::steady_clock::now() + idle_limit)) return false;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that could end the test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void send_response(int fd, const HttpResponse& response) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
    for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
    // Added after the handler's own headers without looking for duplicates, so a handler must not
    // set these two itself.
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
    send_all(fd, head);
    send_all(fd, response.body);
}

// After the answer: close our side and read what the client may still send,
// so that closing the socket does not reset the connection before the client
// has read the answer.
void finish(int fd, std::stop_token stop) {
    ::shutdown(fd, SHUT_WR);
    // One deadline for the whole drain: a client that keeps sending can hold the server here for
    // about half a second, not longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char buf[4096];
    while (wait_readable(fd, stop, deadline)) {
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

HttpResponse plain(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "text/plain");
    return r;
}

}  // namespace

// Without a "?" find gives npos, and substr then returns the whole target.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequal(n, name)) return v;
    return std::nullopt;
}

// Lives on the heap so that the worker thread can hold a plain pointer to it. The mutex guards
// requests; handler, address and port are set before the thread starts and only read afterwards.
struct HttpServer::State {
    Handler handler;
    std::string address;
    std::uint16_t port = 0;
    Fd listener;
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::jthread thread;  // last: stopped and joined before the rest goes

    State(Handler h, std::string a, int fd) : handler(std::move(h)), address(std::move(a)), listener(fd) {}

    void loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{listener.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            // conn owns the accepted socket and closes it at the end of this pass, whichever way
            // serve() returns.
            const Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.get() < 0) continue;
            serve(conn.get(), stop);
        }
    }

    void serve(int fd, std::stop_token stop) {
        std::string data;
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (data.size() > max_head_bytes) return send_and_finish(fd, plain(400, "request head too large"), stop);
            if (!read_more(fd, data, stop)) return;
        }
        Request request;
        // A view into data, so data must not change until the parsing below is done. Everything
        // kept in request is copied out as strings for that reason.
        const std::string_view head(data.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.rfind(' ');
        // Two different spaces are required: "GET /x" has only one, so both searches find position
        // 3 and the line is refused.
        if (sp1 == std::string_view::npos || sp2 == sp1 || !request_line.substr(sp2 + 1).starts_with("HTTP/1."))
            return send_and_finish(fd, plain(400, "bad request line"), stop);
        request.method = std::string(request_line.substr(0, sp1));
        request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));

        // head excludes the final blank line, so the last header has no line break after it and is
        // the one that sets line_end to npos. A request without headers skips the loop.
        while (line_end != std::string_view::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string_view line =
                head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0)
                return send_and_finish(fd, plain(400, "bad header line"), stop);
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim_ows(line.substr(colon + 1))));
        }

        if (request.header("Transfer-Encoding"))
            return send_and_finish(fd, plain(400, "chunked requests are not supported"), stop);
        std::size_t length = 0;
        if (const auto cl = request.header("Content-Length")) {
            // At most 12 digits keeps the number far below the range of stoull, so the conversion
            // cannot throw. The real size limit is applied after it.
            if (cl->empty() || cl->size() > 12 ||
                !std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; }))
                return send_and_finish(fd, plain(400, "bad Content-Length"), stop);
            length = std::stoull(*cl);
            if (length > max_body_bytes) return send_and_finish(fd, plain(413, "request body too large"), stop);
        }
        // Such a client may hold its body back until it hears this. Sent only after the length
        // checks, so a body that is too large gets 413 instead of an invitation.
        if (const auto expect = request.header("Expect"); expect && ascii_iequal(*expect, "100-continue"))
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

        // Reads do not stop at the end of the head, so what remains in data is already the start
        // of the body.
        data.erase(0, head_end + 4);
        while (data.size() < length)
            if (!read_more(fd, data, stop)) return;
        // Cuts off bytes beyond the declared length. Each connection serves one request, so there
        // is no next request to save them for.
        data.resize(length);
        request.body = std::move(data);

        {
            // Recorded before the handler is called, so the list also shows requests whose handler
            // failed or whose answer was still delayed.
            const std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        HttpResponse response;
        try {
            // An exception leaving the thread function would end the whole process, so a
            // std::exception is turned into a 500 that shows its message to the client.
            response = handler(request);
        } catch (const std::exception& e) {
            response = plain(500, fmt::format("handler failed: {}", e.what()));
        }
        if (response.delay.count() > 0) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate stays false, so the wait ends only by timeout or by the stop token.
            // The mutex is local because nothing else takes part.
            cv.wait_for(lock, stop, response.delay, [] { return false; });
            if (stop.stop_requested()) return;
        }
        send_and_finish(fd, response, stop);
    }

    static void send_and_finish(int fd, const HttpResponse& response, std::stop_token stop) {
        send_response(fd, response);
        finish(fd, stop);
    }
};

HttpServer::HttpServer(Handler handler, const std::string& address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error(fmt::format("testkit: not an IPv4 address: {}", address));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(fmt::format("testkit: socket failed: {}", std::strerror(errno)));
    // State takes over the descriptor before bind and listen, so a throw below releases it along
    // with state_.
    state_ = std::make_unique<State>(std::move(handler), address, fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error(fmt::format("testkit: cannot listen on {}: {}", address, std::strerror(errno)));
    // Port 0 was bound, so the port chosen by the system has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    state_->port = ntohs(addr.sin_port);
    // Started last, once the port is stored. It captures the State pointer and not this, because
    // State is what the loop works on.
    state_->thread = std::jthread([state = state_.get()](std::stop_token stop) { state->loop(stop); });
}

HttpServer::~HttpServer() {
    // Joined before state_ is destroyed, since the thread uses the handler, the listener and the
    // request list until it returns.
    if (state_ && state_->thread.joinable()) {
        state_->thread.request_stop();
        state_->thread.join();
    }
}

std::string HttpServer::base_url() const { return fmt::format("http://{}:{}", state_->address, state_->port); }

std::uint16_t HttpServer::port() const { return state_->port; }

std::vector<HttpServer::Request> HttpServer::requests() const {
    // The worker may be appending at this moment, so the copy is made under the lock.
    const std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::optional<std::string> non_loopback_ipv4() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    // Frees the list on every return path, including the one from inside the loop.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface may have no address at all, so the null check has to come before the family
        // is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::string(text);
    }
    return std::nullopt;
}

}  // namespace testkit
