// Session throughput: 100 MB of blobs from one in-memory session to another
// (framing, Noise transport, chunks and reassembly), against libsodium's
// raw ChaCha20-Poly1305 on the same bytes as the reference.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "../tests/lan_test_support.hpp"

namespace {

using namespace lantest;

// 100 blobs of 1 MB.
constexpr std::size_t blob_count = 100;
// A decimal megabyte: 100 blobs make 100,000,000 bytes, the amount both benchmarks below report
// per iteration.
constexpr std::size_t blob_size = 1000000;

// Building the blobs, replicas and sessions is paused out; the timed part is the exchange and a
// count of what arrived.
void BM_SessionBlobs100MB(benchmark::State& state) {
    const SyncIdentity ia = identity_of(1), ib = identity_of(2);
    for (auto _ : state) {
        state.PauseTiming();
        MemoryReplica ra(ia.device_id), rb(ib.device_id, BlobCheck::trust);
        for (std::size_t i = 0; i < blob_count; ++i) {
            Bytes blob(blob_size, static_cast<std::uint8_t>(i));
            // Together with the fill this keeps blobs distinct even past 256 of them: blob 7 is 0
            // followed by 7s, blob 263 would be 1 followed by 7s. The count at the end relies on
            // that.
            blob[0] = static_cast<std::uint8_t>(i >> 8);
            ra.put_blob_cell("m" + std::to_string(i), blob);
            ra.put_blob_bytes(blob);
        }
        auto start = sync_session_initiator(library_view(ia, {&ia, &ib}), ia, ib.device_id);
        Side a{.session = std::move(start->session),
               .replica = ra,
               .now = 1700000000.0,
               .events = {},
               .sent = {},
               .tapping = Tapping::off};
        Side b{.session = sync_session_responder(library_view(ib, {&ia, &ib}), ib),
               .replica = rb,
               .now = 1700000000.0,
               .events = {},
               .sent = {},
               .tapping = Tapping::off};
        state.ResumeTiming();
        // The initiator's first message starts the exchange. Its session was moved out of `start`
        // earlier, and the bytes are moved separately here.
        exchange(a, b, std::move(start->first.bytes));
        if (rb.blobs_.size() != blob_count) state.SkipWithError("blobs did not arrive");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_count * blob_size));
}
BENCHMARK(BM_SessionBlobs100MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The reference: seal and open 100 MB in fragments of the session's size.
void BM_RawChaChaPoly100MB(benchmark::State& state) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> nonce{};
    // The ciphertext needs 16 bytes more than the plaintext, for the Poly1305 tag.
    Bytes plain(fragment_payload + 1, 0x42), cipher(plain.size() + 16), back(plain.size());
    // The division drops the remainder, so one is added to cover it: with a payload of 30,000
    // bytes, 3,333 becomes 3,334.
    const std::size_t fragments = blob_count * blob_size / fragment_payload + 1;
    for (auto _ : state) {
        for (std::size_t i = 0; i < fragments; ++i) {
            nonce[4] = static_cast<std::uint8_t>(i);
            unsigned long long n = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(cipher.data(), &n, plain.data(), plain.size(), nullptr, 0,
                                                      nullptr, nonce.data(), key.data());
            // Opening is timed along with sealing because a session does both, one on each side. A
            // non-zero result means the tag did not match.
            if (crypto_aead_chacha20poly1305_ietf_decrypt(back.data(), &n, nullptr, cipher.data(), cipher.size(),
                                                          nullptr, 0, nonce.data(), key.data()) != 0) {
                state.SkipWithError("did not open");
            }
        }
        benchmark::DoNotOptimize(back.data());
    }
    // Counts the nominal 100 MB, not the slightly larger amount sealed, so the rate has the same
    // basis as the session's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_count * blob_size));
}
BENCHMARK(BM_RawChaChaPoly100MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
