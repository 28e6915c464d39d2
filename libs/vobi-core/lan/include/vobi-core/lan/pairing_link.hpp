#pragma once
// The pairing link the add-device sheet shows as a QR code, and its reader.
//
//   pairing_link        the web form: the pairing address, then
//                       "v=..&k=..&s=..&h=..&p=.."
//   parse_pairing_link  the web form or "vobi://pair?..."; none for anything
//                       else, never saying why
//   pairing_host        a host name reduced to what a link may carry

#include <optional>
#include <string>
#include <string_view>

#include "vobi-core/lan/identity.hpp"

namespace vobi::lan {

std::string pairing_link(const PairingOffer& offer);
std::optional<PairingOffer> parse_pairing_link(std::string_view text);

// ASCII letters, digits, "-" and "." kept; ".local" appended when no dot is
// left; the fallback host when nothing is.
std::string pairing_host(std::string_view host_name);

}  // namespace vobi::lan
