// Two sessions over replicas held in memory: the exchange of greetings,
// rows, blobs, vectors and goodbyes, and the driver's own refusals.

#include <gtest/gtest.h>

#include "lan_test_support.hpp"

namespace {

using namespace lantest;

// Runs two paired sessions against each other in one process, each over its own in-memory replica.
// The constructor starts the initiator and keeps its opening bytes in `first`; the responder sees
// nothing until run() or open_channel() feeds them to it. Tests fill the replicas and adjust
// clocks, protocol numbers or failures before that point, so that the exchange picks them up.
// run() carries the session to its end, while open_channel() stops early and leaves the test to
// inject messages by hand. The outcome is then read from each side's events, its log of sent
// messages and the replicas.
struct Pair {
    SyncIdentity ia = identity_of(1);
    SyncIdentity ib = identity_of(2);
    // Members are initialised in declaration order, so the identities must stay above the replicas
    // that take their ids. The sides refer to these replicas and don't copy them: rows put here
    // after construction still take part in the exchange. Moving or copying a Pair would leave its
    // sides tied to the old one.
    MemoryReplica ra{ia.device_id};
    MemoryReplica rb{ib.device_id};
    // Optional because a Side needs a started session, which exists only once the constructor body
    // runs.
    std::optional<Side> a;  // the initiator
    std::optional<Side> b;  // the responder
    Bytes first;

    explicit Pair(InitiatorOptions options = {}) {
        // Both library views list both devices, so each session can recognise the other. The
        // initiator names its peer up front; the responder is given only its own identity and the
        // view.
        auto start = sync_session_initiator(library_view(ia, {&ia, &ib}), ia, ib.device_id, options);
        EXPECT_TRUE(start);
        first = std::move(start->first.bytes);
        a.emplace(
            Side{.session = std::move(start->session), .replica = ra, .now = 1700000000.0, .events = {}, .sent = {}});
        b.emplace(Side{.session = sync_session_responder(library_view(ib, {&ia, &ib}), ib),
                       .replica = rb,
                       .now = 1700000000.0,
                       .events = {},
                       .sent = {}});
    }
    void run() { exchange(*a, *b, first); }
    // Handshake and both greetings; the responder's later answers stay
    // undelivered, so the initiator can send what a test needs.
    void open_channel() {
        // Each output is the next input: the opening goes to the responder, its answer to the
        // initiator, and that answer back to the responder. The result of the third feed is
        // dropped on purpose.
        SessionOutput out = sync_session_feed(b->session, first, rb, b->now);
        SessionOutput back = sync_session_feed(a->session, out.bytes, ra, a->now);
        sync_session_feed(b->session, back.bytes, rb, b->now);
        // A failed ASSERT returns from this helper only, so the calling test goes on.
        ASSERT_FALSE(sync_session_closed(b->session));
    }
};

template <class E>
int count_events(const std::vector<SessionEvent>& events) {
    // Matches on the variant's type alone; what the event holds is not compared.
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const SessionEvent& e) { return std::holds_alternative<E>(e); }));
}

TEST(SyncDriver, EqualStoresExchangeExactlyTheClosingSequence) {
    Pair p;
    p.run();
    // With nothing to exchange there is no Batch or BlobChunk, yet the blob request still goes
    // out, as an empty list, and both sides send the same five messages in the same order.
    const std::vector<std::string> expected = {"Hello", "BatchesDone", "BlobRequest []", "Vector", "Bye"};
    EXPECT_EQ(p.a->sent.kinds, expected);
    EXPECT_EQ(p.b->sent.kinds, expected);
    for (Side* side : {&*p.a, &*p.b}) {
        ASSERT_EQ(side->events.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<Synced>(side->events[0]));
        EXPECT_TRUE(sync_session_closed(side->session));
    }
    EXPECT_EQ(std::get<Synced>(p.a->events[0]).peer, p.ib.device_id);
    EXPECT_EQ(std::get<Synced>(p.b->events[0]).peer, p.ia.device_id);
}

