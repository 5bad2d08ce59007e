// STUN datagrams into an ICE agent with one pair, as a peer would send them. The input is a series
// of datagrams, each "<length: 2 bytes><flags: 1 byte><STUN bytes>". Flags: bit 0 sends it from the
// known remote address (else from a stranger); bit 1 re-signs a decodable message with the key the
// agent checks, so mutated attributes get past authentication into the state machine; bit 2 also
// gives it the transaction id of the agent's last check, so it is taken as the answer; bits 4-7
// advance time by that many 100 ms steps.
#include <cstdlib>
#include <optional>

#include "rtc/ice_agent.hpp"

namespace {

using namespace vornalith;
using namespace std::chrono_literals;

constexpr size_t kMaxDatagram = 4096;  // keeps a re-signed message within STUN's 16-bit length

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const rtc::Endpoint local = rtc::Endpoint::v4(0x0a000001, 1000);
  const rtc::Endpoint remote = rtc::Endpoint::v4(0x0a000002, 2000);
  const rtc::Endpoint stranger = rtc::Endpoint::v4(0x0a000003, 3000);
  const std::string local_pwd = "apasswordapasswordapass";
  const std::string remote_pwd = "bpasswordbpasswordbpass";

  rtc::IceAgent agent(data[0] & 1, 42, {"aaaa", local_pwd});
  agent.add_local_candidate(rtc::Candidate::host(local));
  agent.add_remote_candidate(rtc::Candidate::host(remote));
  agent.set_remote_credentials({"bbbb", remote_pwd});
  rtc::Instant now{};
  std::optional<stun::TransactionId> pending;
  auto drain = [&] {
    while (auto t = agent.poll_transmit()) {
      if (t->source != local) std::abort();
      auto m = stun::Message::decode(t->bytes);
      if (!m) std::abort();  // everything the agent sends is well-formed STUN
      if (m->message_class == stun::kRequest) pending = m->transaction;
    }
    while (agent.poll_state_change()) {
    }
  };
  agent.handle_timeout(now);
  drain();

  size_t at = 1;
  while (at + 3 <= size) {
    size_t length = (size_t{data[at]} << 8 | data[at + 1]) % kMaxDatagram;
    uint8_t flags = data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    stun::Bytes bytes(data + at, data + at + length);
    at += length;

    if (flags & 2) {
      if (auto m = stun::Message::decode(bytes)) {
        std::erase_if(m->attributes, [](const stun::Attribute& a) {
          return a.type == stun::kMessageIntegrity || a.type == stun::kFingerprint;
        });
        if ((flags & 4) && pending) m->transaction = *pending;
        bool request = m->message_class == stun::kRequest;
        bytes = m->encode(stun::key_of(request ? local_pwd : remote_pwd));
      }
    }
    agent.handle_stun(now, (flags & 1) ? remote : stranger, local, bytes);
    drain();
    now += 100ms * (flags >> 4);
    agent.handle_timeout(now);
    drain();
    (void)agent.selected_pair();
    if (auto d = agent.poll_deadline(); d && *d < now - 1s) std::abort();  // a stale deadline
  }
  return 0;
}
