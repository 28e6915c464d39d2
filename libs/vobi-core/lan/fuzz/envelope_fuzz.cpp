// Envelope bytes as a peer sends them: decoded, then opened against a
// library that holds one member and one epoch key.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vobi-core/lan/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vobi::lan;
    static const PairedDevices paired = [] {
        PairedDevices p;
        p.library = "library";
        std::array<std::uint8_t, 64> seed{};
        const auto member = identity_from_bytes(seed);
        p.devices[member->device_id] = PairedDevice{};
        std::array<std::uint8_t, 32> key{};
        p.epoch_keys.emplace("e", SecretBytes<32>(std::span<const std::uint8_t, 32>(key)));
        return p;
    }();
    const auto envelope = decode_envelope(std::span(data, size));
    if (envelope) {
        (void)encode_envelope(*envelope);
        (void)open_envelope(*envelope, paired);
    }
    std::span<const std::uint8_t> cursor(data, size);
    (void)read_u16_text(cursor);
    return 0;
}
