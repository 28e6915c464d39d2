// The control socket's line reader: never crashes, pieces in any split read
// as the whole, and no request comes from a line over the cap.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vobi-app/engine/control_socket.hpp"

using vobi::app::ControlLineReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the bytes are cut into reads.
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    ControlLineReader whole;
    whole.feed(bytes);
    whole.finish();
    ControlLineReader pieces;
    for (std::size_t at = 0; at < bytes.size(); at += step) pieces.feed(bytes.substr(at, step));
    pieces.finish();
    if (whole.state() != pieces.state() || whole.request() != pieces.request()) std::abort();

    const std::size_t line = bytes.find('\n');
    const std::size_t length = line == std::string_view::npos ? bytes.size() : line + 1;
    if (length > vobi::app::control_line_cap && whole.request()) std::abort();
    if (whole.request() && vobi::app::control_request_of(bytes.substr(0, line)) != whole.request()) std::abort();
    return 0;
}
