// The client programs' TLS configuration, shared by every outbound TLS connection (TURN over TLS,
// and later the signalling WebSocket and the HTTP client): TLS 1.3 and 1.2 with OpenSSL's default
// cipher suites and groups, server certificates verified against the operating system's trust
// store and matched against the server name, no client certificate.
//
// Built once on first use under a once-guard, immutable afterwards; safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vornalith::peer {

using TlsContext = boost::asio::ssl::context;

// The shared configuration. Stops the process if the trust store cannot be loaded ("the platform
// verifier starts") or the default protocol versions cannot be set.
std::shared_ptr<TlsContext> tls_config();

// The same configuration trusting only the certificates of a PEM file, for connections to servers
// with a private certificate (tests). Errors when the file cannot be read.
Result<std::shared_ptr<TlsContext>> tls_config_trusting(const std::string& ca_file);

// Sets up a client connection to `host` before its handshake: a DNS name is sent as SNI and must
// match the certificate; an IP address literal must match an IP address of the certificate (no
// SNI, RFC 6066 3). Anything else is "invalid server name".
Result<bool> set_server_name(SSL* ssl, std::string_view host);

}  // namespace vornalith::peer
