// A data channel's byte stream spliced to a local stream socket: bytes are copied both ways until
// the socket's side ends, and the channel's end is passed on as the end of the socket's input.
// The SSH server and kest's SSH client drive their protocol library through the other end of such
// a socket pair.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "peer/channel_stream.hpp"

namespace vornalith::peer {

// Bytes copied at once each way.
inline constexpr std::size_t kSpliceChunk = 65'536;

// Returns when the socket has ended (or failed) or the channel refused a write.
boost::asio::awaitable<void> splice(ChannelStream& stream,
                                    boost::asio::posix::stream_descriptor& socket);

}  // namespace vornalith::peer
