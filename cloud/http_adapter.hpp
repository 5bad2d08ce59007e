// The cloud's outbound HTTP client on libcurl: the `Http` the core's sign-in provider calls.
//
// Servers are trusted through the system trust store (OpenSSL's default file and folder, or
// SSL_CERT_FILE and SSL_CERT_DIR when they are set). Each request, redirects included, has
// kTimeLimit in total and may bring back at most kBodyCap bytes of body: a provider that stalls or
// floods gets a failure, not a blocked worker. Redirects are followed here rather than by libcurl
// so that the Authorization and Cookie headers (a client secret, a bearer token) never go to
// another origin.
//
// Thread-safety: send() may be called from any number of tasks at once. A request runs on one of
// the adapter's worker threads; the caller's task waits without blocking its thread. The
// destructor waits for requests under way (each ends within its time limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "cloud-core/http.hpp"

namespace vornalith::cloud {

class HttpAdapter final : public Http {
 public:
  static constexpr std::chrono::seconds kTimeLimit{30};
  static constexpr std::size_t kBodyCap = 1 << 20;
  static constexpr int kMaxRedirects = 10;
  // Requests that run at the same time; more wait for a free worker.
  static constexpr std::size_t kWorkers = 8;

  struct Options {
    std::chrono::steady_clock::duration time_limit = kTimeLimit;
    std::size_t body_cap = kBodyCap;
  };

  HttpAdapter();
  explicit HttpAdapter(Options options);
  HttpAdapter(const HttpAdapter&) = delete;
  HttpAdapter& operator=(const HttpAdapter&) = delete;
  ~HttpAdapter() override;

  boost::asio::awaitable<HttpResult> send(OutboundRequest request) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornalith::cloud
