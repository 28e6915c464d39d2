// The update key of the test programs: the public half of the Ed25519 key
// whose seed is 32 bytes of 0x42 (update_test_seed in update_test.cpp).
#include "vobi-app/engine/update.hpp"

const std::string_view vobi::app::update_public_key_hex =
    "2152f8d19b791d24453242e15f2eab6cb7cffa7b6a5ed30097960e069881db12";
