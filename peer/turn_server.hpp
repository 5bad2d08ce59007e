// TURN server addresses as ICE server URLs give them (RFC 7065): "turn:host[:port][?query]" and
// "turns:host[:port][?query]". Plain values; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornalith::turn {

enum class Transport : std::uint8_t { Udp, Tcp, Tls };

// "Udp", "Tcp" or "Tls", as diagnostics show them.
std::string_view to_string(Transport transport);

inline constexpr std::uint16_t kDefaultTurnPort = 3478;
inline constexpr std::uint16_t kDefaultTurnsPort = 5349;

struct Server {
  std::string host;        // host name or address literal, as in the URL
  std::string username;    // the ICE server record's user name, unchanged
  std::string credential;  // its long-term password, unchanged
  std::uint16_t port = kDefaultTurnPort;
  Transport transport = Transport::Udp;

  // Nothing for a URL without ":" or with a scheme other than "turn" and "turns" (exactly, lower
  // case). A missing, empty or unreadable port is the scheme's default. "turn" is TCP when the
  // query contains "transport=tcp" anywhere, else UDP; "turns" is TLS whatever the query says.
  static std::optional<Server> parse(std::string_view url, std::string_view username,
                                     std::string_view credential);

  friend bool operator==(const Server&, const Server&) = default;
};

}  // namespace vornalith::turn
