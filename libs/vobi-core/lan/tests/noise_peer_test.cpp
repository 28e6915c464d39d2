// The handshake and transport against an independent Noise implementation
// (python3-dissononce): a golden transcript with fixed ephemeral keys, and
// live sessions in both directions over a socketpair.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lan_test_support.hpp"
#include "testkit/testkit.hpp"

// POSIX leaves this declaration to the program; it passes the test's own environment on to the
// spawned peer.
extern char** environ;

namespace {

using namespace lantest;

// Debian's interpreter: it is the one with dissononce.
constexpr const char* system_python = "/usr/bin/python3";

std::string peer_script() { return (testkit::source_dir() / "libs/vobi-core/lan/tests/noise_peer.py").string(); }

std::array<std::uint8_t, 32> filled(std::uint8_t byte) {
    std::array<std::uint8_t, 32> out{};
    out.fill(byte);
    return out;
}

// Gives the same bytes on every call, which pins the ephemeral key. The count comes from the
// request, so it must not exceed 32 bytes.
RandomSource fixed(std::array<std::uint8_t, 32> bytes) {
    return [bytes](std::span<std::uint8_t> out) {
        std::copy_n(bytes.begin(), out.size(), out.begin());
        return true;
    };
}

TEST(NoisePeer, GoldenTranscriptMatchesByteForByte) {
    // si and sr are the static secrets of initiator and responder, ei and er their ephemeral ones;
    // distinct fill bytes make a mix-up show in the transcript.
    const auto si = filled(1), ei = filled(2), sr = filled(3), er = filled(4);
    const auto result = testkit::run({system_python, peer_script(), "golden", vobi::encode_hex(si),
                                      vobi::encode_hex(ei), vobi::encode_hex(sr), vobi::encode_hex(er)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto golden = nlohmann::json::parse(result.out);

    // In the KK pattern both sides know the other's static public key beforehand, so each starts
    // from its own secret and the peer's public key.
    NoiseHandshake i = noise_kk_start(true, si, x25519_public_key(sr));
    NoiseHandshake r = noise_kk_start(false, sr, x25519_public_key(si));
    Bytes m1, m2, payload;
    // Every message advances the state of both sides, so writes and reads have to alternate in
    // exactly this order before the split.
    ASSERT_TRUE(noise_write_message(i, {}, m1, fixed(ei)));
    ASSERT_TRUE(noise_read_message(r, m1, payload));
    ASSERT_TRUE(noise_write_message(r, {}, m2, fixed(er)));
    ASSERT_TRUE(noise_read_message(i, m2, payload));
    // A 32-byte ephemeral public key plus the 16-byte tag of an empty payload.
    EXPECT_EQ(m1.size(), 48u);
    EXPECT_EQ(m2.size(), 48u);
    auto ti = noise_split(i);
    auto tr = noise_split(r);
    ASSERT_TRUE(ti && tr);
    const std::string ping = "ping", pong = "pong";
    Bytes t1, t2;
    // Both directions are encrypted from their first nonce, so the ciphertexts also depend on each
    // side's send key being the right one of the two.
    ASSERT_TRUE(ti->send.encrypt({}, std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), 4), t1));
    ASSERT_TRUE(tr->send.encrypt({}, std::span(reinterpret_cast<const std::uint8_t*>(pong.data()), 4), t2));
    EXPECT_EQ(vobi::encode_hex(m1), golden["msg1"]);
    EXPECT_EQ(vobi::encode_hex(m2), golden["msg2"]);
    EXPECT_EQ(vobi::encode_hex(t1), golden["t1"]);
    EXPECT_EQ(vobi::encode_hex(t2), golden["t2"]);
}

TEST(NoisePeer, AllZeroDiffieHellmanFailsTheHandshake) {
    const auto si = filled(1);
    NoiseHandshake i = noise_kk_start(true, si, Key32{});  // a low-order remote key
    Bytes m1;
    // The all-zero point makes the shared secret all zero, which has to be refused while writing
    // the first message, before any byte is output.
    EXPECT_FALSE(noise_write_message(i, {}, m1));
    EXPECT_TRUE(m1.empty());
}

// A python peer on the other end of a socketpair; its output is collected
// once it exits.
class PythonPeer {
public:
    explicit PythonPeer(std::vector<std::string> args) {
        int pair[2], out[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies on 3 and 1 lack the close-on-exec flag, so they outlive the exec while the
        // original descriptors close. Otherwise the child would hold our socket end too and never
        // see it hang up.
        posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {system_python, peer_script()};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers refer into the strings of argv, which must stay unchanged until the
        // spawn; the list has to end with a null.
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, system_python, &actions, nullptr, raw.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pair[1]);
        ::close(out[1]);
        // With the child's ends closed in this process, reading stdout_ reaches end of file once
        // the peer exits.
        socket_ = pair[0];
        stdout_ = out[0];
    }
    // Cleans up when a test returns before finish. The socket is closed before the wait, so a peer
    // still reading sees the end of the stream instead of blocking the wait.
    ~PythonPeer() {
        if (socket_ >= 0) ::close(socket_);
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    int socket() const { return socket_; }
    // Closes this side of the socket, reads the peer's output and reaps it.
    nlohmann::json finish(int& status) {
        ::close(socket_);
        socket_ = -1;
        std::string text;
        char buffer[4096];
        // Drains the pipe before waiting, because a peer blocked on a full pipe would never exit.
        for (ssize_t n; (n = ::read(stdout_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::waitpid(pid_, &status, 0);
        // Marks the child as reaped, so the destructor does not wait for it again.
        pid_ = -1;
        // Parsing without exceptions turns bad output into a discarded value, which lets the
        // caller look at the exit status first.
        return nlohmann::json::parse(text, nullptr, false);
    }

private:
    pid_t pid_ = -1;
    int socket_ = -1;
    int stdout_ = -1;
};

// A stream socket may accept only part of the data, hence the loop. A failed ASSERT returns from
// this helper only, and the calling test carries on.
void write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

// Feeds what arrives until the session closes or the peer hangs up.
std::vector<SessionEvent> serve(int fd, SyncSession& session, SyncReplica& replica, double now) {
    std::vector<SessionEvent> events;
    std::uint8_t buffer[65536];
    while (!sync_session_closed(session)) {
        // Chunks follow the socket, not the frames: one read can hold part of a frame or several,
        // and the session has to reassemble them. Zero means the peer hung up.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        SessionOutput out = sync_session_feed(session, std::span(buffer, static_cast<std::size_t>(n)), replica, now);
        write_all(fd, out.bytes);
        events.insert(events.end(), out.events.begin(), out.events.end());
    }
    return events;
}

struct LiveCase {
    std::string name;
    bool we_initiate;
};

TEST(NoisePeer, LiveSessionsInBothDirections) {
    const double now = 1700000000.5;
    for (const LiveCase& c : {LiveCase{"python initiates", false}, LiveCase{"we initiate", true}}) {
        const SyncIdentity ours = identity_of(1);
        const SyncIdentity theirs = identity_of(2);
        MemoryReplica replica(ours.device_id);
        // The peer takes the opposite role, and gets its own Noise secret but only the public half
        // of ours.
        PythonPeer peer({c.we_initiate ? "responder" : "initiator", "3", vobi::encode_hex(theirs.noise_secret.span()),
                         vobi::encode_hex(x25519_public_key(ours.noise_secret.span())),
                         vobi::encode_hex(theirs.device_id), std::to_string(now)});
        PairedDevices paired = library_view(ours, {&ours, &theirs});
        SyncSession session;
        if (c.we_initiate) {
            auto start = sync_session_initiator(std::move(paired), ours, theirs.device_id);
            ASSERT_TRUE(start) << c.name;
            EXPECT_EQ(start->first.bytes.size(), 50u) << c.name;  // 00 30 and 48 bytes
            write_all(peer.socket(), start->first.bytes);
            session = std::move(start->session);
        } else {
            // A responder has nothing to send yet; its first bytes come out of serve, in reply to
            // the peer's handshake.
            session = sync_session_responder(std::move(paired), ours);
        }
        const auto events = serve(peer.socket(), session, replica, now);
        int status = 0;
        const auto report = peer.finish(status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        // The replica is empty, so no Batch comes between the two messages.
        EXPECT_EQ(report["received"], nlohmann::json::array({"Hello", "BatchesDone"})) << c.name;
        EXPECT_EQ(report["hello"]["device"], vobi::encode_hex(ours.device_id)) << c.name;
        EXPECT_EQ(report["hello"]["epoch"], std::string(epoch_id)) << c.name;
        EXPECT_EQ(report["hello"]["full"], false) << c.name;
        ASSERT_EQ(events.size(), 1u) << c.name;
        // The peer ends the session with a refusal carrying this word, and that must be the only
        // event reported.
        EXPECT_EQ(events[0], (SessionEvent{PeerRefused{theirs.device_id, "done-test"}})) << c.name;
    }
}

}  // namespace
