// Bytes fed into the relay core as datagrams and stream messages of a client that holds an
// allocation and of one that does not, whole and also cut into frames by the stream framing of the
// TCP and TLS listeners; the tables must stay consistent.
#include <cstdint>
#include <cstdlib>

#include "cloud-core/relay_credentials.hpp"
#include "cloud-core/turn_relay_core.hpp"

using namespace vornalith;
using namespace vornalith::cloud::turn;

namespace {

struct Null : Sender {
  void send(Bytes) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 32> secret{};
  auto relay_ip = *SocketAddress::parse("203.0.113.7", 0);
  Core core(secret, "cloud.example", std::string(32, 'a'), relay_ip);
  auto sender = std::make_shared<Null>();
  auto source = *SocketAddress::parse("198.51.100.1", 4000);
  std::string username = "2000000000:t:acct:0";
  auto key = stun::long_term_key(username, "cloud.example", password(secret, username));
  Outbox out;
  for (std::uint64_t stream : {1, 2}) {
    auto allocate = stun::Message::make(stun::kAllocate, stun::kRequest)
                        .with(stun::kRequestedTransport, std::array<std::uint8_t, 4>{17, 0, 0, 0})
                        .with(stun::kUsername, username)
                        .with(stun::kNonce, std::string(32, 'a'))
                        .encode(ByteView(key));
    core.handle(Client::of_stream(stream), source, sender, allocate, 1'700'000'000, Instant{}, out);
  }
  ByteView input(data, size);
  core.handle(Client::of_stream(1), source, sender, input, 1'700'000'000, Instant{}, out);
  core.handle(Client::of_udp(source), source, sender, input, 1'700'000'000, Instant{}, out);
  core.handle(Client::of_stream(3), source, sender, input, 1'700'000'000, Instant{}, out);
  while (input.size() >= 4) {
    const std::size_t length = 4 + stun::stream_frame_rest(input.first<4>());
    if (length > input.size()) break;
    for (std::uint64_t stream : {1, 3})
      core.handle(Client::of_stream(stream), source, sender, input.first(length), 1'700'000'000,
                  Instant{}, out);
    input = input.subspan(length);
  }
  core.sweep(1'700'000'000, Instant{} + std::chrono::seconds(1));
  if (core.allocation_count() != core.relay_count()) std::abort();
  return 0;
}