TEST(SyncDriver, RowsAndBlobsCrossBothWaysAndStoresConverge) {
    Pair p;
    p.ra.put("m1", "title", "From A");
    const Bytes take_a(blob_chunk_size + 1, 0x41);
    // The cell that names a blob by its hash and the blob's bytes are stored by separate calls; a
    // side needs both to announce a blob and then serve it.
    const std::string hash_a = p.ra.put_blob_cell("m1", take_a);
    p.ra.put_blob_bytes(take_a);
    p.rb.put("m2", "title", "From B");
    // A zero-length blob checks that empty content still crosses as a blob of its own.
    const Bytes empty_blob;
    const std::string hash_b = p.rb.put_blob_cell("m2", empty_blob);
    p.rb.put_blob_bytes(empty_blob);
    p.run();

    EXPECT_EQ(p.ra.cells, p.rb.cells);
    EXPECT_EQ(p.ra.blobs_, p.rb.blobs_);
    EXPECT_EQ(p.rb.blobs_.at(hash_a), take_a);
    // Presence is what counts here: it tells an empty blob that arrived from one that never did.
    EXPECT_TRUE(p.ra.blobs_.contains(hash_b));
    EXPECT_EQ(p.ra.version_vector(), p.rb.version_vector());
    EXPECT_EQ(count_events<Synced>(p.a->events), 1);
    EXPECT_EQ(count_events<Synced>(p.b->events), 1);
    // A's blob of one byte over the chunk size travels as two chunks.
    EXPECT_EQ(std::count(p.a->sent.kinds.begin(), p.a->sent.kinds.end(), "BlobChunk"), 2);
    // The empty blob still costs one chunk, since without it there would be nothing to carry the
    // final flag.
    EXPECT_EQ(std::count(p.b->sent.kinds.begin(), p.b->sent.kinds.end(), "BlobChunk"), 1);
}

TEST(SyncDriver, BlobsAreCutIntoChunksWithTheFinalFlagOnTheLastOnly) {
    struct Case {
        std::size_t size;
        std::vector<std::pair<std::size_t, bool>> chunks;
    };
    // The edges of the cut: size 0 gives one empty final chunk, an exact fit gives one full final
    // chunk with no empty one after it, and one byte more gives a full chunk that is not final and
    // then a final chunk of 1 byte.
    const Case cases[] = {
        {.size = 0, .chunks = {{0, true}}},
        {.size = blob_chunk_size, .chunks = {{blob_chunk_size, true}}},
        {.size = blob_chunk_size + 1, .chunks = {{blob_chunk_size, false}, {1, true}}},
    };
    for (const Case& c : cases) {
        // A new Pair for each size keeps chunks of earlier cases out of the sent log.
        Pair p;
        const Bytes blob(c.size, 0x7E);
        p.ra.put_blob_cell("m", blob);
        p.ra.put_blob_bytes(blob);
        p.run();
        std::vector<std::pair<std::size_t, bool>> seen;
        for (const SyncMessage& m : p.a->sent.messages) {
            if (auto* chunk = std::get_if<BlobChunk>(&m)) seen.emplace_back(chunk->bytes.size(), chunk->final);
        }
        EXPECT_EQ(seen, c.chunks) << c.size;
        EXPECT_EQ(p.rb.blobs_.at(sha256_hex(blob)), blob) << c.size;
    }
}

TEST(SyncDriver, FullComparisonSendsDigestsFirstAndOnlyChangedObjects) {
    Pair p(InitiatorOptions{.full = true});
    p.ra.put("same", "title", "x");
    // The copy is taken before "only-a" is added, so B holds the first object and lacks the
    // second.
    p.rb.cells = p.ra.cells;  // the same object on both sides, with equal stamps
    p.ra.put("only-a", "title", "y");
    p.run();
    // Guards the indexing below: element 0 is the greeting, and the digests must come straight
    // after it.
    ASSERT_GE(p.a->sent.kinds.size(), 3u);
    EXPECT_EQ(p.a->sent.kinds[1], "Digests");
    EXPECT_EQ(p.b->sent.kinds[1], "Digests");
    // B has no object that A lacks, so it must send no rows at all.
    EXPECT_EQ(std::count(p.b->sent.kinds.begin(), p.b->sent.kinds.end(), "Batch"), 0);
    std::vector<Row> rows_sent;
    for (const SyncMessage& m : p.a->sent.messages) {
        if (auto* batch = std::get_if<BatchMessage>(&m)) {
            // The message log shows only that a batch was sent. To see its rows, the envelope is
            // opened against the responder's own list of paired devices, as a receiver would.
            auto rows = open_envelope(*decode_envelope(batch->envelope), p.b->session.paired);
            ASSERT_TRUE(rows);
            rows_sent.insert(rows_sent.end(), rows->begin(), rows->end());
        }
    }
    ASSERT_EQ(rows_sent.size(), 1u);
    EXPECT_EQ(rows_sent[0].id.object, "only-a");
}

