#include "peer/signaling.hpp"

#include <cstdio>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "peer/detail/signaling_common.hpp"
#include "proto/json/utf8.hpp"
#include "rt/select.hpp"

namespace vornalith::peer::signal {

namespace asio = boost::asio;

namespace detail {

std::optional<Signal> parse_or_report(std::string_view text) {
  auto parsed = json::from_text<Signal>(text);
  if (parsed.ok()) return std::move(parsed).value();
  // One write, so that lines of concurrent links do not interleave.
  std::string line = "signal: " + parsed.error().text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return std::nullopt;
}

}  // namespace detail

namespace {

constexpr std::size_t kReadChunk = 16384;

// Reads lines of at most kMaxLineBytes, line feed included, into the inbound queue; waits for room
// while the queue is full. Returns when the link is to end.
asio::awaitable<void> read_lines(LocalStream& stream, std::string& buffered,
                                 const rt::Sender<Signal>& inbound) {
  std::size_t scanned = 0;
  for (;;) {
    std::size_t end = buffered.find('\n', scanned);
    if (end == std::string::npos) {
      if (buffered.size() >= kMaxLineBytes) co_return;  // longer than a signal may be
      scanned = buffered.size();
      std::size_t room = std::min(kReadChunk, kMaxLineBytes - buffered.size());
      buffered.resize(scanned + room);
      boost::system::error_code ec;
      std::size_t n =
          co_await stream.async_read_some(asio::buffer(buffered.data() + scanned, room),
                                          asio::redirect_error(asio::use_awaitable, ec));
      buffered.resize(scanned + n);
      // The end of the stream, before a line or in the middle of one, ends the link.
      if (ec) co_return;
      continue;
    }
    std::size_t length = end + 1;
    if (length > kMaxLineBytes) co_return;
    std::string_view line(buffered.data(), length);
    if (!utf8::valid(line)) co_return;
    auto signal = detail::parse_or_report(line);
    buffered.erase(0, length);
    scanned = 0;
    if (signal && !co_await inbound.send(std::move(*signal))) co_return;
  }
}

asio::awaitable<void> write_lines(LocalStream& stream, rt::Receiver<Signal>& outbound) {
  std::string text;
  while (auto signal = co_await outbound.recv()) {
    text.clear();
    json::write(text, *signal);
    text.push_back('\n');
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(text),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// The queue ends are parameters so that they go with the coroutine frame: when the pump ends, the
// caller's receiver sees the end and its sends fail.
asio::awaitable<void> pump_lines(LocalStream stream, std::string buffered,
                                 rt::Sender<Signal> inbound, rt::Receiver<Signal> outbound) {
  rt::Select<void, void> loops;
  co_await loops.wait([&] { return read_lines(stream, buffered, inbound); },
                      [&] { return write_lines(stream, outbound); });
}

}  // namespace

std::string websocket_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/')
    base_url.remove_suffix(1);
  std::string url;
  // Only the scheme is rewritten: "http" elsewhere in the address (a host named
  // "cloud.http.example") stays as it is.
  if (base_url.starts_with("https://") || base_url.starts_with("http://")) {
    url = "ws";
    base_url.remove_prefix(4);
  }
  url.append(base_url);
  url.append(path);
  return url;
}

Signaling lines(LocalStream stream, std::string buffered) {
  auto [inbound_tx, inbound_rx] = rt::channel<Signal>(kQueueCapacity);
  auto [outbound_tx, outbound_rx] = rt::channel<Signal>(kQueueCapacity);
  auto executor = stream.get_executor();
  auto task = rt::spawn_task(executor, pump_lines(std::move(stream), std::move(buffered),
                                                  std::move(inbound_tx), std::move(outbound_rx)));
  return Signaling{std::move(outbound_tx), std::move(inbound_rx), std::move(task)};
}

}  // namespace vornalith::peer::signal
