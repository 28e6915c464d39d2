// The engine's sync listener over real sockets on loopback: what it binds
// and records, and what it does with connections that never become a proven
// peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"
#include "vobi-app/lan/sync_host.hpp"
#include "vobi-core/lan/identity.hpp"
#include "vobi-core/lan/listener_port.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace {

using namespace vobi::app;
using namespace std::chrono_literals;

struct Client {
    int fd = -1;
    explicit Client(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~Client() { ::close(fd); }
    void send_bytes(std::string_view bytes) const { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // True when the listener closed the connection within `wait`, having
    // sent nothing (a close over unread bytes arrives as a reset); false
    // when it is still open then.
    bool closed_silently_within(std::chrono::milliseconds wait) const {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
};

// A support folder that belongs to a library, as founding leaves it.
struct PairedFolder {
    testkit::TempDir dir;
    std::shared_ptr<const vobi::Clock> clock = std::make_shared<vobi::SystemClock>();
    PairedFolder() {
        const auto identity = vobi::lan::load_or_create_identity(dir.path());
        auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(dir.path()), identity->device_id);
        EXPECT_TRUE(vobi::sync::sync_meta_set(*store, "library", "00112233445566778899aabbccddeeff"));
    }
    std::optional<std::string> meta(std::string_view key) {
        const auto identity = vobi::lan::read_sync_identity(dir.path());
        auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(dir.path()), identity->device_id);
        return *vobi::sync::sync_meta_get(*store, key);
    }
};

// Every file under the folder with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> snapshot(
    const std::filesystem::path& folder) {
    std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) out[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
    }
    return out;
}

TEST(SyncListener, StoredPortsAreReadAsTheirDecimalTextOnly) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {{"8080", 8080},
                          {"+8080", 8080},
                          {"0", std::nullopt},
                          {"65536", std::nullopt},
                          {"-1", std::nullopt},
                          {" 80", std::nullopt},
                          {"", std::nullopt},
                          {"80x", std::nullopt},
                          {"65535", 65535},
                          {"++1", std::nullopt},
                          {"008080", 8080},
                          {"+008080", 8080},
                          {"0000", std::nullopt},
                          {"000065535", 65535},
                          {"0065536", std::nullopt},
                          {"+", std::nullopt},
                          {"99999999999999999999999", std::nullopt},
                          {"8080 ", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(vobi::lan::parse_listener_port(c.text), c.port) << c.text;
}

TEST(SyncListener, ATakenPortFallsBackToAChosenOneThatIsRecordedAndAskedForNext) {
    PairedFolder folder;
    const ListenOptions options{.host = "127.0.0.1", .limits = {}};
    auto first = start_lan_sync(folder.dir.path(), folder.clock, options);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(folder.meta("listener_port"), std::to_string(first->port()));
    // The recorded port is taken by the first listener: the second binds
    // another and records that one.
    auto second = start_lan_sync(folder.dir.path(), folder.clock, options);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->port(), first->port());
    EXPECT_EQ(folder.meta("listener_port"), std::to_string(second->port()));
}

TEST(SyncListener, ConnectionsThatAreNotAProvenPeerAreClosedAndChangeNothing) {
    PairedFolder folder;
    testkit::write_file(folder.dir / "settings.json", R"({"memory":{"enabled":true}})");
    const PeerLimits limits{.max_threads = 8, .timeout = 400ms};
    auto listener = bind_sync_listener(folder.dir.path(), "127.0.0.1:0", folder.clock, limits);
    ASSERT_TRUE(listener) << listener.error();
    const auto before = snapshot(folder.dir.path());

    struct Case {
        std::string_view name;
        std::string bytes;
    };
    // A first frame of 48 bytes that is no handshake of a known key.
    const std::string stranger = std::string("K\x00\x30", 3) + std::string(48, '\x07');
    const Case cases[] = {
        {"a wrong first byte", "X"},   {"a silent connection", ""},
        {"a marker and silence", "K"}, {"half a frame", std::string("K\x00\x30", 3) + std::string(20, '\x01')},
        {"an unknown key", stranger},
    };
    for (const Case& c : cases) {
        Client client(listener->port());
        client.send_bytes(c.bytes);
        EXPECT_TRUE(client.closed_silently_within(5s)) << c.name;
    }
    EXPECT_EQ(snapshot(folder.dir.path()), before);
}

