// Framing, the responder's refusals and fragments.

#include <gtest/gtest.h>

#include "lan_test_support.hpp"

namespace {

using namespace lantest;

// Puts the body's length in front as two bytes, high byte first, not counting those two bytes: a
// body of 40 bytes starts with 0x00 0x28. The body must stay within 65535 bytes, as higher bits of
// the length are lost.
Bytes frame_of(std::span<const std::uint8_t> body) {
    Bytes out(body.size() + 2);
    out[0] = static_cast<std::uint8_t>(body.size() >> 8);
    out[1] = static_cast<std::uint8_t>(body.size() & 0xFF);
    std::copy(body.begin(), body.end(), out.begin() + 2);
    return out;
}

// Each case must look the same from outside: no bytes sent, a single unknown_peer failure, a
// closed session, no peer recorded and no call on the replica.
TEST(SyncSession, RespondersStaySilentToKeysTheyDoNotHold) {
    const SyncIdentity me = identity_of(1), known = identity_of(2), stranger = identity_of(3);
    struct Case {
        std::string name;
        const SyncIdentity* initiator;
        std::function<void(PairedDevices&)> adjust;  // the responder's view
        bool zero_frame = false;
    };
    const Case cases[] = {
        {.name = "unknown key", .initiator = &stranger, .adjust = [](PairedDevices&) {}},
        {.name = "deleted device",
         .initiator = &known,
         .adjust = [&](PairedDevices& p) { p.deleted.insert(known.device_id); }},
        {.name = "own key", .initiator = &me, .adjust = [](PairedDevices&) {}},
        {.name = "no paired devices", .initiator = &known, .adjust = [](PairedDevices& p) { p.devices.clear(); }},
        {.name = "zero-length frame", .initiator = &known, .adjust = [](PairedDevices&) {}, .zero_frame = true},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so what adjust changes does not carry over to the next. It has
        // to run before the view is moved into the responder.
        PairedDevices view = library_view(me, {&me, &known});
        c.adjust(view);
        SyncSession responder = sync_session_responder(std::move(view), me);
        // The initiator believes the responder knows it.
        PairedDevices its_view = library_view(*c.initiator, {c.initiator, &me});
        // An initiator refuses to call its own device id, as the next test shows. For the "own
        // key" case the view's own id is therefore blanked, so that a first frame is produced and
        // the responder is the one to refuse.
        its_view.me = c.initiator == &me ? DeviceId{} : its_view.me;
        auto start = sync_session_initiator(std::move(its_view), *c.initiator, me.device_id);
        ASSERT_TRUE(start) << c.name;
        // Two zero bytes are a header announcing an empty body, sent in place of the handshake.
        const Bytes bytes = c.zero_frame ? Bytes{0, 0} : start->first.bytes;
        MemoryReplica replica(me.device_id);
        const SessionOutput out = sync_session_feed(responder, bytes, replica, 1700000000.0);
        EXPECT_TRUE(out.bytes.empty()) << c.name;
        EXPECT_EQ(out.events, std::vector<SessionEvent>{Failed{SessionCode::unknown_peer}}) << c.name;
        EXPECT_TRUE(sync_session_closed(responder)) << c.name;
        EXPECT_FALSE(responder.peer) << c.name;
        EXPECT_TRUE(replica.calls.empty()) << c.name;
    }
}

// The refusal comes back as an error instead of a session, both for the device's own id, although
// the view lists it, and for an id absent from the view.
TEST(SyncSession, InitiatorRefusesPeersItCannotName) {
    const SyncIdentity me = identity_of(1), other = identity_of(2);
    EXPECT_EQ(sync_session_initiator(library_view(me, {&me, &other}), me, me.device_id).error(),
              SessionCode::unknown_peer);
    EXPECT_EQ(sync_session_initiator(library_view(me, {&me}), me, other.device_id).error(), SessionCode::unknown_peer);
}

// Two ends joined in memory: a is the initiator, b the responder, and bytes move only when a test
// feeds them.
struct Channel {
    // The identities must stay declared before the replicas, which are initialised from their
    // device ids in declaration order.
    SyncIdentity ia = identity_of(1), ib = identity_of(2);
    MemoryReplica ra{ia.device_id}, rb{ib.device_id};
    SyncSession a, b;
    Bytes first_answer;  // the responder's first output

