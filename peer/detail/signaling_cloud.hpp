// The cloud link's WebSocket types and its single-frame send.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "peer/signaling.hpp"

namespace vornalith::peer::signal {

// Where a ws:// or wss:// URL leads.
struct Target {
  bool tls = false;
  std::string host;         // without brackets: what is resolved and checked on the certificate
  std::string port;         // digits
  std::string host_header;  // the Host header's value
  std::string path;         // the request target
};

// The URL's scheme, host, port (the scheme's default when absent), Host header and request
// target; user information and a fragment are dropped. An error for another scheme, no host, an
// unclosed IPv6 bracket or a port that is not a number up to 65535.
Result<Target> parse_url(std::string_view url);

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWebSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Writes `signal` as one text frame and flushes it within `limit`. False on a write error or when
// the limit passed first (the frame may then be partly written, and the stream is unusable).
boost::asio::awaitable<bool> send(PlainWebSocket& ws, const Signal& signal,
                                  std::chrono::steady_clock::duration limit = kSendTimeLimit);
boost::asio::awaitable<bool> send(TlsWebSocket& ws, const Signal& signal,
                                  std::chrono::steady_clock::duration limit = kSendTimeLimit);

}  // namespace vornalith::peer::signal