TEST(SyncListener, AFrameTrickledInDoesNotOutlastTheTimeOut) {
    PairedFolder folder;
    const PeerLimits limits{.max_threads = 8, .timeout = 300ms};
    auto listener = bind_sync_listener(folder.dir.path(), "127.0.0.1:0", folder.clock, limits);
    ASSERT_TRUE(listener);
    Client client(listener->port());
    client.send_bytes(std::string("K\xff\xff", 3));
    // One byte every 100 ms would keep a per-receive time-out waiting for
    // 65535 bytes; the deadline of the marker closes it. The 8 s given up
    // after are far past that deadline, yet short of the default time-out.
    bool closed = false;
    for (int sent = 0; !closed && sent < 80; ++sent) {
        closed = client.closed_silently_within(100ms);
        if (!closed) client.send_bytes("x");
    }
    EXPECT_TRUE(closed);
}

TEST(SyncListener, ThePeerOverTheCapIsClosedAtOnceAndTheOthersStayOpen) {
    PairedFolder folder;
    const PeerLimits limits{.max_threads = 8, .timeout = 20s};
    auto listener = bind_sync_listener(folder.dir.path(), "127.0.0.1:0", folder.clock, limits);
    ASSERT_TRUE(listener);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<Client>(listener->port()));
        idle.back()->send_bytes("K");
    }
    // The ninth is closed long before any time-out of the eight.
    Client ninth(listener->port());
    ninth.send_bytes("K");
    EXPECT_TRUE(ninth.closed_silently_within(10s));
    for (const auto& client : idle) EXPECT_FALSE(client->closed_silently_within(0ms));
    // A slot freed is a slot taken again, once the listener has seen that
    // peer go: until then each new peer is refused at once, so the tries are
    // bounded by time, not by their number.
    idle.pop_back();
    bool served = false;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!served && std::chrono::steady_clock::now() < give_up) {
        Client next(listener->port());
        next.send_bytes("K");
        served = !next.closed_silently_within(50ms);
    }
    EXPECT_TRUE(served);
}

// Dropping the listener ends its sessions at once, however long their
// time-out, and joins them: every peer sees its connection closed.
TEST(SyncListener, DroppingTheListenerEndsAndJoinsItsSessions) {
    PairedFolder folder;
    const PeerLimits limits{.max_threads = 8, .timeout = 60s};
    auto listener = bind_sync_listener(folder.dir.path(), "127.0.0.1:0", folder.clock, limits);
    ASSERT_TRUE(listener);
    std::vector<std::unique_ptr<Client>> peers;
    // Silent, a marker alone, and a marker with half a frame's length.
    for (const std::string_view bytes : {std::string_view(), std::string_view("K"), std::string_view("K\x00\x30", 3)}) {
        peers.push_back(std::make_unique<Client>(listener->port()));
        peers.back()->send_bytes(bytes);
    }
    for (const auto& peer : peers) EXPECT_FALSE(peer->closed_silently_within(50ms));
    listener = std::unexpected(std::string());  // stops, shuts down, joins
    for (const auto& peer : peers) EXPECT_TRUE(peer->closed_silently_within(0ms));
}

// The service's thread returns once asked to stop, though it waits 5 s
// between its looks for a library; its listener then goes as above.
TEST(SyncListener, TheServiceStopsWhenAsked) {
    testkit::TempDir unpaired;
    std::jthread service([&](std::stop_token stop) {
        run_sync_service(unpaired.path(), std::make_shared<vobi::SystemClock>(), ListenOptions{}, stop);
    });
    service.request_stop();
    service.join();
}

}  // namespace
