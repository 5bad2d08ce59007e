#include "peer/tls_config.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vornalith::peer {
namespace {

constexpr std::size_t kMaxDnsNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// RFC 1123 2.1 host names: dot-separated labels of letters, digits and hyphens, not starting or
// ending with a hyphen; a trailing dot is allowed.
bool is_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > kMaxDnsNameLength) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' ||
        label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

std::shared_ptr<TlsContext> build(const std::string* ca_file) {
  auto context = std::make_shared<TlsContext>(TlsContext::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    fatal("the TLS library does not support the default protocol versions (TLS 1.3 and 1.2)");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (ca_file) {
    if (SSL_CTX_load_verify_locations(ctx, ca_file->c_str(), nullptr) != 1) return nullptr;
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    fatal("the platform verifier starts");
  }
  return context;
}

}  // namespace

std::shared_ptr<TlsContext> tls_config() {
  static std::once_flag once;
  static std::shared_ptr<TlsContext> shared;
  std::call_once(once, [] { shared = build(nullptr); });
  return shared;
}

Result<std::shared_ptr<TlsContext>> tls_config_trusting(const std::string& ca_file) {
  auto context = build(&ca_file);
  if (!context) return Error("read trusted certificates from " + ca_file);
  return context;
}

Result<bool> set_server_name(SSL* ssl, std::string_view host) {
  std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_literal(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return Error("invalid server name");
    }
    return true;
  }
  if (!is_dns_name(name)) return Error("invalid server name");
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
    return Error("invalid server name");
  }
  return true;
}

}  // namespace vornalith::peer
