// The cloud link's WebSocket types and its single-frame send.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "peer/signaling.hpp"

namespace vornalith::peer::signal {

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
