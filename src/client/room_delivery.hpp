// What a room with a cipher hands its host passes the cipher first: the
// cipher sees every event and status change, and a voice datagram goes on
// opened, or not at all when it does not open.
#pragma once

#include <memory>

#include "client/cipher.hpp"
#include "client/room_core.hpp"

namespace vorn::client {

// Shows `message` to the cipher; false: drop it (a voice datagram that does
// not open). Takes the cipher's lock; the pool's runtime thread.
bool pass_cipher(CipherState& cipher, DownstreamMessage& message);

}  // namespace vorn::client
