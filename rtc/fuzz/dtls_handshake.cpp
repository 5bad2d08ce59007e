// What a peer controls during the DTLS handshake, before the engine's other fuzz target starts:
// datagrams arriving at a client or a server session while their real handshake is in flight.
// The first input byte picks the receiving side and the flight after which the datagrams arrive;
// the rest is a sequence of datagrams, each a big-endian 16-bit length and that many bytes. The
// real flights go on afterwards, retransmissions included, so that the session's later states
// meet what was injected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "rtc/dtls_session.hpp"

namespace {

using namespace vornalith::rtc;
using namespace std::chrono_literals;

// Flights moved each way at most; a handshake takes four.
constexpr int kFlights = 8;

const std::shared_ptr<const DtlsCertificate>& certificate(int which) {
  static const std::shared_ptr<const DtlsCertificate> certificates[2] = {
      DtlsCertificate::generate(), DtlsCertificate::generate()};
  return certificates[which];
}

// Moves every datagram `from` has written into `to`; whether there was any.
bool move(DtlsSession& from, DtlsSession& to, Instant now) {
  bool moved = false;
  while (auto datagram = from.poll_datagram()) {
    moved = true;
    to.handle_datagram(now, *datagram);
  }
  return moved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || !certificate(0) || !certificate(1)) return 0;
  const bool to_server = (data[0] & 1) != 0;
  const int inject_after = (data[0] >> 1) % kFlights;
  std::vector<std::span<const std::uint8_t>> datagrams;
  for (std::span<const std::uint8_t> rest(data + 1, size - 1); rest.size() >= 2;) {
    const std::size_t length = std::min<std::size_t>(rest[0] << 8 | rest[1], rest.size() - 2);
    datagrams.push_back(rest.subspan(2, length));
    rest = rest.subspan(2 + length);
  }

  DtlsSession client(certificate(0), DtlsRole::kClient, "sha-256", certificate(1)->fingerprint());
  DtlsSession server(certificate(1), DtlsRole::kServer, "sha-256", certificate(0)->fingerprint());
  Instant now{};
  server.start(now);
  client.start(now);
  for (int flight = 0; flight < kFlights; ++flight) {
    if (flight == inject_after) {
      DtlsSession& target = to_server ? server : client;
      for (auto datagram : datagrams)
        target.handle_datagram(now, datagram);
      (void)target.poll_application_data();
    }
    bool moved = move(client, server, now);
    moved = move(server, client, now) || moved;
    if (!moved) {
      // Nothing in flight: let a retransmission timer fire.
      auto next = std::min(client.deadline().value_or(Instant::max()),
                           server.deadline().value_or(Instant::max()));
      if (next == Instant::max()) break;
      now = std::max(now, next);
      client.handle_timeout(now);
      server.handle_timeout(now);
    }
  }
  if (client.state() == DtlsState::kConnected && !client.error().empty()) std::abort();
  while (client.poll_application_data()) {
  }
  while (server.poll_application_data()) {
  }
  return 0;
}
