// The cloud link: a WebSocket to the cloud's /signal endpoint and its pump.
#include "peer/detail/signaling_cloud.hpp"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "client-log/detail/utf8.hpp"
#include "peer/detail/signaling_common.hpp"
#include "peer/http_fields.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace vornalith::peer::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 16384;
constexpr std::string_view kDefaultWsPort = "80";
constexpr std::string_view kDefaultWssPort = "443";

}  // namespace

Result<Target> parse_url(std::string_view url) {
  Target t;
  if (url.starts_with("wss://")) {
    t.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return Error("URL scheme is not ws or wss");
  }
  std::size_t authority_end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? "" : url.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid IPv6 address in URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("invalid port in URL");
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error("URL has no host");
  for (char c : port) {
    if (c < '0' || c > '9') return Error("invalid port in URL");
  }
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return Error("invalid port in URL");
  }
  t.host = std::string(host);
  t.port = std::string(port.empty() ? (t.tls ? kDefaultWssPort : kDefaultWsPort) : port);
  t.host_header = std::string(authority);
  t.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

namespace {

struct Clocks {
  Clock::time_point last_frame = Clock::now();
};

template <class Ws>
asio::awaitable<bool> send_frame(Ws& ws, const Signal& signal, Clock::duration limit) {
  std::string text = json::to_string(signal);
  ws.text(true);
  try {
    co_await rt::with_timeout(ws.async_write(asio::buffer(text), asio::use_awaitable), limit);
    co_return true;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

// Frames into the inbound queue. Never waits for the caller: a full queue ends the link.
template <class Ws>
asio::awaitable<void> read_frames(Ws& ws, Clocks& clocks, const rt::Sender<Signal>& inbound) {
  std::array<char, kReadChunk> chunk;
  std::string message;
  for (;;) {
    message.clear();
    bool oversized = false;
    do {
      boost::system::error_code ec;
      std::size_t n = co_await ws.async_read_some(asio::buffer(chunk),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      clocks.last_frame = Clock::now();
      if (ec) co_return;
      // A longer message is read to its end but not kept, and the link goes on.
      if (message.size() + n > kMaxSignalBytes) {
        oversized = true;
        std::string().swap(message);
      }
      if (!oversized) message.append(chunk.data(), n);
    } while (!ws.is_message_done());
    if (oversized || !ws.got_text()) continue;
    auto signal = detail::parse_or_report(message);
    if (!signal || std::holds_alternative<signalling::Pong>(*signal)) continue;
    if (inbound.try_send(std::move(*signal)) != rt::SendResult::kSent) co_return;
  }
}

template <class Ws>
asio::awaitable<void> write_signals(Ws& ws, const Clocks& clocks, rt::Receiver<Signal>& outbound,
                                    const CloudOptions& options) {
  rt::Interval ticker(co_await asio::this_coro::executor, options.ping_period);
  rt::Select<std::optional<Signal>, Clock::time_point> select;
  for (;;) {
    auto ready =
        co_await select.wait([&] { return outbound.recv(); }, [&] { return ticker.tick(); });
    if (ready.index() == 0) {
      auto& signal = std::get<0>(ready);
      if (!signal) co_return;
      if (!co_await send_frame(ws, *signal, options.send_time_limit)) co_return;
    } else {
      if (Clock::now() - clocks.last_frame > options.silence_limit) co_return;
      if (!co_await send_frame(ws, Signal(signalling::Ping{}), options.send_time_limit)) {
        co_return;
      }
    }
  }
}

// Ends by returning, which drops the connection without a close frame and, with the queue ends
// held in the frame, tells the caller.
template <class Ws>
asio::awaitable<void> pump_frames(std::unique_ptr<Ws> ws, rt::Sender<Signal> inbound,
                                  rt::Receiver<Signal> outbound, CloudOptions options) {
  auto clocks = std::make_shared<Clocks>();
  // Ping, pong and close frames count as frames for the silence clock.
  ws->control_callback(
      [clocks](websocket::frame_type, beast::string_view) { clocks->last_frame = Clock::now(); });
  {
    rt::Select<void, void> loops;
    co_await loops.wait([&] { return read_frames(*ws, *clocks, inbound); },
                        [&] { return write_signals(*ws, *clocks, outbound, options); });
  }
  ws->control_callback();
}

// The WebSocket handshake with the bearer token; a refusal with a body becomes that body.
template <class Ws>
asio::awaitable<std::optional<Error>> handshake(Ws& ws, const Target& target,
                                                const std::string& token) {
  // One signal per frame: Beast would otherwise split long messages into several frames.
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([&token](websocket::request_type& request) {
    request.set(beast::http::field::authorization, "Bearer " + token);
  }));
  websocket::response_type response;
  boost::system::error_code ec;
  co_await ws.async_handshake(response, target.host_header, target.path,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return std::nullopt;
  if (ec == websocket::error::upgrade_declined && !response.body().empty()) {
    co_return Error(client_log::detail::valid_utf8(response.body()));
  }
  co_return Error(ec.message());
}

// Resolves the cloud's host and connects the TCP stream under a WebSocket.
asio::awaitable<std::optional<Error>> connect_tcp(beast::tcp_stream& stream, const Target& target) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(target.host, target.port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> open_plain(PlainWebSocket& ws, const Target& target,
                                                 const std::string& token) {
  if (auto failed = co_await connect_tcp(beast::get_lowest_layer(ws), target)) co_return failed;
  co_return co_await handshake(ws, target, token);
}

asio::awaitable<std::optional<Error>> open_tls(TlsWebSocket& ws, const Target& target,
                                               const std::string& token) {
  if (auto failed = co_await connect_tcp(beast::get_lowest_layer(ws), target)) co_return failed;
  auto named = set_server_name(ws.next_layer().native_handle(), target.host);
  if (!named.ok()) co_return named.error();
  boost::system::error_code ec;
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  co_return co_await handshake(ws, target, token);
}

template <class Ws>
Signaling start(std::unique_ptr<Ws> ws, const asio::any_io_executor& executor,
                CloudOptions options) {
  auto [inbound_tx, inbound_rx] = rt::channel<Signal>(kQueueCapacity);
  auto [outbound_tx, outbound_rx] = rt::channel<Signal>(kQueueCapacity);
  auto task = rt::spawn_task(executor, pump_frames(std::move(ws), std::move(inbound_tx),
                                                   std::move(outbound_rx), std::move(options)));
  return Signaling{std::move(outbound_tx), std::move(inbound_rx), std::move(task)};
}

}  // namespace

asio::awaitable<bool> send(PlainWebSocket& ws, const Signal& signal, Clock::duration limit) {
  return send_frame(ws, signal, limit);
}

asio::awaitable<bool> send(TlsWebSocket& ws, const Signal& signal, Clock::duration limit) {
  return send_frame(ws, signal, limit);
}

asio::awaitable<Result<Signaling>> connect(std::string base_url, std::string token,
                                           CloudOptions options) {
  std::string url = websocket_url(base_url, "/signal");
  std::string context = "connect to " + url;
  auto target = parse_url(url);
  if (!target.ok()) co_return target.error().context(context);
  if (!http_fields::is_header_value(token)) {
    co_return Error("the token is not a valid header value").context(context);
  }
  auto executor = co_await asio::this_coro::executor;
  // The opening steps turn their own failures, those of their cancellation too, into errors: the
  // flag tells that the time ran out.
  bool timed_out = false;
  rt::Select<std::optional<Error>, void> race;
  std::unique_ptr<PlainWebSocket> plain;
  std::unique_ptr<TlsWebSocket> tls;
  std::shared_ptr<TlsContext> trust;
  if (target.value().tls) {
    trust = options.tls ? options.tls : tls_config();
    tls = std::make_unique<TlsWebSocket>(executor, *trust);
  } else {
    plain = std::make_unique<PlainWebSocket>(executor);
  }
  auto first = co_await race.wait(
      [&] {
        return tls ? open_tls(*tls, target.value(), token)
                   : open_plain(*plain, target.value(), token);
      },
      [&]() -> asio::awaitable<void> {
        co_await rt::sleep_for(options.connect_time_limit);
        timed_out = true;
      });
  if (timed_out) co_return Error(context + ": timed out");
  if (auto& failed = std::get<0>(first)) co_return std::move(*failed).context(context);
  if (tls) co_return start(std::move(tls), executor, std::move(options));
  co_return start(std::move(plain), executor, std::move(options));
}

}  // namespace vornalith::peer::signal