    Channel() {
        auto start = sync_session_initiator(library_view(ia, {&ia, &ib}), ia, ib.device_id);
        // Moves only the session out; the first frame stays in start and is sent below.
        a = std::move(start->session);
        b = sync_session_responder(library_view(ib, {&ia, &ib}), ib);
        // Split the first frame over feeds, one byte at a time.
        for (std::uint8_t byte : start->first.bytes) {
            // The responder has to keep a partial header or body between feeds. Output is gathered
            // from every feed, so nothing here depends on which byte triggers the answer.
            auto out = sync_session_feed(b, std::span(&byte, 1), rb, 1700000000.0);
            first_answer.insert(first_answer.end(), out.bytes.begin(), out.bytes.end());
        }
        // The initiator's greeting and rows reach the responder, so what a
        // test sends next is the next message it expects.
        const auto greeting = sync_session_feed(a, first_answer, ra, 1700000000.0);
        // Whatever the responder returns here is dropped and never reaches a, so tests using this
        // fixture should send from a to b.
        sync_session_feed(b, greeting.bytes, rb, 1700000000.0);
    }
    // Fragments the responder receives for a message the initiator sends.
    std::vector<std::size_t> fragments_of(const SyncMessage& message) {
        SessionOutput out;
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function with a
        // result cannot do.
        EXPECT_EQ(sync_send_message(a, message, out), SessionCode::go_on);
        std::vector<std::size_t> sizes;
        // Walks the output frame by frame. A Bye gives a length of 18, which is 2 bytes of
        // plaintext and 16 added by encryption, so 2 is recorded and the walk moves on by 20.
        for (std::size_t at = 0; at < out.bytes.size();) {
            const std::size_t length = (std::size_t{out.bytes[at]} << 8) | out.bytes[at + 1];
            sizes.push_back(length - 16);  // plaintext: flag and chunk
            at += 2 + length;
        }
        return sizes;
    }
};

TEST(SyncSession, FirstAnswerIsTheHandshakeThenTheGreeting) {
    Channel ch;
    // 50 is the two header bytes plus a handshake body of 0x30, or 48, bytes; anything beyond that
    // belongs to the greeting. It also guards the indexing below.
    ASSERT_GE(ch.first_answer.size(), 50u);
    EXPECT_EQ(ch.first_answer[0], 0x00);
    EXPECT_EQ(ch.first_answer[1], 0x30);
    // The responder was not told who is calling; it learns the id from the handshake.
    EXPECT_EQ(ch.b.peer, ch.ia.device_id);
    EXPECT_EQ(ch.b.phase, SessionPhase::transport);
    EXPECT_EQ(ch.a.phase, SessionPhase::transport);
}

TEST(SyncSession, MessagesAreCutIntoFragmentsOfOneFrame) {
    struct Case {
        std::size_t message;  // serialised size
        std::vector<std::size_t> fragments;
    };
    // Each fragment is one byte longer than its share of the message because of the flag. One byte
    // over fragment_payload therefore gives a second fragment of 2, while an exact fit adds no
    // empty one.
    const Case cases[] = {
        {.message = 1, .fragments = {2}},
        {.message = fragment_payload, .fragments = {fragment_payload + 1}},
        {.message = fragment_payload + 1, .fragments = {fragment_payload + 1, 2}},
    };
    for (const Case& c : cases) {
        Channel ch;
        // The tag takes one byte of the message, so the batch is made one byte shorter than the
        // size wanted.
        const SyncMessage m = c.message == 1 ? SyncMessage{Bye{}} : SyncMessage{BatchMessage{Bytes(c.message - 1, 7)}};
        EXPECT_EQ(ch.fragments_of(m), c.fragments) << c.message;
    }
}

TEST(SyncSession, ReassemblyFollowsTheFlagAndIsCapped) {
    // Frames of one message with flag 2 (more follows), then flag 0.
    Channel ch;
    Bytes frames;
    // The first plaintext holds flag 2, tag 9 and the opening of a JSON string, the second flag 0
    // and its end. Joined without their flags they read as a Refusal saying "split"; neither half
    // parses alone.
    for (std::uint8_t flag : {std::uint8_t{2}, std::uint8_t{0}}) {
        const std::string text =
            flag == 2 ? std::string(1, char(flag)) + "\x09\"spl" : std::string(1, char(flag)) + "it\"";
        const Bytes plain(text.begin(), text.end());
        Bytes cipher;
        ASSERT_TRUE(ch.a.transport->send.encrypt({}, plain, cipher));
        const Bytes f = frame_of(cipher);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    // Two frames in one feed, and a stray byte after the closing one stays unread.
    frames.push_back(0xEE);
    // Both frames arrive together, so the session has to go on to the second without waiting for
    // another feed.
    const auto out = sync_session_feed(ch.b, frames, ch.rb, 1700000000.0);
    EXPECT_EQ(out.events, (std::vector<SessionEvent>{PeerRefused{ch.ia.device_id, "split"}}));
    EXPECT_TRUE(out.bytes.empty());
    EXPECT_EQ(ch.b.inbox, Bytes{0xEE});

    // A message that keeps growing past the cap ends with code 8.
    Channel big;
    // One flag byte and a full payload, so each frame adds fragment_payload bytes to the message.
    Bytes plain(fragment_payload + 1, 0);
    plain[0] = 1;
    std::vector<SessionEvent> events;
    // Here sent is the amount before the coming frame, so the last round always goes past
    // max_message_size. The bound also ends the loop if no failure is ever reported.
    for (std::size_t sent = 0; sent <= max_message_size && events.empty(); sent += fragment_payload) {
        Bytes cipher;
        ASSERT_TRUE(big.a.transport->send.encrypt({}, plain, cipher));
        events = sync_session_feed(big.b, frame_of(cipher), big.rb, 1700000000.0).events;
    }
    EXPECT_EQ(events, std::vector<SessionEvent>{Failed{SessionCode::protocol}});
    // The partial message is released on failure, not kept with the closed session.
    EXPECT_TRUE(big.b.reassembly.empty());
}

TEST(SyncSession, BrokenTransportFramesEndTheSession) {
    struct Case {
        std::string name;
        // Takes the channel because a frame that decrypts can only be made with the initiator's
        // sending cipher.
        std::function<Bytes(Channel&)> frames;
        bool word_sent;  // a Refusal goes out only while the channel stands
    };
    const Case cases[] = {
        {.name = "zero-length frame",
         .frames =
             [](Channel&) {
                 return Bytes{0, 0};
             },
         .word_sent = false},
        {.name = "bad tag", .frames = [](Channel&) { return frame_of(Bytes(40, 1)); }, .word_sent = false},
        {.name = "message that does not parse",
         .frames =
             [](Channel& ch) {
                 Bytes cipher;
                 // This frame decrypts correctly and fails only when read, as tag 0 belongs to no
                 // message. The channel is still intact, so the responder can send a last word
                 // before closing.
                 const Bytes plain{0, 0};  // flag 0, tag 0
                 ch.a.transport->send.encrypt({}, plain, cipher);
                 return frame_of(cipher);
             },
         .word_sent = true},
    };
    for (const Case& c : cases) {
        Channel ch;
        const auto out = sync_session_feed(ch.b, c.frames(ch), ch.rb, 1700000000.0);
        EXPECT_EQ(out.events, std::vector<SessionEvent>{Failed{SessionCode::protocol}}) << c.name;
        // Checks only whether something was sent, not what it says.
        EXPECT_EQ(!out.bytes.empty(), c.word_sent) << c.name;
        EXPECT_TRUE(sync_session_closed(ch.b)) << c.name;
        // Later frames are ignored.
        EXPECT_TRUE(sync_session_feed(ch.b, Bytes{0, 0}, ch.rb, 1700000000.0).events.empty()) << c.name;
    }
}

}  // namespace