TEST(SyncDriver, GreetingChecksRefuseWithTheirWord) {
    struct Case {
        std::string name;
        double skew;          // added to the responder's clock
        std::uint32_t proto;  // the initiator's
        std::uint32_t min_proto;
        std::optional<std::string> word;  // the responder's refusal, none when it passes
        // Empty for the passing cases; the loop moves on before calling it, as calling an empty
        // std::function throws.
        std::function<bool(const Pair&, const SessionEvent&)> event;
    };
    const auto skew_event = [](const Pair&, const SessionEvent& e) { return std::holds_alternative<ClockSkew>(e); };
    // The skew is in seconds and the names are in milliseconds. The limit is inclusive both ways:
    // 300.0 passes, while 300.001, one millisecond more, is refused.
    const Case cases[] = {
        {.name = "300000 ms ahead passes", .skew = 300.0, .proto = 1, .min_proto = 1, .word = {}, .event = {}},
        {.name = "300000 ms behind passes", .skew = -300.0, .proto = 1, .min_proto = 1, .word = {}, .event = {}},
        {.name = "300001 ms ahead", .skew = 300.001, .proto = 1, .min_proto = 1, .word = "clock", .event = skew_event},
        {.name = "300001 ms behind",
         .skew = -300.001,
         .proto = 1,
         .min_proto = 1,
         .word = "clock",
         .event = skew_event},
        {.name = "peer speaks proto 0",
         .skew = 0,
         .proto = 0,
         .min_proto = 0,
         .word = "proto",
         .event =
             [](const Pair& p, const SessionEvent& e) {
                 // The initiator is the outdated device here, and both sides must name it, so the
                 // initiator reports its own id.
                 return std::get_if<ProtocolTooOld>(&e) && std::get<ProtocolTooOld>(e).device == p.ia.device_id;
             }},
        {.name = "peer accepts only 2",
         .skew = 0,
         .proto = 2,
         .min_proto = 2,
         .word = "proto",
         .event =
             [](const Pair& p, const SessionEvent& e) {
                 // The roles turn round: the initiator accepts nothing below 2, so the responder
                 // is the one too old, and again both sides name the same device.
                 return std::get_if<ProtocolTooOld>(&e) && std::get<ProtocolTooOld>(e).device == p.ib.device_id;
             }},
    };
    for (const Case& c : cases) {
        Pair p;
        // The opening bytes already exist, but the greeting is sent later, during run(), so these
        // values still reach it.
        p.a->session.proto = c.proto;
        p.a->session.min_proto = c.min_proto;
        // Only the responder's clock moves. The initiator sees the same gap with the opposite
        // sign, so each case tests both directions at once.
        p.b->now = p.a->now + c.skew;
        p.run();
        if (!c.word) {
            EXPECT_EQ(count_events<Synced>(p.b->events), 1) << c.name;
            continue;
        }
        // Both sides check the other's greeting; each refuses with the word
        // and reports its own event, and neither answers the other's word.
        for (Side* side : {&*p.a, &*p.b}) {
            ASSERT_EQ(side->events.size(), 1u) << c.name;
            EXPECT_TRUE(c.event(p, side->events[0])) << c.name;
            // Nothing may follow the refusal in the sent log.
            EXPECT_EQ(side->sent.kinds.back(), "Refusal " + *c.word) << c.name;
            EXPECT_EQ(std::count_if(side->sent.kinds.begin(), side->sent.kinds.end(),
                                    [](const std::string& k) { return k.starts_with("Refusal"); }),
                      1)
                << c.name;
            EXPECT_TRUE(sync_session_closed(side->session)) << c.name;
        }
    }
}

TEST(SyncDriver, ReplicaFailuresEndWithLocal) {
    for (const std::string op :
         {"version_vector", "rows_since", "list_blobs", "merge_vector", "get_blob", "apply_rows"}) {
        Pair p;
        // A's row gives B something to apply, and B's blob gives A something to request, so that
        // apply_rows and get_blob are among the calls B makes.
        p.ra.put("m", "title", "x");
        const Bytes blob(3, 1);
        p.rb.put_blob_cell("n", blob);
        p.rb.put_blob_bytes(blob);
        // Set only on the responder, which is why only its events and messages are checked.
        p.rb.fail_on = op;
        p.run();
        ASSERT_FALSE(p.b->events.empty()) << op;
        EXPECT_EQ(p.b->events.back(), SessionEvent{Failed{SessionCode::local}}) << op;
        if (op != "version_vector") {  // that one fails before the channel carries anything
            EXPECT_EQ(p.b->sent.kinds.back(), "Refusal local") << op;
        }
    }
}

