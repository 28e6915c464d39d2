#pragma once
// The one-byte result of every session step: 255 goes on, anything else ends
// the session with the word `refusal_word` gives for it.

#include <cstdint>
#include <string_view>

namespace vobi::lan {

enum class SessionCode : std::uint8_t {
    envelope_shape = 0,    // does not decode, not version 1, rows not valid
    envelope_library = 1,  // another library, or none here
    envelope_signer = 2,   // not the peer, or not an active device
    envelope_signature = 3,
    envelope_epoch = 4,  // an epoch whose key this device does not hold
    envelope_decrypt = 5,
    handshake = 6,
    unknown_peer = 7,  // no active paired device's key opens the first message
    protocol = 8,
    local = 13,  // a store operation, no key to seal with, no randomness
    go_on = 255,
};

// "local" for 13, "envelope" for 0 to 5, "refused" for the rest.
std::string_view refusal_word(SessionCode code);

}  // namespace vobi::lan
