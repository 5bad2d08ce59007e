#include "cloud/signal_socket.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "rt/select.hpp"
#include "rt/task_set.hpp"
#include "rt/timer.hpp"

namespace vornalith::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using SteadyClock = std::chrono::steady_clock;

// ---- SocketTable

bool SocketTable::send(std::string_view id, const Signal& signal) {
  std::lock_guard lock(mutex_);
  auto it = sockets_.find(std::string(id));
  if (it == sockets_.end()) return true;
  if (it->second.sender.try_send(Signal(signal)) == rt::SendResult::kSent) return true;
  it->second.closed.send(true);
  return false;
}

void SocketTable::close(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = sockets_.find(std::string(id));
  if (it != sockets_.end()) it->second.closed.send(true);
}

void SocketTable::insert(const std::string& id, Socket socket) {
  std::lock_guard lock(mutex_);
  sockets_.insert_or_assign(id, std::move(socket));
}

void SocketTable::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  sockets_.erase(id);
}

std::size_t SocketTable::size() const {
  std::lock_guard lock(mutex_);
  return sockets_.size();
}

// ---- the core's side

void SignalCore::apply(hub::Effects effects) const {
  apply_effects(*hub, *sockets, ice_servers, now, std::move(effects));
}

std::vector<Desktop> HubDoor::desktops(std::string_view account) {
  return core_->hub->with([&](Hub& h) { return h.desktops(account); });
}

void HubDoor::kick(Sockets& sockets, std::string_view token_id) {
  auto effects = core_->hub->with([&](Hub& h) { return h.kick(token_id); });
  apply_effects(*core_->hub, sockets, core_->ice_servers, core_->now, std::move(effects));
}

void connect(const SignalCore& core, const std::string& id, const hub::Token& token) {
  hub::Joined joined = core.hub->with([&](Hub& h) { return h.join(id, token); });
  core.apply(std::move(joined.effects));
  if (!joined.admitted) return;  // its Close already flagged the socket
  std::vector<IceServer> servers = core.ice_servers(token);
  Result<bool> alive = core.alive(token.id);
  if (alive.ok() && alive.value()) {
    core.apply({hub::Send{id, signalling::IceServers{std::move(servers)}}});
    return;
  }
  // Deleted or expired since the request was authenticated. A store that cannot answer closes
  // this connection only: the token may well be alive, so the relay keeps honouring it.
  if (alive.ok()) core.revoke(token.id);
  core.apply(core.hub->with([&](Hub& h) { return h.leave(id); }));
  core.sockets->close(id);
}

std::string connection_id() {
  std::array<std::uint8_t, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("system randomness\n", stderr);
    std::abort();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (std::uint8_t b : bytes) {
    id += kDigits[b >> 4];
    id += kDigits[b & 15];
  }
  return id;
}

namespace {

// Reads messages into the hub until the peer goes or the socket breaks; then flags the connection
// closed so that the writer ends too.
asio::awaitable<void> read_signals(const SignalCore& core, WebSocket& socket, std::string id,
                                   rt::WatchSender<bool> closed) {
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await socket.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // a message over the limit ends the connection here as well
    if (socket.got_text()) {
      auto text = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto signal = json::from_text<Signal>(text);
      if (signal.ok()) {
        std::int64_t now = core.now();
        core.apply(
            core.hub->with([&](Hub& h) { return h.handle(id, std::move(signal).value(), now); }));
      }
    }
    buffer.consume(buffer.size());
  }
  closed.send(true);
}

// Runs a write within the write limit; false when it failed or took too long. A write that
// overruns is ended by closing the connection under it, which every pending operation notices.
template <class Op>
asio::awaitable<bool> within_limit(WebSocket& socket, Op op) {
  asio::steady_timer guard(co_await asio::this_coro::executor, kSignalWriteLimit);
  guard.async_wait([&socket](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket).socket().close(ignored);
  });
  boost::system::error_code ec = co_await op();
  guard.cancel();
  co_return !ec;
}

}  // namespace

asio::awaitable<void> run_signal_socket(SignalCore core, WebSocket socket, hub::Token token) {
  auto executor = co_await asio::this_coro::executor;
  socket.read_message_max(kMaxSignalMessageBytes);
  socket.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
  beast::get_lowest_layer(socket).expires_never();

  std::string id = connection_id();
  // No structured bindings in coroutines: GCC 12 miscompiles some.
  auto queue = rt::channel<Signal>(kSignalQueueCapacity);
  auto flag = rt::watch(false);
  rt::Receiver<Signal> outbound = std::move(queue.second);
  rt::WatchReceiver<bool> closed = std::move(flag.second);
  core.sockets->insert(id, SocketTable::Socket{std::move(queue.first), flag.first});

  std::optional<SteadyClock::time_point> expiry;
  if (token.expires) {
    std::int64_t left = std::max<std::int64_t>(*token.expires - core.now(), 0);
    expiry = SteadyClock::now() + std::chrono::seconds(left);
  }

  connect(core, id, token);

  auto reader = rt::spawn_task(executor, read_signals(core, socket, id, flag.first));
  rt::Interval pings(executor, kSignalPingPeriod, rt::MissedTicks::kSkip);
  rt::Select<bool, std::optional<Signal>, SteadyClock::time_point, std::monostate> select;
  std::string text;
  for (;;) {
    if (closed.borrow()) break;
    auto ready =
        co_await select.wait([&] { return closed.changed(); }, [&] { return outbound.recv(); },
                             [&] { return pings.tick(); },
                             rt::when(expiry.has_value(), [&]() -> asio::awaitable<std::monostate> {
                               co_await rt::sleep_until(*expiry);
                               co_return std::monostate{};
                             }));
    if (ready.index() == 0) {
      if (!std::get<0>(ready)) break;  // every sender gone
      continue;
    }
    if (ready.index() == 1) {
      auto& signal = std::get<1>(ready);
      if (!signal) break;
      text.clear();
      text.reserve(kSignalWriteBufferStart);
      json::write(text, *signal);
      socket.text(true);
      bool sent =
          co_await within_limit(socket, [&]() -> asio::awaitable<boost::system::error_code> {
            boost::system::error_code ec;
            co_await socket.async_write(asio::buffer(text),
                                        asio::redirect_error(asio::use_awaitable, ec));
            co_return ec;
          });
      if (!sent) break;
      continue;
    }
    if (ready.index() == 2) {
      bool sent =
          co_await within_limit(socket, [&]() -> asio::awaitable<boost::system::error_code> {
            boost::system::error_code ec;
            co_await socket.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
            co_return ec;
          });
      if (!sent) break;
      continue;
    }
    // The token's expiry: end every connection whose token has run out, this one included.
    core.apply(core.hub->with([&](Hub& h) { return h.expire(core.now()); }));
    if (core.on_expiry) core.on_expiry();
    break;
  }

  core.sockets->remove(id);
  core.apply(core.hub->with([&](Hub& h) { return h.leave(id); }));
  // No close frame: the TCP connection just closes, which also ends the reader.
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(socket).socket().close(ignored);
  co_await reader.join();
}

}  // namespace vornalith::cloud
