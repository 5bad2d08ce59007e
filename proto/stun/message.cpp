#include "proto/stun/message.hpp"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace vornalith::stun {
namespace {

constexpr std::array<std::uint8_t, 4> kCookieBytes = {0x21, 0x12, 0xA4, 0x42};
constexpr std::uint16_t kPortXor = 0x2112;
constexpr std::size_t kAttributeHeaderSize = 4;
constexpr std::size_t kFingerprintAttributeSize = 8;
constexpr std::size_t kIntegrityAttributeSize = kAttributeHeaderSize + kIntegritySize;

std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t read32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void append16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append32(Bytes& out, std::uint32_t v) {
  append16(out, static_cast<std::uint16_t>(v >> 16));
  append16(out, static_cast<std::uint16_t>(v));
}

std::size_t padded(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// The message length from the header, when the header is one `decode` accepts.
std::optional<std::size_t> checked_length(ByteView bytes) {
  if (bytes.size() < kHeaderSize || bytes[0] > 1) return std::nullopt;
  if (!std::equal(kCookieBytes.begin(), kCookieBytes.end(), bytes.begin() + 4)) return std::nullopt;
  std::size_t length = read16(bytes.data() + 2);
  if (kHeaderSize + length > bytes.size()) return std::nullopt;
  return length;
}

// HMAC-SHA1 over the concatenation of `parts`. OpenSSL 3's one-shot HMAC() fetches the algorithm
// on every call, which costs more than the MAC itself for a STUN message; the fetched MAC and a
// context per thread are kept instead.
std::array<std::uint8_t, kIntegritySize> hmac_sha1(ByteView key,
                                                   std::initializer_list<ByteView> parts) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  struct Context {
    Context() {
      static char digest[] = "SHA1";
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                   OSSL_PARAM_construct_end()};
      if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    ~Context() { EVP_MAC_CTX_free(ctx); }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  };
  thread_local Context context;
  // A null key pointer is refused even with length 0; any valid pointer does for the empty key.
  static const std::uint8_t empty = 0;
  std::array<std::uint8_t, kIntegritySize> out{};
  std::size_t size = 0;
  bool ok = mac && context.ctx &&
            EVP_MAC_init(context.ctx, key.empty() ? &empty : key.data(), key.size(), nullptr) == 1;
  for (ByteView part : parts)
    ok = ok && EVP_MAC_update(context.ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_MAC_final(context.ctx, out.data(), &size, out.size()) == 1;
  if (!ok) {
    std::fputs("HMAC-SHA1 unavailable\n", stderr);
    std::abort();
  }
  return out;
}

std::uint32_t crc32_of(ByteView data) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

struct Found {
  std::optional<std::size_t> first;  // offset of the first attribute of the type asked for
  std::optional<std::size_t> last;   // offset of the last attribute
};

// Walks the attributes of a frame whose header `checked_length` accepted, as `decode` does; offsets
// count from the frame's start. Nothing found when an attribute runs past the message.
Found find_attribute(ByteView frame, std::size_t length, std::uint16_t type) {
  Found found;
  std::size_t p = 0;
  while (p + kAttributeHeaderSize <= length) {
    const std::uint8_t* at = frame.data() + kHeaderSize + p;
    std::size_t value_length = read16(at + 2);
    if (p + kAttributeHeaderSize + value_length > length) return {};
    if (read16(at) == type && !found.first) found.first = kHeaderSize + p;
    found.last = kHeaderSize + p;
    p += kAttributeHeaderSize + padded(value_length);
  }
  return found;
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::kV4;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::kV6;
  a.ip = ip;
  a.port = port;
  return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view ip, std::uint16_t port) {
  std::string text(ip);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return v4({bytes[0], bytes[1], bytes[2], bytes[3]}, port);
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return v6(bytes, port);
  return std::nullopt;
}

std::string SocketAddress::ip_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, ip.data(), text, sizeof text);
  return text;
}

std::string SocketAddress::to_string() const {
  std::string port_text = std::to_string(port);
  return is_v4() ? ip_string() + ":" + port_text : "[" + ip_string() + "]:" + port_text;
}

Message Message::make(std::uint16_t method, std::uint16_t message_class) {
  Message message;
  message.method = method;
  message.message_class = message_class;
  if (RAND_bytes(message.transaction.data(), static_cast<int>(message.transaction.size())) != 1) {
    std::fputs("system randomness\n", stderr);
    std::abort();
  }
  return message;
}

Message& Message::with(std::uint16_t type, std::array<std::uint8_t, 4> value) & {
  attributes.push_back({type, Bytes(value.begin(), value.end())});
  return *this;
}

