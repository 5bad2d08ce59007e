#include "rtc/types.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace vornalith::rtc {

Endpoint Endpoint::v4(uint32_t host_order_address, uint16_t port) {
  Endpoint e;
  e.family_ = AF_INET;
  e.port_ = port;
  uint32_t n = htonl(host_order_address);
  std::memcpy(e.address_, &n, 4);
  return e;
}

Endpoint Endpoint::from_sockaddr(const sockaddr* address) {
  Endpoint e;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    e.family_ = AF_INET;
    e.port_ = ntohs(in->sin_port);
    std::memcpy(e.address_, &in->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    e.family_ = AF_INET6;
    e.port_ = ntohs(in6->sin6_port);
    std::memcpy(e.address_, &in6->sin6_addr, 16);
  }
  return e;
}

bool Endpoint::parse(const std::string& ip, uint16_t port, Endpoint& out) {
  Endpoint e;
  e.port_ = port;
  if (inet_pton(AF_INET, ip.c_str(), e.address_) == 1) {
    e.family_ = AF_INET;
  } else if (inet_pton(AF_INET6, ip.c_str(), e.address_) == 1) {
    e.family_ = AF_INET6;
  } else {
    return false;
  }
  out = e;
  return true;
}

std::string Endpoint::ip() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (!is_set()) return {};
  inet_ntop(family_, address_, text, sizeof text);
  return text;
}

std::string Endpoint::to_string() const {
  return is_v6() ? "[" + ip() + "]:" + std::to_string(port_) : ip() + ":" + std::to_string(port_);
}

socklen_t Endpoint::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    std::memcpy(&in->sin_addr, address_, 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port_);
  std::memcpy(&in6->sin6_addr, address_, 16);
  return sizeof(sockaddr_in6);
}

}  // namespace vornalith::rtc
