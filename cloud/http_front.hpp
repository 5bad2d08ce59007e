// The cloud's single HTTP entry: every request on the listener goes through `handle`, which
// dispatches by method and path in a fixed order — the browser app's files, installer scripts,
// legal redirects and setup downloads (GET and HEAD, before any body is read), then, with bodies
// of at most 1 MiB, the sign-in routes, the JSON API and the "/signal" WebSocket upgrade.
//
// The front keeps no state between requests except the release catalog, cached for 60 s. Each
// connection is served by its own task on its own strand; an upgraded connection becomes that
// connection's signalling task.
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

// Serves every connection the listener accepts, each on its own strand, until the listener fails.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener,
                                   std::shared_ptr<Front> front);

}  // namespace vornalith::cloud::server