// A side that pulses while it works (between each batch it seals and each
// blob it sends, and at every step of its replica) leaves the exchange as it
// was: the peer reads the empty fragments as nothing, in whatever state of
// the exchange they come, and every message arrives in its order.
TEST(SyncDriver, PulsesWhileASideWorksChangeNothingThePeerReads) {
    // Fills both the plain pair and the pulsing one, so their message logs can be compared. Each
    // blob is 10 to 12 bytes over the chunk size and so takes two chunks, and its fill byte k + 1
    // gives each a different hash.
    const auto fill = [](Pair& p) {
        for (int k = 0; k < 3; ++k) {
            p.ra.put("m" + std::to_string(k), "title", "From A " + std::to_string(k));
            const Bytes blob(blob_chunk_size + 10 + static_cast<std::size_t>(k), static_cast<std::uint8_t>(k + 1));
            p.ra.put_blob_cell("m" + std::to_string(k), blob);
            p.ra.put_blob_bytes(blob);
        }
        p.rb.put("n", "title", "From B");
    };
    Pair plain;
    fill(plain);
    plain.run();

    Pair p;
    fill(p);
    // These two outboxes stand in for exchange(), because pulses have to join the same byte
    // streams as the ordinary output.
    Bytes to_b = p.first;
    Bytes to_a;
    int pulses = 0;
    // A pulse goes where the side's bytes for its peer go, ahead of what
    // the feed in progress returns.
    const auto pulsing = [&](SyncSession& session, Bytes& outbox) {
        // The callback holds references to the session, the outbox and the counter, so it must not
        // be called after they are gone. An empty pulse adds nothing and is not counted.
        return [&session, &outbox, &pulses] {
            const Bytes pulse = sync_session_pulse(session);
            if (!pulse.empty()) ++pulses;
            outbox.insert(outbox.end(), pulse.begin(), pulse.end());
        };
    };
    p.a->session.keep_alive = pulsing(p.a->session, to_b);
    p.b->session.keep_alive = pulsing(p.b->session, to_a);
    // The replica calls the same callback as its session, so pulses also fall in the middle of
    // replica work.
    p.ra.on_step = p.a->session.keep_alive;
    p.rb.on_step = p.b->session.keep_alive;
    bool a_started = false;
    bool b_started = false;
    // Ends when neither side has bytes waiting. The bound makes an exchange that never settles
    // fail the checks below instead of hanging.
    for (int rounds = 0; (!to_b.empty() || !to_a.empty()) && rounds < 10000; ++rounds) {
        if (!to_b.empty()) deliver(*p.a, *p.b, to_b, a_started, to_a);
        if (!to_a.empty()) deliver(*p.b, *p.a, to_a, b_started, to_b);
    }

    // Without this the comparison could pass with no pulse ever sent.
    EXPECT_GT(pulses, 0);
    EXPECT_EQ(p.a->sent.kinds, plain.a->sent.kinds);
    EXPECT_EQ(p.b->sent.kinds, plain.b->sent.kinds);
    EXPECT_EQ(p.ra.cells, p.rb.cells);
    EXPECT_EQ(p.ra.blobs_, p.rb.blobs_);
    for (Side* side : {&*p.a, &*p.b}) {
        EXPECT_EQ(count_events<Synced>(side->events), 1);
        EXPECT_TRUE(sync_session_closed(side->session));
        // A closed session has nothing to say, pulse or not.
        EXPECT_TRUE(sync_session_pulse(side->session).empty());
    }
}

TEST(SyncDriver, ByeBeforeOwnVectorOnlyMarksThePeerFinished) {
    // The responder's Bye arrives before the initiator merged its Vector.
    Pair q;
    // Only two of the three opening feeds are made: the initiator reaches transport, but its
    // answer never gets to the responder, so no Vector has come back to it.
    SessionOutput out = sync_session_feed(q.b->session, q.first, q.rb, q.b->now);
    SessionOutput back = sync_session_feed(q.a->session, out.bytes, q.ra, q.a->now);
    ASSERT_EQ(q.a->session.phase, SessionPhase::transport);
    SessionOutput bye;
    // Sent directly, ahead of the responder's normal closing sequence.
    ASSERT_EQ(sync_send_message(q.b->session, Bye{}, bye), SessionCode::go_on);
    SessionOutput after = sync_session_feed(q.a->session, bye.bytes, q.ra, q.a->now);
    EXPECT_TRUE(q.a->session.peer_finished);
    EXPECT_FALSE(q.a->session.we_finished);
    // The peer's Bye alone neither closes the session nor reports Synced; the initiator still has
    // its own part to finish.
    EXPECT_FALSE(sync_session_closed(q.a->session));
    EXPECT_TRUE(after.events.empty());
}

