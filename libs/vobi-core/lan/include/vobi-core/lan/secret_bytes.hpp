/*
 * Keeps key material in an inline array and hands it out as a pointer or a fixed-size span for
 * crypto calls to fill or read. Copying is allowed because each copy has its own array and its own
 * destructor to wipe it.
 */
#pragma once
// A fixed number of secret bytes that are overwritten with zeros when they go
// away, copies included.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vobi::lan {

void wipe_bytes(std::span<std::uint8_t> bytes);

template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes() { wipe_bytes(bytes_); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }
    bool operator==(const SecretBytes&) const = default;

private:
    // Zero-filled until someone writes to it, so a default-constructed object is readable but
    // holds no key yet.
    std::array<std::uint8_t, N> bytes_{};
};

}  // namespace vobi::lan
