// vobi-sync-probe: a test-only program over the engine's own LAN host code.
// It stands in for what no part of the product does (enrolling a second
// device, connecting to a peer) so that two real processes can sync.
//
//   identity <support>                       {"device","noise"}, made when missing
//   found <support>                          found (or complete) the library
//   enrol <support> <device> <noise> <name> <platform>
//                                            device rows signed by this device, new epoch
//   seed <from> <to>                         the library id and the device and epoch rows
//   remove <support> <device>                tombstone and new epoch
//   listen <support> [host] [timeout ms]     the engine's sync service, forever
//   connect <support> <host:port> <device> [timeout ms]
//                                            one session as the connecting side
//
// Output is one JSON object a line; the exit status is 0 on success (for
// connect: the exchange completed and both sides said goodbye).
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vobi-core/lan/device_rows.hpp>
#include <vobi-core/lan/identity.hpp>
#include <vobi-core/lan/lan_constants.hpp>
#include <vobi-core/lan/paired_devices.hpp>
#include <vobi-core/records/hex_text.hpp>
#include <vobi-core/sync/sync_queries.hpp>
#include <vobi-core/sync/store_replica.hpp>

#include "vobi-app/lan/sync_host.hpp"

namespace {

using namespace vobi;
using nlohmann::json;
namespace fs = std::filesystem;

// Prints the error as a JSON line on standard output, where results go too, and returns exit
// status 1, so a command can end with "return fail(...)".
int fail(const std::string& text) {
    std::cout << json{{"error", text}}.dump() << "\n";
    return 1;
}

// Makes an identity when the folder has none, so a command that goes through here also works on a
// new folder. The reason for a failure is dropped; callers report a fixed text.
std::optional<lan::SyncIdentity> identity_at(const fs::path& support) {
    auto identity = lan::load_or_create_identity(support);
    if (!identity) return std::nullopt;
    return std::move(*identity);
}

// Opens the store in the name of the identity's device. As with identity_at, the caller learns
// only that it failed, not why.
std::optional<sync::SyncStore> store_at(const fs::path& support, const lan::SyncIdentity& identity) {
    auto store = sync::sync_store_open_at(sync::sync_store_path(support), identity.device_id);
    if (!store) return std::nullopt;
    return std::move(*store);
}

std::string host_name() {
    // The buffer starts as zeros and the call is given one byte less than its size, so the last
    // byte stays zero and the text is terminated even when a long name is cut.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Counts what a session carries each way, so a run that had nothing to say
// can be told from one that did.
class CountingReplica final : public sync::SyncReplica {
public:
    // Keeps a reference and owns nothing, so the inner replica must outlive this one; run_connect
    // declares its store first for that reason.
    explicit CountingReplica(sync::SyncReplica& inner) : inner_(inner) {}
    // Rows handed out by rows_since. They are counted when read from the store, not when the peer
    // has confirmed them.
    std::size_t sent = 0;
    std::size_t received = 0;

    sync::DeviceId local_device() const override { return inner_.local_device(); }
    sync::StoreResult<sync::VersionVector> version_vector() override { return inner_.version_vector(); }
    sync::StoreResult<sync::PeerRows> rows_since(const sync::VersionVector& peer) override {
        auto rows = inner_.rows_since(peer);
        // Only a successful read has rows to count; an error is passed on as it is.
        if (rows) sent += rows->rows.size();
        return rows;
    }
    sync::StoreResult<void> apply_rows(std::span<const sync::Row> rows, double now) override {
        // Counted before they are applied, so the number says what arrived even if the store then
        // refuses it.
        received += rows.size();
        return inner_.apply_rows(rows, now);
    }
    sync::StoreResult<std::vector<sync::DeviceId>> merge_vector(const sync::VersionVector& peer, double now) override {
        return inner_.merge_vector(peer, now);
    }
    sync::StoreResult<std::vector<std::string>> list_blobs() override { return inner_.list_blobs(); }
    sync::StoreResult<std::optional<std::string>> get_blob(std::string_view hash) override {
        return inner_.get_blob(hash);
    }
    sync::StoreResult<bool> put_blob(std::string_view hash, std::string_view bytes) override {
        return inner_.put_blob(hash, bytes);
    }
    sync::StoreResult<sync::ObjectDigests> object_digests() override { return inner_.object_digests(); }
    sync::StoreResult<std::vector<sync::Row>> object_rows(std::span<const sync::ObjectKey> objects) override {
        return inner_.object_rows(objects);
    }
    sync::StoreResult<std::optional<sync::VersionEntry>> line_from_peer(const sync::DeviceId& peer) override {
        return inner_.line_from_peer(peer);
    }
    sync::StoreResult<void> keep_line_from_peer(const sync::DeviceId& peer, const sync::VersionEntry& line) override {
        return inner_.keep_line_from_peer(peer, line);
    }

private:
    sync::SyncReplica& inner_;
};

// Turns a session event into one line of JSON. Failed adds its code as a number and PeerRefused
// its word; the others are told by their name alone.
std::string event_json(const lan::SessionEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, lan::Synced>) return json{{"event", "Synced"}}.dump();
            if constexpr (std::is_same_v<E, lan::ClockSkew>) return json{{"event", "ClockSkew"}}.dump();
            if constexpr (std::is_same_v<E, lan::ProtocolTooOld>) return json{{"event", "ProtocolTooOld"}}.dump();
            if constexpr (std::is_same_v<E, lan::Failed>) {
                return json{{"event", "Failed"}, {"code", static_cast<int>(e.code)}}.dump();
            }
            if constexpr (std::is_same_v<E, lan::PeerRefused>) {
                return json{{"event", "PeerRefused"}, {"word", e.word}}.dump();
            }
        },
        event);
}