TEST(SyncDriver, SecondGreetingAndForeignSignerAreRefused) {
    // A second Hello.
    {
        Pair p;
        p.open_channel();
        SessionOutput again;
        // The channel has already carried one greeting, so this is the second.
        ASSERT_EQ(sync_send_hello(p.a->session, p.ra, again, p.a->now), SessionCode::go_on);
        SessionOutput refused = sync_session_feed(p.b->session, again.bytes, p.rb, p.b->now);
        EXPECT_EQ(refused.events, std::vector<SessionEvent>{Failed{SessionCode::protocol}});
        EXPECT_TRUE(sync_session_closed(p.b->session));
        EXPECT_FALSE(refused.bytes.empty());  // the word "refused" still went out
    }
    // A batch signed by a third member of the library, not the peer.
    {
        const SyncIdentity third = identity_of(3);
        Pair p;
        // The third device is made known to the responder, so the refusal rests on the signer not
        // being the peer, not on an unknown device.
        p.b->session.paired = library_view(p.ib, {&p.ia, &p.ib, &third});
        p.open_channel();
        Row row;
        row.id = vobi::sync::make_row_id("meeting", "m", "title", "");
        row.value = "x";
        // The stamp names the signer, so the row agrees with its envelope and only the choice of
        // signer is wrong.
        row.stamp.device = third.device_id;
        row.seq = 1;
        auto envelope = make_envelope(third, library_id, epoch_id, fixed_epoch_key().span(), std::span(&row, 1));
        ASSERT_TRUE(envelope);
        SessionOutput batch;
        ASSERT_EQ(sync_send_message(p.a->session, BatchMessage{encode_envelope(*envelope)}, batch), SessionCode::go_on);
        SessionOutput refused = sync_session_feed(p.b->session, batch.bytes, p.rb, p.b->now);
        EXPECT_EQ(refused.events, std::vector<SessionEvent>{Failed{SessionCode::envelope_signer}});
        // The refusal must come before any row is applied.
        EXPECT_TRUE(p.rb.cells.empty());
    }
}

TEST(SyncDriver, ChunksOfUnrequestedBlobsAreDroppedUnread) {
    Pair p;
    p.open_channel();
    const Bytes chunk_bytes(blob_chunk_size, 0x33);
    for (int i = 0; i < 300; ++i) {  // 75 MiB in all, past the in-flight cap
        SessionOutput chunk;
        ASSERT_EQ(
            sync_send_message(p.a->session,
                              BlobChunk{.hash = std::string(64, 'a'), .final = false, .bytes = chunk_bytes}, chunk),
            SessionCode::go_on);
        SessionOutput res = sync_session_feed(p.b->session, chunk.bytes, p.rb, p.b->now);
        ASSERT_TRUE(res.events.empty());
    }
    EXPECT_TRUE(p.b->session.blob_parts.empty());
    // Dropped chunks must not count towards the cap either, or a peer could end the session with
    // data nobody wanted.
    EXPECT_EQ(p.b->session.blob_bytes_in_flight, 0u);
    EXPECT_FALSE(sync_session_closed(p.b->session));
}

TEST(SyncDriver, RequestedBlobsPastTheInFlightCapEndTheSession) {
    Pair p;
    const std::string hash(64, 'b');
    p.open_channel();
    // Marks the hash as requested by hand, so its chunks are now kept and counted. None is final,
    // so the blob never completes and the bytes only add up.
    p.b->session.requested_blobs.insert(hash);
    const Bytes chunk_bytes(blob_chunk_size, 0x33);
    std::vector<SessionEvent> events;
    // `sent` is the total before the current chunk, and `<=` allows one chunk after the cap is
    // exactly reached. With a cap of four chunks the loop could send five, and the fifth would
    // exceed it. It stops at the first event.
    for (std::size_t sent = 0; sent <= max_blob_bytes_in_flight && events.empty(); sent += chunk_bytes.size()) {
        SessionOutput chunk;
        ASSERT_EQ(sync_send_message(p.a->session, BlobChunk{.hash = hash, .final = false, .bytes = chunk_bytes}, chunk),
                  SessionCode::go_on);
        events = sync_session_feed(p.b->session, chunk.bytes, p.rb, p.b->now).events;
    }
    EXPECT_EQ(events, std::vector<SessionEvent>{Failed{SessionCode::protocol}});
    // Ending the session also releases the parts gathered so far.
    EXPECT_TRUE(p.b->session.blob_parts.empty());
}

}  // namespace