Message& Message::with(std::uint16_t type, ByteView value) & {
  attributes.push_back({type, Bytes(value.begin(), value.end())});
  return *this;
}

Message& Message::with(std::uint16_t type, std::string_view text) & {
  attributes.push_back({type, Bytes(text.begin(), text.end())});
  return *this;
}

Message& Message::with_address(std::uint16_t type, const SocketAddress& address) & {
  Bytes value;
  value.reserve(20);
  value.push_back(0);
  value.push_back(static_cast<std::uint8_t>(address.family));
  append16(value, address.port ^ kPortXor);
  ByteView ip = address.ip_bytes();
  for (std::size_t i = 0; i < ip.size(); ++i) {
    std::uint8_t mask = i < 4 ? kCookieBytes[i] : transaction[i - 4];
    value.push_back(ip[i] ^ mask);
  }
  attributes.push_back({type, std::move(value)});
  return *this;
}

Message& Message::with_u32(std::uint16_t type, std::uint32_t value) & {
  Bytes bytes;
  append32(bytes, value);
  attributes.push_back({type, std::move(bytes)});
  return *this;
}

Message& Message::with_u64(std::uint16_t type, std::uint64_t value) & {
  Bytes bytes;
  append32(bytes, static_cast<std::uint32_t>(value >> 32));
  append32(bytes, static_cast<std::uint32_t>(value));
  attributes.push_back({type, std::move(bytes)});
  return *this;
}

Message& Message::with_error_code(int code, std::string_view reason) & {
  Bytes value = {0, 0, static_cast<std::uint8_t>(code / 100 & 7),
                 static_cast<std::uint8_t>(code % 100)};
  value.insert(value.end(), reason.begin(), reason.end());
  attributes.push_back({kErrorCode, std::move(value)});
  return *this;
}

std::optional<ByteView> Message::get(std::uint16_t type) const {
  for (const Attribute& a : attributes) {
    if (a.type == type) return ByteView(a.value);
  }
  return std::nullopt;
}

std::optional<SocketAddress> Message::address(std::uint16_t type) const {
  std::optional<ByteView> value = get(type);
  if (!value) return std::nullopt;
  return parse_address(*value, type == kMappedAddress ? nullptr : &transaction);
}

std::optional<int> Message::error_code() const {
  std::optional<ByteView> value = get(kErrorCode);
  if (!value || value->size() < 4) return std::nullopt;
  return ((*value)[2] & 7) * 100 + (*value)[3];
}

std::optional<std::uint32_t> Message::u32(std::uint16_t type) const {
  std::optional<ByteView> value = get(type);
  if (!value || value->size() != 4) return std::nullopt;
  return read32(value->data());
}

std::optional<std::uint64_t> Message::u64(std::uint16_t type) const {
  std::optional<ByteView> value = get(type);
  if (!value || value->size() != 8) return std::nullopt;
  return std::uint64_t{read32(value->data())} << 32 | read32(value->data() + 4);
}

std::optional<Message> Message::decode(ByteView bytes) {
  std::optional<std::size_t> length = checked_length(bytes);
  if (!length) return std::nullopt;
  const std::uint8_t* region = bytes.data() + kHeaderSize;

  Message message;
  bool integrity_kept = false;
  std::size_t p = 0;
  while (p + kAttributeHeaderSize <= *length) {
    std::uint16_t type = read16(region + p);
    std::size_t value_length = read16(region + p + 2);
    // RFC 8489 14.5: attributes after MESSAGE-INTEGRITY, FINGERPRINT apart, are ignored.
    bool ignored = integrity_kept && type != kFingerprint;
    if (!ignored) {
      if (p + kAttributeHeaderSize + value_length > *length) return std::nullopt;
      const std::uint8_t* value = region + p + kAttributeHeaderSize;
      message.attributes.push_back({type, Bytes(value, value + value_length)});
      if (type == kMessageIntegrity) integrity_kept = true;
    }
    p += kAttributeHeaderSize + padded(value_length);
  }

  std::uint16_t type = read16(bytes.data());
  message.message_class = type & 0x0110;
  message.method =
      static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  std::copy(bytes.begin() + 8, bytes.begin() + kHeaderSize, message.transaction.begin());
  return message;
}

