// Types shared by every part of the WebRTC engine. The engine is sans-IO: it never reads a clock,
// opens a socket or starts a thread; time, addresses and bytes come in through these types.
#pragma once

#include <chrono>
#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace vornalith::rtc {

// Time as the owner's monotonic clock gives it; tests start virtual time at Instant{}.
using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;

using Bytes = std::vector<uint8_t>;

enum class Protocol : uint8_t { kUdp, kTcp };

// An IPv4 or IPv6 address and port. IPv4 addresses are kept as IPv4, never as mapped IPv6.
class Endpoint {
 public:
  Endpoint() = default;
  static Endpoint v4(uint32_t host_order_address, uint16_t port);
  static Endpoint from_sockaddr(const sockaddr* address);
  // Parses "1.2.3.4" or "::1" (no brackets) with a port; false on failure.
  static bool parse(const std::string& ip, uint16_t port, Endpoint& out);

  bool is_v4() const { return family_ == AF_INET; }
  bool is_v6() const { return family_ == AF_INET6; }
  bool is_set() const { return family_ != 0; }
  uint16_t port() const { return port_; }
  // Network-order address bytes: 4 for IPv4, 16 for IPv6.
  const uint8_t* address_bytes() const { return address_; }
  size_t address_size() const { return is_v4() ? 4 : 16; }
  std::string ip() const;         // "1.2.3.4" or "::1"
  std::string to_string() const;  // "1.2.3.4:5" or "[::1]:5"
  // Fills a sockaddr_in or sockaddr_in6; returns its length.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  friend bool operator==(const Endpoint& a, const Endpoint& b) {
    return a.family_ == b.family_ && a.port_ == b.port_ &&
           std::equal(a.address_, a.address_ + 16, b.address_);
  }
  friend auto operator<=>(const Endpoint& a, const Endpoint& b) {
    if (auto c = a.family_ <=> b.family_; c != 0) return c;
    for (int i = 0; i < 16; ++i)
      if (auto c = a.address_[i] <=> b.address_[i]; c != 0) return c;
    return a.port_ <=> b.port_;
  }

 private:
  uint16_t family_ = 0;
  uint16_t port_ = 0;
  uint8_t address_[16] = {};
};

// A datagram (or, on TCP, a framed message) the owner must send.
struct Transmit {
  Protocol protocol = Protocol::kUdp;
  Endpoint source;
  Endpoint destination;
  Bytes bytes;
};

}  // namespace vornalith::rtc

template <>
struct std::hash<vornalith::rtc::Endpoint> {
  size_t operator()(const vornalith::rtc::Endpoint& e) const noexcept {
    size_t h = e.port();
    for (size_t i = 0; i < e.address_size(); ++i) h = h * 131 + e.address_bytes()[i];
    return h ^ (e.is_v4() ? 0x9e3779b9u : 0);
  }
};
