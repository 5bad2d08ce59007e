// The desktop's SSH server. `config` loads (or creates, once) the host key beside the service's
// configuration file and builds the one server configuration that every connection shares;
// `serve` runs one SSH connection over the byte stream of one "ssh" data channel.
//
// Each connection runs on a thread of its own (connection.hpp): the protocol library is driven
// through one end of a socket pair, every call for the connection on that thread, and `serve`
// copies bytes between the other end and the data channel.
//
// Thread-safety: a ServerConfig is immutable once built and may be shared by any number of
// connections at once.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "peer/channel_stream.hpp"

struct ssh_bind_struct;
struct ssh_key_struct;

namespace vornalith::client::ssh {

// Key exchange, host key, ciphers and MACs offered, most preferred first.
inline constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
inline constexpr const char* kHostKeyAlgorithms = "ssh-ed25519";
inline constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
inline constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";

class ServerConfig {
 public:
  // Takes the host key.
  explicit ServerConfig(ssh_key_struct* key);
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  // Makes `session` the server side of the connection on `fd` (which it then owns).
  [[nodiscard]] std::optional<Error> accept(struct ssh_session_struct* session, int fd) const;
  ssh_key_struct* key() const { return key_; }

 private:
  ssh_key_struct* key_;
  ssh_bind_struct* bind_;
  // The library copies the bind's settings into each session it accepts; one at a time.
  mutable std::mutex mutex_;
};

// The host key's path: `config_path` with its extension replaced by "ssh_host_key".
std::filesystem::path host_key_path(const std::filesystem::path& config_path);

// Reads the host key beside `config_path`, creating it when (and only when) it is missing, and
// builds the server configuration. Errors: "read <path>", "write <path>".
Result<std::shared_ptr<const ServerConfig>> config(const std::filesystem::path& config_path);

// Serves one SSH connection on `stream` until either side ends it. Never fails: connection errors
// other than the viewer's or the client's own end are recorded as "SSH failed." and printed.
boost::asio::awaitable<void> serve(std::shared_ptr<const ServerConfig> config,
                                   peer::ChannelStream stream);

}  // namespace vornalith::client::ssh
