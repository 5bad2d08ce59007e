// Fuzzes what a peer controls: datagrams into a connected engine (STUN, DTLS, anything), SCTP
// packets into an established association with data channels, and data-channel messages. The
// first input byte picks the target. Connected peers are set up once and rebuilt when an input
// has ended them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "rtc/data_channel.hpp"
#include "rtc/detail/sctp_wire.hpp"
#include "rtc/engine.hpp"
#include "rtc/sctp_association.hpp"
#include "rtc/tests/sim_network.hpp"

namespace {

using namespace vornalith::rtc;
using namespace std::chrono_literals;

constexpr size_t kSctpCommonHeaderSize = 12;
constexpr int kExchangeRounds = 8;

struct ConnectedEngines {
  Engine a, b;
  testing::SimNetwork net;
  testing::SimNetwork::Peer& pa = net.add(a, Endpoint::v4(0x0a000001, 1000));
  testing::SimNetwork::Peer& pb = net.add(b, Endpoint::v4(0x0a000002, 2000));
  ConnectedEngines() {
    a.create_channel("fuzz");
    testing::SimNetwork::negotiate(a, b);
    net.run([&] { return pa.events.size() > 3 && pb.events.size() > 3; }, 30s);
  }
};

struct ConnectedSctp {
  SctpAssociation a, b;
  DataChannels a_channels{a}, b_channels{b};
  uint8_t a_tag[4] = {};  // verification tag of packets addressed to a
  Instant now{};
  ConnectedSctp() {
    a.connect(now);
    b.connect(now);
    b_channels.create("one");
    for (int i = 0; i < 200 && !(a.connected() && b.connected()); ++i)
      exchange();
    a_channels.start(true);
    b_channels.start(false);
    exchange();
  }
  void exchange() {
    for (int round = 0; round < kExchangeRounds; ++round) {
      bool moved = false;
      while (auto p = a.poll_packet())
        moved = true, b.handle_packet(now, *p);
      while (auto p = b.poll_packet()) {
        moved = true;
        if (p->size() >= kSctpCommonHeaderSize) std::copy(p->begin() + 4, p->begin() + 8, a_tag);
        a.handle_packet(now, *p);
      }
      while (auto e = a.poll_event())
        a_channels.handle(std::move(*e));
      while (auto e = b.poll_event())
        b_channels.handle(std::move(*e));
      while (a_channels.poll_event()) {
      }
      while (b_channels.poll_event()) {
      }
      if (!moved) return;
    }
  }
};

template <typename T>
T& fresh(std::unique_ptr<T>& slot, bool usable) {
  if (!slot || !usable) slot = std::make_unique<T>();
  return *slot;
}

void drain(Engine& engine) {
  for (int i = 0; i < 1000; ++i) {
    if (std::holds_alternative<Deadline>(engine.poll_output())) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static std::unique_ptr<ConnectedEngines> engines;
      auto& e = fresh(engines, engines && engines->a.is_alive());
      (void)Engine::accepts(input);
      (void)e.a.handle_receive(e.net.now, Protocol::kUdp, e.pb.address, e.pa.address, input);
      drain(e.a);
      break;
    }
    case 1: {
      static std::unique_ptr<ConnectedSctp> sctp;
      auto& s = fresh(sctp, sctp && sctp->a.connected());
      Bytes packet(input.begin(), input.end());
      if (packet.size() < kSctpCommonHeaderSize) packet.resize(kSctpCommonHeaderSize);
      // Give the packet the association's ports, tag and a valid CRC32c so that the chunks are
      // parsed instead of the packet being dropped at the door.
      packet[0] = packet[2] = kSctpDefaultPort >> 8;
      packet[1] = packet[3] = kSctpDefaultPort & 0xff;
      std::copy(s.a_tag, s.a_tag + 4, packet.begin() + 4);
      vornalith::rtc::detail::put_checksum(packet);
      s.a.handle_packet(s.now, packet);
      s.exchange();
      break;
    }
    default: {
      SctpAssociation idle;
      DataChannels channels(idle);
      channels.start(true);
      (void)parse_dcep_open(input);
      if (input.size() < 3) break;
      SctpMessage message;
      message.ppid = kPpidDcep + input[0] % 8;
      message.stream = static_cast<uint16_t>(input[1] << 8 | input[2]);
      message.bytes.assign(input.begin() + 3, input.end());
      channels.handle(message);
      channels.handle(SctpStreamReset{message.stream, true, (input[0] & 1) != 0});
      while (channels.poll_event()) {
      }
      break;
    }
  }
  return 0;
}
