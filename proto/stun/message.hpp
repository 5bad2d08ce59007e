// STUN messages (RFC 5389 / RFC 8489): build, encode, decode, check integrity.
//
// A `Message` is a plain value: class, method, transaction id and the attributes in wire order. The
// codec interprets only socket addresses (plain and XOR), ERROR-CODE and the two trailing security
// attributes; every other attribute is kept as raw bytes. Decoding checks the header and the
// attribute lengths but not MESSAGE-INTEGRITY or FINGERPRINT; `verify_integrity` and
// `verify_fingerprint` check a received frame. No I/O, no clock, no shared state: every function
// may be called from any thread.
//
// A sans-IO ICE agent's Binding request:
//
//   auto bytes = stun::Message::make(stun::kBinding, stun::kRequest)
//                    .with(stun::kUsername, "remote:local")
//                    .with_u32(stun::kPriority, priority)
//                    .with_u64(stun::kIceControlling, tie_breaker)
//                    .with(stun::kUseCandidate, stun::Bytes{})
//                    .encode(stun::key_of(remote_password));
//
// and on receipt:
//
//   if (!stun::looks_like_message(datagram)) ...;          // not STUN: DTLS, RTP, ...
//   auto message = stun::Message::decode(datagram);
//   if (!message || !stun::verify_fingerprint(datagram) ||
//       !stun::verify_integrity(datagram, stun::key_of(local_password))) ...drop...;
//   auto mapped = message->address(stun::kXorMappedAddress);
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornalith::stun {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;
inline constexpr std::size_t kIntegritySize = 20;

// Classes, with their two bits already in message-type position.
inline constexpr std::uint16_t kRequest = 0x0000;
inline constexpr std::uint16_t kIndication = 0x0010;
inline constexpr std::uint16_t kSuccess = 0x0100;
inline constexpr std::uint16_t kError = 0x0110;

// Methods.
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;

// Attribute types.
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kDataAttribute = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;      // RFC 8445 7.1.1, 32 bits
inline constexpr std::uint16_t kUseCandidate = 0x0025;  // RFC 8445 7.1.2, empty
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;   // RFC 8445 7.1.3, 64-bit tie-breaker
inline constexpr std::uint16_t kIceControlling = 0x802A;  // RFC 8445 7.1.3, 64-bit tie-breaker

// An IPv4 or IPv6 address and a port. IPv4 uses the first 4 bytes of `ip`; the rest stay zero.
struct SocketAddress {
  enum class Family : std::uint8_t { kV4 = 1, kV6 = 2 };

  Family family = Family::kV4;
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port);
  // "192.0.2.1" or "2001:db8::1" (no brackets); nothing when it is neither.
  static std::optional<SocketAddress> parse(std::string_view ip, std::uint16_t port);

  bool is_v4() const { return family == Family::kV4; }
  // The network-order address bytes: 4 for IPv4, 16 for IPv6.
  ByteView ip_bytes() const { return ByteView(ip.data(), is_v4() ? 4 : 16); }
  std::string ip_string() const;  // "192.0.2.1" or "2001:db8::1"
  std::string to_string() const;  // "192.0.2.1:3478" or "[2001:db8::1]:3478"

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

struct Attribute {
  std::uint16_t type = 0;
  Bytes value;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Message {
  std::vector<Attribute> attributes;
  TransactionId transaction{};
  std::uint16_t message_class = kRequest;  // kRequest, kIndication, kSuccess or kError
  std::uint16_t method = 0;                // the 12-bit method number

  // A message with no attributes and a fresh transaction id from the operating system's randomness.
  // Stops the process with "system randomness" when there is none.
  static Message make(std::uint16_t method, std::uint16_t message_class);

  // Builders: each appends one attribute and returns the message, for one chain per request.
  Message& with(std::uint16_t type, std::array<std::uint8_t, 4> value) &;
  Message& with(std::uint16_t type, ByteView value) &;
  Message& with(std::uint16_t type, std::string_view text) &;
  Message& with(std::uint16_t type, const char* text) & {
    return with(type, std::string_view(text));
  }
  Message& with(std::uint16_t type, const Bytes& value) & { return with(type, ByteView(value)); }
  // The address in XOR form masked with this message's transaction id, whatever the type.
  Message& with_address(std::uint16_t type, const SocketAddress& address) &;
  Message& with_u32(std::uint16_t type, std::uint32_t value) &;  // big-endian; PRIORITY
  Message& with_u64(std::uint16_t type, std::uint64_t value) &;  // big-endian; ICE-CONTROLL(ED|ING)
  // ERROR-CODE (RFC 8489 14.8): class and number of `code`, then the reason phrase.
  Message& with_error_code(int code, std::string_view reason) &;

  Message&& with(std::uint16_t type, std::array<std::uint8_t, 4> value) && {
    return std::move(with(type, value));
  }
  Message&& with(std::uint16_t type, ByteView value) && { return std::move(with(type, value)); }
  Message&& with(std::uint16_t type, std::string_view text) && {
    return std::move(with(type, text));
  }
  Message&& with(std::uint16_t type, const char* text) && { return std::move(with(type, text)); }
  Message&& with(std::uint16_t type, const Bytes& value) && { return std::move(with(type, value)); }
  Message&& with_address(std::uint16_t type, const SocketAddress& a) && {
    return std::move(with_address(type, a));
  }
  Message&& with_u32(std::uint16_t type, std::uint32_t v) && {
    return std::move(with_u32(type, v));
  }
  Message&& with_u64(std::uint16_t type, std::uint64_t v) && {
    return std::move(with_u64(type, v));
  }
  Message&& with_error_code(int code, std::string_view reason) && {
    return std::move(with_error_code(code, reason));
  }

  // The value of the first attribute of that type; it points into this message.
  std::optional<ByteView> get(std::uint16_t type) const;
  bool has(std::uint16_t type) const { return get(type).has_value(); }
  // The first attribute of that type as an address: plain for MAPPED-ADDRESS, XOR for any other
  // type. Nothing when it is absent or does not parse (later ones of that type are not tried).
  std::optional<SocketAddress> address(std::uint16_t type) const;
  // (byte 2 & 7) * 100 + byte 3 of the first ERROR-CODE; nothing when absent or shorter than 4.
  std::optional<int> error_code() const;
  // The first attribute of that type as a big-endian number; nothing unless exactly 4 or 8 bytes.
  std::optional<std::uint32_t> u32(std::uint16_t type) const;
  std::optional<std::uint64_t> u64(std::uint16_t type) const;

  // Nothing for anything malformed: too short, first byte above 1, wrong cookie, a length field
  // beyond the buffer, an attribute past the message. Bytes after the message are ignored;
  // attributes after MESSAGE-INTEGRITY other than FINGERPRINT are dropped.
  static std::optional<Message> decode(ByteView bytes);

  // The wire bytes: the attributes in order, then MESSAGE-INTEGRITY when a key is given (the empty
  // key included), then FINGERPRINT always. Callers keep every value and the whole message within
  // the 16-bit length fields.
  Bytes encode(std::optional<ByteView> key = std::nullopt) const;

  friend bool operator==(const Message&, const Message&) = default;
};

// The header checks of `decode` alone, without copying anything: whether a datagram on a shared
// socket is STUN rather than DTLS, RTP or ChannelData.
bool looks_like_message(ByteView bytes);

// Frames on a TCP or TLS connection to a TURN server (RFC 8656 12.5), in either direction:
// ChannelData when the first two bits are 01, else a STUN message.
inline constexpr std::size_t kChannelDataHeaderSize = 4;
bool is_channel_data(ByteView frame);
// How many bytes follow the first 4 bytes of a stream frame: the padded data of ChannelData, or the
// rest of a STUN header and its attributes.
std::size_t stream_frame_rest(std::span<const std::uint8_t, 4> head);

// Whether the frame carries a MESSAGE-INTEGRITY that is HMAC-SHA1 with `key` over the frame in
// front of it, the header's length counting up to its end (RFC 8489 14.5). False when absent.
bool verify_integrity(ByteView frame, ByteView key);

// Whether the frame ends its attributes with a FINGERPRINT that matches (RFC 8489 14.7).
bool verify_fingerprint(ByteView frame);

// A key as bytes: the short-term key of ICE is the password's UTF-8 bytes (RFC 8489 9.1.1).
inline ByteView key_of(std::string_view password) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
}

// The long-term key (RFC 8489 9.2.2 with MD5): MD5 of "username:realm:password", byte for byte.
std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password);

// An address attribute value: XOR form with a transaction id, plain form without one.
std::optional<SocketAddress> parse_address(ByteView value,
                                           const TransactionId* transaction = nullptr);

}  // namespace vornalith::stun
