// Ports for servers that tests start and start again on a port chosen beforehand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace vornalith::testing {

// Ports are drawn from below the kernel's range for outbound connections, so that no other
// program's connection is given the port while a test's server is down between two starts.
inline constexpr int kLowestTestPort = 10000;
inline constexpr int kFallbackEphemeralStart = 32768;

// Whether `port` on 127.0.0.1 can be bound now by a socket of `type`.
inline bool bindable(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A loopback port that was free a moment ago for both TCP and UDP.
inline std::uint16_t free_port() {
  int ephemeral_start = kFallbackEphemeralStart;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_start;
  if (ephemeral_start <= kLowestTestPort + 1000) ephemeral_start = 65536;
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(kLowestTestPort, ephemeral_start - 1);
  for (;;) {
    auto port = static_cast<std::uint16_t>(pick(random));
    if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;
  }
}

}  // namespace vornalith::testing
