// The key vobi-app trusts for updates, fixed when the program is built. A
// build without one verifies no update at all.
#include "vobi-app/engine/update.hpp"

#ifndef VOBI_UPDATE_PUBLIC_KEY
#define VOBI_UPDATE_PUBLIC_KEY ""
#endif

const std::string_view vobi::app::update_public_key_hex = VOBI_UPDATE_PUBLIC_KEY;
