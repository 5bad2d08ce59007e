// STUN codec: encoding with MESSAGE-INTEGRITY and FINGERPRINT, and decoding with both checked,
// in time per message (an ICE connectivity check and a TURN ChannelBind request).
#include <benchmark/benchmark.h>

#include "proto/stun/message.hpp"

namespace {

using namespace vornalith::stun;

const std::string kPassword = "VOkJxbRl1RmTxUk/WvJxBt";

Message connectivity_check() {
  return Message::make(kBinding, kRequest)
      .with(kUsername, "evtj:h6vY")
      .with_u32(kPriority, 0x6E0001FF)
      .with_u64(kIceControlling, 0x932FF9B151263B36)
      .with(kUseCandidate, Bytes{});
}

Message channel_bind() {
  return Message::make(kChannelBind, kRequest)
      .with(kChannelNumber, std::array<std::uint8_t, 4>{0x40, 0x00, 0, 0})
      .with_address(kXorPeerAddress, *SocketAddress::parse("192.0.2.7", 5000))
      .with(kUsername, "1700000000:0123456789abcdef")
      .with(kRealm, "vornalith.example")
      .with(kNonce, "0123456789abcdef0123456789abcdef");
}

void BM_EncodeCheckWithIntegrity(benchmark::State& state) {
  Message message = connectivity_check();
  for (auto _ : state)
    benchmark::DoNotOptimize(message.encode(key_of(kPassword)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeCheckWithIntegrity);

void BM_DecodeCheckAndVerify(benchmark::State& state) {
  Bytes wire = connectivity_check().encode(key_of(kPassword));
  for (auto _ : state) {
    auto message = Message::decode(wire);
    bool ok = message && verify_fingerprint(wire) && verify_integrity(wire, key_of(kPassword));
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeCheckAndVerify);

void BM_EncodeChannelBindLongTerm(benchmark::State& state) {
  Message message = channel_bind();
  auto key = long_term_key("1700000000:0123456789abcdef", "vornalith.example", "secret");
  for (auto _ : state)
    benchmark::DoNotOptimize(message.encode(ByteView(key)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeChannelBindLongTerm);

void BM_DecodeOnly(benchmark::State& state) {
  Bytes wire = channel_bind().encode(key_of(kPassword));
  for (auto _ : state)
    benchmark::DoNotOptimize(Message::decode(wire));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly);

void BM_LooksLikeMessage(benchmark::State& state) {
  Bytes wire = connectivity_check().encode(key_of(kPassword));
  for (auto _ : state)
    benchmark::DoNotOptimize(looks_like_message(wire));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LooksLikeMessage);

}  // namespace

BENCHMARK_MAIN();
