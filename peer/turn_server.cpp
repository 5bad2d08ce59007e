#include "peer/turn_server.hpp"

#include <charconv>

namespace vornalith::turn {
namespace {

// A decimal unsigned 16-bit number with an optional leading "+", and nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::string_view to_string(Transport transport) {
  switch (transport) {
    case Transport::Udp:
      return "Udp";
    case Transport::Tcp:
      return "Tcp";
    case Transport::Tls:
      return "Tls";
  }
  return "Udp";
}

std::optional<Server> Server::parse(std::string_view url, std::string_view username,
                                    std::string_view credential) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);

  std::string_view host_part = rest;
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    host_part = rest.substr(0, q);
    query = rest.substr(q + 1);
  }

  Server server;
  if (scheme == "turn") {
    server.port = kDefaultTurnPort;
    server.transport =
        query.find("transport=tcp") != std::string_view::npos ? Transport::Tcp : Transport::Udp;
  } else if (scheme == "turns") {
    server.port = kDefaultTurnsPort;
    server.transport = Transport::Tls;
  } else {
    return std::nullopt;
  }

  std::string_view host = host_part;
  if (std::size_t last = host_part.rfind(':'); last != std::string_view::npos) {
    host = host_part.substr(0, last);
    if (auto port = parse_port(host_part.substr(last + 1))) server.port = *port;
  }
  server.host = std::string(host);
  server.username = std::string(username);
  server.credential = std::string(credential);
  return server;
}

}  // namespace vornalith::turn
