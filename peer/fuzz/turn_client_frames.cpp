// What a TURN server controls in the client's relay loop: the bytes of its stream connection, cut
// into frames by the stream framing, each handed to the relay core as a frame from the server (a
// ChannelData, a Data indication or an answer); the same bytes also arrive whole as one datagram.
// Sends to two peers and a refresh tick run in between, so that permissions, channels and
// transactions are in flight when the frames arrive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "peer/turn_relay.hpp"

using namespace vornalith;
using namespace vornalith::turn;

namespace {

RelayCore fresh_core(bool stream) {
  Credentials credentials;
  credentials.username = "1700000000:fuzz";
  credentials.password = "secret";
  credentials.realm = "relay.example";
  credentials.nonce = "0123456789abcdef";
  const auto key =
      stun::long_term_key(credentials.username, credentials.realm, credentials.password);
  credentials.key.assign(key.begin(), key.end());
  return RelayCore(credentials, *stun::SocketAddress::parse("203.0.113.7", 50000), stream);
}

void drain(RelayCore& core) {
  for (const Bytes& frame : core.take_transmits()) {
    if (frame.empty()) std::abort();
  }
  (void)core.take_packets();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto peer_a = *stun::SocketAddress::parse("198.51.100.1", 4000);
  const auto peer_b = *stun::SocketAddress::parse("198.51.100.2", 4001);
  const Bytes payload = {1, 2, 3};

  RelayCore stream = fresh_core(true);
  stream.send_to(peer_a, payload);
  stream.send_to(peer_b, payload);
  drain(stream);
  std::span<const std::uint8_t> rest(data, size);
  int frames = 0;
  while (rest.size() >= 4) {
    const std::size_t length = 4 + stun::stream_frame_rest(rest.first<4>());
    if (length > rest.size()) break;
    stream.handle_frame(rest.first(length));
    rest = rest.subspan(length);
    if (++frames % 3 == 0) stream.tick();
    stream.send_to(peer_a, payload);
    drain(stream);
  }

  RelayCore datagram = fresh_core(false);
  datagram.send_to(peer_a, payload);
  drain(datagram);
  datagram.handle_frame(std::span<const std::uint8_t>(data, size));
  datagram.tick();
  drain(datagram);
  (void)datagram.release();
  return 0;
}
