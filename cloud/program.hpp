// `vornalith-cloud`: its command line (every option also read from `VORNALITH_<OPTION>`) and the
// start-up that builds the relay, the sign-in provider, the hub, the store and the core in a fixed
// order, prints at most two lines and then serves HTTP until the process is killed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornalith::cloud {

inline constexpr std::string_view kCloudVersion = "0.4.10";
inline constexpr std::size_t kHubConnections = 1024;
inline constexpr std::size_t kHubSessions = 4096;

struct Args {
  std::string url;
  std::string listen = "0.0.0.0:8080";
  std::string data = "vornalith.db";
  std::optional<std::string> turn_ip;
  std::uint16_t turn_port = 3478;
  std::optional<std::uint16_t> turn_tls_port;
  std::optional<std::string> turn_tls_certificate;
  std::optional<std::string> turn_tls_key;
  std::optional<std::string> workos_client_id;
  std::optional<std::string> oidc_issuer;
  std::optional<std::string> oidc_client_id;
  std::optional<std::string> oidc_client_secret;
  bool admin_code = false;
};

// The program: parses the command line and runs; returns the exit status (0 after help or
// version, 2 for a refused command line, 1 when start-up fails).
int run_cloud(int argc, char** argv);

}  // namespace vornalith::cloud
