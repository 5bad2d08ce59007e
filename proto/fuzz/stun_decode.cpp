// STUN decoding of arbitrary bytes: never crashes, passes the cheap header check first, and what
// decodes encodes again into a message that decodes to the same header and attributes.
#include <cstdint>
#include <cstdlib>

#include "proto/stun/message.hpp"

using namespace vornalith::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  auto message = Message::decode(bytes);
  bool looks = looks_like_message(bytes);
  (void)verify_integrity(bytes, key_of("password"));
  (void)verify_fingerprint(bytes);
  if (message && !looks) std::abort();
  if (!message) return 0;

  for (std::uint16_t type : {kMappedAddress, kXorMappedAddress, kXorPeerAddress}) {
    (void)message->address(type);
  }
  (void)message->error_code();
  (void)message->u32(kPriority);
  (void)message->u64(kIceControlling);

  // Without MESSAGE-INTEGRITY in the list, every kept attribute survives a round trip.
  if (message->has(kMessageIntegrity)) return 0;
  Bytes wire = message->encode(key_of("password"));
  auto again = Message::decode(wire);
  if (!again || !verify_integrity(wire, key_of("password")) || !verify_fingerprint(wire)) {
    std::abort();
  }
  if (again->method != message->method || again->message_class != message->message_class ||
      again->transaction != message->transaction) {
    std::abort();
  }
  again->attributes.resize(again->attributes.size() - 2);
  if (again->attributes != message->attributes) std::abort();
  return 0;
}