Bytes Message::encode(std::optional<ByteView> key) const {
  std::size_t size = kHeaderSize + kFingerprintAttributeSize + (key ? kIntegrityAttributeSize : 0);
  for (const Attribute& a : attributes)
    size += kAttributeHeaderSize + padded(a.value.size());
  Bytes out;
  out.reserve(size);

  std::uint16_t type = static_cast<std::uint16_t>(
      message_class | (method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2));
  append16(out, type);
  append16(out, 0);
  out.insert(out.end(), kCookieBytes.begin(), kCookieBytes.end());
  out.insert(out.end(), transaction.begin(), transaction.end());

  for (const Attribute& a : attributes) {
    append16(out, a.type);
    append16(out, static_cast<std::uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    out.resize(padded(out.size()), 0);
  }

  if (key) {
    put16(out.data() + 2,
          static_cast<std::uint16_t>(out.size() - kHeaderSize + kIntegrityAttributeSize));
    auto mac = hmac_sha1(*key, {ByteView(out)});
    append16(out, kMessageIntegrity);
    append16(out, kIntegritySize);
    out.insert(out.end(), mac.begin(), mac.end());
  }

  put16(out.data() + 2,
        static_cast<std::uint16_t>(out.size() - kHeaderSize + kFingerprintAttributeSize));
  std::uint32_t crc = crc32_of(out) ^ kFingerprintXor;
  append16(out, kFingerprint);
  append16(out, 4);
  append32(out, crc);
  return out;
}

bool looks_like_message(ByteView bytes) {
  return checked_length(bytes).has_value();
}

bool verify_integrity(ByteView frame, ByteView key) {
  std::optional<std::size_t> length = checked_length(frame);
  if (!length) return false;
  std::optional<std::size_t> at = find_attribute(frame, *length, kMessageIntegrity).first;
  if (!at || read16(frame.data() + *at + 2) != kIntegritySize) return false;

  // RFC 8489 14.5: the MAC covers the frame in front of the attribute, with a header length that
  // counts up to the end of MESSAGE-INTEGRITY.
  std::array<std::uint8_t, kHeaderSize> header;
  std::copy(frame.begin(), frame.begin() + kHeaderSize, header.begin());
  put16(header.data() + 2, static_cast<std::uint16_t>(*at - kHeaderSize + kIntegrityAttributeSize));
  auto mac = hmac_sha1(key, {ByteView(header), frame.subspan(kHeaderSize, *at - kHeaderSize)});
  return CRYPTO_memcmp(mac.data(), frame.data() + *at + kAttributeHeaderSize, kIntegritySize) == 0;
}

bool verify_fingerprint(ByteView frame) {
  std::optional<std::size_t> length = checked_length(frame);
  if (!length) return false;
  // RFC 8489 14.7: FINGERPRINT is the last attribute, and its CRC covers the header with a length
  // that includes it.
  std::optional<std::size_t> at = find_attribute(frame, *length, kFingerprint).last;
  if (!at || read16(frame.data() + *at) != kFingerprint || read16(frame.data() + *at + 2) != 4 ||
      *at + kFingerprintAttributeSize != kHeaderSize + *length) {
    return false;
  }
  std::uint32_t crc = crc32_of(frame.first(*at)) ^ kFingerprintXor;
  return crc == read32(frame.data() + *at + kAttributeHeaderSize);
}

std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password) {
  std::string text;
  text.reserve(username.size() + realm.size() + password.size() + 2);
  text.append(username).append(":").append(realm).append(":").append(password);
  std::array<std::uint8_t, 16> key{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), key.data(), &size, EVP_md5(), nullptr);
  return key;
}

std::optional<SocketAddress> parse_address(ByteView value, const TransactionId* transaction) {
  if (value.size() < 4) return std::nullopt;
  std::array<std::uint8_t, 16> mask{};
  std::uint16_t port = read16(value.data() + 2);
  if (transaction) {
    port ^= kPortXor;
    std::copy(kCookieBytes.begin(), kCookieBytes.end(), mask.begin());
    std::copy(transaction->begin(), transaction->end(), mask.begin() + 4);
  }
  SocketAddress address;
  address.port = port;
  std::size_t ip_size = 0;
  if (value[1] == 0x01) {
    address.family = SocketAddress::Family::kV4;
    ip_size = 4;
  } else if (value[1] == 0x02) {
    address.family = SocketAddress::Family::kV6;
    ip_size = 16;
  } else {
    return std::nullopt;
  }
  if (value.size() < 4 + ip_size) return std::nullopt;
  for (std::size_t i = 0; i < ip_size; ++i)
    address.ip[i] = value[4 + i] ^ mask[i];
  return address;
}

bool is_channel_data(ByteView frame) {
  return frame.size() >= kChannelDataHeaderSize && (frame[0] & 0xC0) == 0x40;
}

std::size_t stream_frame_rest(std::span<const std::uint8_t, 4> head) {
  std::size_t length = static_cast<std::size_t>(head[2] << 8 | head[3]);
  if ((head[0] & 0xC0) == 0x40) return (length + 3) & ~std::size_t{3};
  return length + kHeaderSize - 4;
}

}  // namespace vornalith::stun
