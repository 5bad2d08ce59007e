// The cloud's single HTTP entry: every request on the listener goes through `handle`, which
// dispatches by method and path in a fixed order — the browser app's files, installer scripts,
// legal redirects and setup downloads (GET and HEAD, before any body is read), then, with bodies
// of at most 1 MiB, the sign-in routes, the JSON API and the "/signal" WebSocket upgrade.
//
// The front keeps no state between requests except the release catalog, cached for 60 s. Each
// connection is served by its own task on its own strand; an upgraded connection becomes that
// connection's signalling task.
//
// What a client may rely on, and what ends its connection (the README's limits say the same):
// at most kMaxConnections connections at once, kMaxConnectionsPerAddress of them from one address
// before they are upgraded (more are answered 503 and closed); a request head complete within
// kRequestHeadTimeLimit of its first byte (or of the connection's start), of at most
// kMaxRequestHeadBytes and kMaxRequestHeaderFields fields (else 431); a body within
// kRequestBodyTimeLimit after its head (else 413, like a body over the size limit); the next
// request on a kept-alive connection within kIdleTimeLimit; each response taken within
// kResponseWriteTimeLimit. A head that cannot be read as HTTP/1.1, or whose length is ambiguous
// (Content-Length twice or with Transfer-Encoding, or Transfer-Encoding not ending in chunked),
// is answered 400. After any of these answers the connection closes. A failed accept (out of file
// descriptors, say) is logged and tried again after kAcceptRetryPause; it never ends the front.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cloud-core/cloud.hpp"
#include "cloud-core/http.hpp"
#include "cloud/signal_socket.hpp"

namespace vornalith::cloud::server {

inline constexpr std::size_t kMaxRequestBodyBytes = 1'048'576;
inline constexpr std::size_t kMaxRequestHeadBytes = 8192;
inline constexpr std::size_t kMaxRequestHeaderFields = 100;
inline constexpr std::chrono::seconds kRequestHeadTimeLimit{20};
inline constexpr std::chrono::seconds kRequestBodyTimeLimit{30};
inline constexpr std::chrono::seconds kIdleTimeLimit{30};
inline constexpr std::chrono::seconds kResponseWriteTimeLimit{30};
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr std::size_t kMaxConnectionsPerAddress = 256;
// Bodies larger than kUnbudgetedBodyBytes share kBodyBudgetBytes of memory while they are read
// and answered; a request that finds the budget spent is answered 503.
inline constexpr std::size_t kUnbudgetedBodyBytes = 16384;
inline constexpr std::size_t kBodyBudgetBytes = 64 * kMaxRequestBodyBytes;
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};
inline constexpr std::chrono::seconds kCatalogCacheLife{60};
// How long a connection whose body was refused is drained before it closes.
inline constexpr std::chrono::seconds kRefusedBodyLinger{2};
inline constexpr std::string_view kCatalogPath = "/vornalith/channels/stable.json";
inline constexpr std::string_view kReleasesPath = "/vornalith/releases/";
inline constexpr std::string_view kDownloadUnavailable =
    "Setup download is not available yet. Try again shortly.";

// Settings of this implementation: the hosted deployment's public URL (normalised, final "/")
// and the release host.
inline constexpr std::string_view kHostedCloudUrl = "https://cloud.vornalith.com/";
inline constexpr std::string_view kReleaseHost = "https://releases.vornalith.com";

// A plain-text response: "content-type: text/plain; charset=utf-8" and the message as body.
Response text_response(std::uint16_t status, std::string_view message);
// 303 See Other to `url`.
Response redirect(std::string_view url);

// What the front answers with, gathered at start-up.
struct Front {
  // The core's public URL in its normalised text form.
  std::string public_url;
  std::string hosted_url = std::string(kHostedCloudUrl);
  std::string release_host = std::string(kReleaseHost);

  // The browser app's files, the installer scripts and the legal redirects; none answers for
  // a path it does not serve.
  std::function<std::optional<Response>(std::string_view path, bool hosted)> asset;
  std::function<std::optional<Response>(std::string_view path, std::string_view public_url)>
      installer;
  std::function<std::optional<Response>(std::string_view path)> legal;
  // GET "/login", GET "/callback", POST "/api/device", POST "/api/device/token".
  std::function<boost::asio::awaitable<Response>(Request)> sign_in;
  // Every other request: a response, or an authorised signalling upgrade.
  std::function<Outcome(Request)> api;
  // The shared outbound client, for the release catalog.
  std::shared_ptr<Http> http;

  // The signalling tasks' view of the core.
  SignalCore signal;

  // The release catalog's last good body and when it was fetched.
  std::mutex catalog_mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> catalog;
};

// The answer to a request whose body has been read, or an upgrade for "/signal".
boost::asio::awaitable<Outcome> dispatch(Front& front, Request request);
// GET and HEAD answers that need no body: app files, installers, legal pages, downloads.
boost::asio::awaitable<std::optional<Response>> answer_static(Front& front, const Request& request);

// The limits `serve` applies; the defaults are the constants above (tests shorten them).
struct ServeLimits {
  std::chrono::steady_clock::duration head = kRequestHeadTimeLimit;
  std::chrono::steady_clock::duration body = kRequestBodyTimeLimit;
  std::chrono::steady_clock::duration idle = kIdleTimeLimit;
  std::chrono::steady_clock::duration write = kResponseWriteTimeLimit;
  std::size_t connections = kMaxConnections;
  std::size_t per_address = kMaxConnectionsPerAddress;
  std::size_t body_budget = kBodyBudgetBytes;
};

// Serves every connection the listener accepts, each on its own strand, until the listener is
// closed.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener,
                                   std::shared_ptr<Front> front, ServeLimits limits = {});

}  // namespace vornalith::cloud::server
