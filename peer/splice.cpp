#include "peer/splice.hpp"

#include <sys/socket.h>

#include <span>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "rt/select.hpp"

namespace vornalith::peer {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::size_t> read_socket(asio::posix::stream_descriptor& socket,
                                         std::span<std::uint8_t> buffer) {
  boost::system::error_code ec;
  std::size_t n = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  // A read that lost a select is cancelled, not ended.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec ? 0 : n;
}

}  // namespace

asio::awaitable<void> splice(ChannelStream& stream, asio::posix::stream_descriptor& socket) {
  std::vector<std::uint8_t> inbound(kSpliceChunk);
  std::vector<std::uint8_t> outbound(kSpliceChunk);
  rt::Select<std::size_t, std::size_t> select(rt::Losers::kAbandon);
  bool channel_open = true;
  for (;;) {
    auto ready = co_await select.wait(rt::when(channel_open, [&] { return stream.read(inbound); }),
                                      [&] { return read_socket(socket, outbound); });
    if (ready.index() == 0) {
      std::size_t n = std::get<0>(ready);
      if (n == 0) {
        channel_open = false;
        ::shutdown(socket.native_handle(), SHUT_WR);
        continue;
      }
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(inbound.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    std::size_t n = std::get<1>(ready);
    if (n == 0) co_return;
    std::size_t at = 0;
    while (at < n) {
      auto written = co_await stream.write(std::span(outbound.data() + at, n - at));
      if (!written.ok()) co_return;
      at += written.value();
    }
  }
}

}  // namespace vornalith::peer