// Returns a connected socket, which the caller must close, or -1 when the address has no colon,
// does not resolve or cannot be reached.
int connect_to(const std::string& address) {
    // The last colon divides host from port, so an IPv6 host keeps its own colons: "::1:4000"
    // gives "::1" and "4000".
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return -1;
    addrinfo hints{};
    // Without a socket type the resolver would list the same address once for each kind of socket.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    // Tries the resolved addresses in order and stops at the first that connects, so a name with
    // an unreachable IPv6 address can still be reached over IPv4.
    for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // Back to -1, so the loop goes on to the next address and a failure on the last one is
            // returned as such.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Runs one session as the connecting side. Everything that can fail locally (the id, the identity,
// the store, the paired devices, the session itself) is settled before the socket is opened, so a
// local refusal never reaches the peer.
int run_connect(const fs::path& support, const std::string& address, const std::string& peer_hex,
                const app::PeerLimits& limits) {
    const auto peer = decode_hex_32(peer_hex);
    if (!peer) return fail("bad device id");
    // Not identity_at: a folder without an identity ends the run here instead of getting a new
    // one, which no peer would have enrolled.
    auto identity = lan::read_sync_identity(support);
    if (!identity) return fail("no identity");
    auto recorder = sync::sync_store_open(support, identity->device_id, app::sync_recorder_settings());
    if (!recorder) return fail(recorder.error().message());
    // The recorder now belongs to the replica; from here on it is reached through
    // store.recorder().
    sync::StoreReplica store(std::move(*recorder));
    (void)sync::sync_refresh_local_rows(store.recorder(), SystemClock().clock_wall_now());
    // Loaded after the local rows were refreshed. The identity is still needed here, so this must
    // stay before the next step moves it away.
    auto paired = lan::sync_load_paired_devices(store.recorder().store, *identity);
    if (!paired) return fail(paired.error().message());
    // The session takes over the paired devices and the identity; neither may be used after this
    // line.
    auto start = lan::sync_session_initiator(std::move(*paired), std::move(*identity), *peer);
    if (!start) return fail("session refused locally, code " + std::to_string(static_cast<int>(start.error())));
    const int fd = connect_to(address);
    if (fd < 0) return fail("cannot connect");
    // The opening bytes are the marker followed directly by the session's first message, so a
    // message of n bytes makes a buffer of n + 1.
    std::vector<std::uint8_t> first{lan::connection_marker};
    first.insert(first.end(), start->first.bytes.begin(), start->first.bytes.end());
    // Wrapped around the store so that the session's reads and writes pass through the counters.
    CountingReplica replica(store);
    bool synced = false;
    const SystemClock clock;
    app::run_sync_connection(fd, start->session, replica, store.recorder(), clock, first, limits,
                             app::ConnectionHooks{.on_authenticated = {}, .on_event = [&](const lan::SessionEvent& e) {
                                                      // Stays true once a Synced event has come, whatever
                                                      // events follow it.
                                                      synced = synced || std::holds_alternative<lan::Synced>(e);
                                                      std::cout << event_json(e) << "\n";
                                                  }});
    ::close(fd);
    // Closed: both sides said goodbye, so neither hung up on the other
    // before the end.
    const bool closed = lan::sync_session_closed(start->session);
    std::cout << json{{"sent_rows", replica.sent},
                      {"received_rows", replica.received},
                      {"synced", synced},
                      {"closed", closed}}
                     .dump()
              << "\n";
    // Both are needed: a session can report Synced and still be cut off before the goodbyes.
    // Status 2 means the session ran but did not finish, while fail gives 1.
    return synced && closed ? 0 : 2;
}

// Gives a second folder the library and its device and epoch rows without any network, so that two
// stores can start from the same members.
int run_seed(const fs::path& from, const fs::path& to) {
    auto from_identity = lan::read_sync_identity(from);
    // The target may be a new folder and gets its identity here, while the source must already
    // have one.
    auto to_identity = identity_at(to);
    if (!from_identity || !to_identity) return fail("no identity");
    auto source = store_at(from, *from_identity);
    auto target = store_at(to, *to_identity);
    if (!source || !target) return fail("cannot open a store");
    auto library = sync::sync_meta_get(*source, sync::meta_key::library);
    // Two different cases end here: the read failed, or it worked and the store has no library id
    // yet.
    if (!library || !*library) return fail("not in a library");
    if (!sync::sync_meta_set(*target, sync::meta_key::library, **library)) return fail("cannot write the library");
    std::vector<sync::Row> rows;
    // The rows of both kinds are gathered first and applied in one call, so a failed read leaves
    // the target with no rows at all, though its library id is already written.
    for (const std::string_view kind : {"device", "epoch"}) {
        auto objects = sync::sync_list_objects(*source, kind);
        if (!objects) return fail(objects.error().message());
        for (const std::string& object : *objects) {
            auto of = sync::sync_rows_of_object(*source, kind, object);
            if (!of) return fail(of.error().message());
            rows.insert(rows.end(), of->begin(), of->end());
        }
    }
    // These rows were made in another store, so they go in through sync_apply_incoming; enrol
    // writes its own with sync_apply_local.
    if (auto applied = sync::sync_apply_incoming(*target, rows, SystemClock().clock_wall_now()); !applied) {
        return fail(applied.error().message());
    }
    // The number of rows read from the source, whether or not the target had some of them already.
    std::cout << json{{"rows", rows.size()}}.dump() << "\n";
    return 0;
}

// Chooses the command. The first four open what they need themselves; found, enrol and remove
// share the identity and store opened further down. A known command with the wrong number of
// arguments matches no branch and ends as an unknown one, after that shared opening.
int run(const std::vector<std::string>& args) {
    if (args.size() < 2) return fail("usage: vobi-sync-probe <command> <support> ...");
    const std::string& command = args[0];
    const fs::path support = args[1];
    const double now = SystemClock().clock_wall_now();
    // Describes this machine; only found uses it.
    const lan::DeviceInfo info{.name = host_name(), .platform = "linux", .version = "0.2.5", .proto = 1, .rank = 1};
    if (command == "identity") {
        auto identity = lan::load_or_create_identity(support);
        if (!identity) return fail(identity.error());
        // Only the public half of the noise key is printed. The two hex values are what enrol on
        // the other device takes as its device and noise arguments.
        std::cout << json{{"device", encode_hex(identity->device_id)},
                          {"noise", encode_hex(lan::x25519_public_key(identity->noise_secret.span()))}}
                         .dump()
                  << "\n";
        return 0;
    }
    if (command == "seed" && args.size() == 3) return run_seed(support, args[2]);
    if (command == "connect" && (args.size() == 4 || args.size() == 5)) {
        app::PeerLimits limits;
        // Without this argument the default of PeerLimits stands. Text that is no number makes
        // stoll throw, which main turns into an error line.
        if (args.size() == 5) limits.timeout = std::chrono::milliseconds(std::stoll(args[4]));
        return run_connect(support, args[2], args[3], limits);
    }
    if (command == "listen") {
        app::ListenOptions options;
        if (args.size() > 2) options.host = args[2];
        if (args.size() > 3) options.limits.timeout = std::chrono::milliseconds(std::stoll(args[3]));
        app::run_sync_service(support, std::make_shared<SystemClock>(), options);  // until killed
        return 0;
    }
    // From here on a missing identity is made, so found works on an empty folder.
    auto identity = identity_at(support);
    if (!identity) return fail("no identity");
    auto store = store_at(support, *identity);
    if (!store) return fail("cannot open the store");
    if (command == "found") {
        auto library = lan::sync_repair_library(*store, *identity, info, now);
        if (!library) return fail(library.error().message());
        std::cout << json{{"library", *library}}.dump() << "\n";
        return 0;
    }
    if (command == "enrol" && args.size() == 6) {
        const auto device = decode_hex_32(args[2]);
        const auto noise = decode_hex_32(args[3]);
        // Both keys are decoded before anything is written, so a bad one leaves the store as it
        // was.
        if (!device || !noise) return fail("bad key");
        const lan::DeviceInfo other{.name = args[4], .platform = args[5], .version = "0.2.5", .proto = 1, .rank = 1};
        // The rows carry the other device's keys and details together with this device's id. They
        // are written before the epoch is rotated, and if that write fails the epoch stays as it
        // is.
        if (!sync::sync_apply_local(*store, lan::make_device_rows(*device, *noise, other, identity->device_id), now)) {
            return fail("cannot write the device rows");
        }
        auto epoch = lan::sync_rotate_epoch(*store, *identity, now);
        if (!epoch) return fail(epoch.error().message());
        std::cout << json{{"epoch", *epoch}}.dump() << "\n";
        return 0;
    }
    if (command == "remove" && args.size() == 3) {
        const auto device = decode_hex_32(args[2]);
        if (!device) return fail("bad device id");
        // One call does both steps and returns the new epoch, which is printed in the same form as
        // after enrol.
        auto epoch = lan::sync_remove_paired_device(*store, *identity, *device, now);
        if (!epoch) return fail(epoch.error().message());
        std::cout << json{{"epoch", *epoch}}.dump() << "\n";
        return 0;
    }
    return fail("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
    // Leaves out the program name, so args[0] is the command and args[1] the support folder.
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const std::exception& e) {
        // An exception, such as from a timeout that is no number, ends like other errors: one JSON
        // line and status 1.
        return fail(e.what());
    }
}
