#include "peer/turn_connection.hpp"

#include <algorithm>

namespace vornalith::turn {
namespace {

constexpr std::uint16_t kUnauthorized = 401;
constexpr std::uint16_t kStaleNonce = 438;
constexpr std::size_t kChannelDataHeaderSize = 4;

// The text with every invalid UTF-8 sequence replaced by U+FFFD: a maximal prefix of a valid
// sequence counts as one invalid sequence (Unicode 3.9, "substitution of maximal subparts").
std::string utf8_lossy(ByteView bytes) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t b = bytes[i];
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < bytes.size(); ++j) {
      std::uint8_t c = bytes[i + j];
      if (c < (j == 1 ? low : 0x80) || c > (j == 1 ? high : 0xBF)) break;
    }
    if (j == need + 1) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

}  // namespace

void Credentials::learn(const stun::Message& challenge) {
  if (auto value = challenge.get(stun::kRealm)) realm = utf8_lossy(*value);
  if (auto value = challenge.get(stun::kNonce)) nonce = utf8_lossy(*value);
  auto digest = stun::long_term_key(username, realm, password);
  key.assign(digest.begin(), digest.end());
}

Bytes Credentials::authenticated(stun::Message message) const {
  message.with(stun::kUsername, username).with(stun::kRealm, realm).with(stun::kNonce, nonce);
  return message.encode(ByteView(key));
}

bool Credentials::verifies(ByteView frame) const {
  return stun::verify_integrity(frame, key);
}

bool is_channel_data(ByteView frame) {
  return frame.size() >= kChannelDataHeaderSize && (frame[0] & 0xC0) == 0x40;
}

std::size_t stream_frame_rest(std::span<const std::uint8_t, 4> head) {
  std::size_t length = static_cast<std::size_t>(head[2] << 8 | head[3]);
  if ((head[0] & 0xC0) == 0x40) return (length + 3) & ~std::size_t{3};
  return length + stun::kHeaderSize - 4;
}

std::chrono::milliseconds retransmission_timeout(int attempt) {
  return kFirstRetransmissionTimeout * (1 << std::min(attempt, kRetransmissionDoublings));
}

int max_attempts(Transport transport) {
  return transport == Transport::Udp ? kUdpAttempts : kStreamAttempts;
}

bool takes_answer(const Credentials& credentials, bool authenticated, const stun::Message& answer,
                  ByteView frame) {
  if (!authenticated) return true;
  if (answer.message_class == stun::kError) {
    auto code = answer.error_code();
    if (code == kUnauthorized || code == kStaleNonce) return true;
  }
  return credentials.verifies(frame);
}

Result<Allocation> allocation_of(const stun::Message& answer) {
  if (answer.message_class != stun::kSuccess) {
    auto code = answer.error_code();
    return Error("TURN allocation failed with error " +
                 (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")));
  }
  auto relayed = answer.address(stun::kXorRelayedAddress);
  if (!relayed) return Error("no relayed address");
  Allocation allocation{*relayed, kDefaultLifetime};
  if (auto lifetime = answer.u32(stun::kLifetime)) allocation.lifetime = *lifetime;
  return allocation;
}

stun::Message allocate_request() {
  return stun::Message::make(stun::kAllocate, stun::kRequest)
      .with(stun::kRequestedTransport, std::array<std::uint8_t, 4>{kProtocolUdp, 0, 0, 0});
}

}  // namespace vornalith::turn
