#include "peer/turn_relay.hpp"

#include <cstdio>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "rt/select.hpp"
#include "rt/task_set.hpp"
#include "rt/timer.hpp"
#include "rt/watch.hpp"

namespace vornalith::turn {
namespace {

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

stun::SocketAddress without_port(stun::SocketAddress address) {
  address.port = 0;
  return address;
}

// The relay loops of the process that have not ended yet.
struct Loops {
  std::mutex mutex;
  std::size_t running = 0;
  rt::WatchSender<std::size_t> count = rt::watch<std::size_t>(0).first;
};

Loops& loops() {
  // Never destroyed: a runtime torn down late may still end loops.
  static Loops* all = new Loops();
  return *all;
}

// Counts one relay loop while it lives.
class Counted {
 public:
  Counted() { change(+1); }
  Counted(Counted&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (counted_) change(-1);
  }

 private:
  static void change(int by) {
    Loops& all = loops();
    std::lock_guard lock(all.mutex);
    all.running = by > 0 ? all.running + 1 : all.running - 1;
    all.count.send(all.running);
  }
  bool counted_ = true;
};

boost::asio::awaitable<void> counted_run(Counted, Connection connection,
                                         stun::SocketAddress relayed, std::uint32_t lifetime,
                                         rt::Receiver<Outgoing> queue, PacketSink packets) {
  co_await run(std::move(connection), relayed, lifetime, std::move(queue), std::move(packets));
}

}  // namespace

boost::asio::awaitable<void> released(std::chrono::steady_clock::duration limit) {
  auto watcher = loops().count.subscribe();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (watcher.borrow_and_update() != 0) {
    rt::Select<bool, void> select(rt::Losers::kAbandon);
    auto ready = co_await select.wait([&] { return watcher.changed(); },
                                      [&] { return rt::sleep_until(until); });
    if (ready.index() == 1) co_return;
  }
}

std::chrono::seconds refresh_period(std::uint32_t lifetime) {
  std::chrono::seconds half{lifetime / 2};
  return std::min(half > kMinRefreshPeriod ? half : kMinRefreshPeriod, kMaxRefreshPeriod);
}

stun::Message message_of(const Request& request) {
  if (std::holds_alternative<Refresh>(request)) {
    return stun::Message::make(stun::kRefresh, stun::kRequest)
        .with(stun::kLifetime, be32(kRefreshLifetime));
  }
  if (auto* permission = std::get_if<Permission>(&request)) {
    return stun::Message::make(stun::kCreatePermission, stun::kRequest)
        .with_address(stun::kXorPeerAddress, without_port(permission->ip));
  }
  const Channel& channel = std::get<Channel>(request);
  return stun::Message::make(stun::kChannelBind, stun::kRequest)
      .with(stun::kChannelNumber,
            std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(channel.number >> 8),
                                        static_cast<std::uint8_t>(channel.number), 0, 0})
      .with_address(stun::kXorPeerAddress, channel.peer);
}

RelayCore::RelayCore(Credentials credentials, stun::SocketAddress relayed, bool stream)
    : credentials_(std::move(credentials)), relayed_(relayed), stream_(stream) {}

void RelayCore::submit(Request request, bool retried) {
  if (transactions_.size() >= kMaxTransactions) transactions_.clear();
  stun::Message message = message_of(request);
  transactions_[message.transaction] = Submitted{std::move(request), retried};
  transmits_.push_back(credentials_.authenticated(std::move(message)));
}

void RelayCore::send_to(const stun::SocketAddress& peer, ByteView data) {
  if (permissions_.insert(without_port(peer)).second) submit(Permission{without_port(peer)}, false);

  auto channel = channels_.find(peer);
  if (channel != channels_.end() && channel->second.bound) {
    // RFC 8656 12.4: ChannelData; on streams padded to a multiple of 4 (12.5).
    std::uint16_t number = channel->second.number;
    Bytes frame = {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number),
                   static_cast<std::uint8_t>(data.size() >> 8),
                   static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    if (stream_) frame.resize((frame.size() + 3) & ~std::size_t{3}, 0);
    transmits_.push_back(std::move(frame));
    return;
  }

  transmits_.push_back(stun::Message::make(stun::kSend, stun::kIndication)
                           .with_address(stun::kXorPeerAddress, peer)
                           .with(stun::kDataAttribute, data)
                           .encode());
  if (channel == channels_.end() && next_channel_ < kChannelLimit) {
    std::uint16_t number = next_channel_++;
    channels_[peer] = Bound{number, false};
    submit(Channel{peer, number}, false);
  }
}

void RelayCore::deliver(const stun::SocketAddress& peer, ByteView data) {
  packets_.push_back(Packet{peer, relayed_, Bytes(data.begin(), data.end())});
}

void RelayCore::handle_frame(ByteView frame) {
  if (is_channel_data(frame)) {
    std::uint16_t number = static_cast<std::uint16_t>(frame[0] << 8 | frame[1]);
    std::size_t length = static_cast<std::size_t>(frame[2] << 8 | frame[3]);
    auto channel = std::find_if(channels_.begin(), channels_.end(),
                                [&](const auto& entry) { return entry.second.number == number; });
    if (channel == channels_.end() || frame.size() < 4 + length) return;
    deliver(channel->first, frame.subspan(4, length));
    return;
  }

  auto message = stun::Message::decode(frame);
  if (!message) return;
  bool answer = message->message_class == stun::kSuccess || message->message_class == stun::kError;
  auto entry = transactions_.find(message->transaction);
  std::optional<Submitted> removed;
  if (answer && entry != transactions_.end()) {
    // RFC 8489 9.2.4: an answer is authenticated unless it is a challenge (401 or 438).
    auto code = message->error_code();
    bool challenge =
        message->message_class == stun::kError && (code == kUnauthorized || code == kStaleNonce);
    if (!challenge && !credentials_.verifies(frame)) return;
  }
  if (entry != transactions_.end()) {
    removed = std::move(entry->second);
    transactions_.erase(entry);
  }

  if (message->method == stun::kData && message->message_class == stun::kIndication) {
    auto peer = message->address(stun::kXorPeerAddress);
    auto data = message->get(stun::kDataAttribute);
    if (peer && data) deliver(*peer, *data);
    return;
  }
  if (message->method == stun::kChannelBind && message->message_class == stun::kSuccess) {
    if (removed) {
      if (auto* channel = std::get_if<Channel>(&removed->request)) {
        if (auto bound = channels_.find(channel->peer); bound != channels_.end()) {
          bound->second.bound = true;
        }
      }
    }
    return;
  }
  if (message->message_class == stun::kError && message->error_code() == kStaleNonce) {
    credentials_.learn(*message);
    if (removed && !removed->retried) submit(std::move(removed->request), true);
  }
}

void RelayCore::tick() {
  submit(Refresh{}, false);
  for (const auto& ip : permissions_)
    submit(Permission{ip}, false);
  for (const auto& [peer, channel] : channels_)
    submit(Channel{peer, channel.number}, false);
}

Bytes RelayCore::release() const {
  return credentials_.authenticated(stun::Message::make(stun::kRefresh, stun::kRequest)
                                        .with(stun::kLifetime, be32(kReleaseLifetime)));
}

namespace asio = boost::asio;

asio::awaitable<Result<Relay>> allocate(Server server, PacketSink packets,
                                        std::shared_ptr<asio::ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Connection> connection;
  auto exchange = [&]() -> asio::awaitable<Result<Allocation>> {
    auto opened = co_await Connection::open(server, tls);
    if (!opened) co_return opened.error();
    connection.emplace(std::move(opened).value());
    co_return co_await connection->allocate();
  };
  std::optional<Result<Allocation>> allocation;
  try {
    allocation.emplace(co_await rt::with_timeout(exchange(), kAllocateTimeout));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
    co_return Error(e.code().message()).context("TURN allocation timed out");
  }
  if (!*allocation) co_return allocation->error();

  auto [sender, receiver] = rt::channel<Outgoing>(kRelayQueueCapacity);
  const Allocation& allocated = allocation->value();
  rt::spawn_task(executor, counted_run(Counted(), std::move(*connection), allocated.relayed,
                                       allocated.lifetime, std::move(receiver), std::move(packets)))
      .detach();
  co_return Relay{allocated.relayed, std::move(sender)};
}

asio::awaitable<void> run(Connection connection, stun::SocketAddress relayed,
                          std::uint32_t lifetime, rt::Receiver<Outgoing> queue,
                          PacketSink packets) {
  RelayCore core(connection.credentials(), relayed, connection.is_stream());
  // The first refresh is one period away. The tick is a sleep of the kit rather than an
  // Interval's timer so that, like the other branches, it is abandoned without an exception
  // whenever a datagram or frame wins.
  using Clock = rt::TickSchedule::Clock;
  rt::TickSchedule refresh(Clock::now(), refresh_period(lifetime), rt::MissedTicks::kBurst);
  refresh.take(Clock::now());
  rt::Select<std::optional<Outgoing>, std::optional<Bytes>, void> select(rt::Losers::kAbandon);
  std::optional<Error> failure;
  for (bool running = true; running;) {
    auto ready =
        co_await select.wait([&] { return queue.recv(); }, [&] { return connection.next_frame(); },
                             [&] { return rt::sleep_until(refresh.due()); });
    // What is already queued behind the item that won is taken in the same step, from the winning
    // source only: another source's item may be kept in the Select and must come first.
    switch (ready.index()) {
      case 0:
        if (auto& outgoing = std::get<0>(ready)) {
          core.send_to(outgoing->peer, outgoing->data);
          for (std::size_t i = 1; i < kRelayBatch; ++i) {
            auto more = queue.try_recv();
            if (!more) break;
            core.send_to(more->peer, more->data);
          }
        } else {
          // The session let go of the relay: release the allocation, once, without waiting.
          failure = co_await connection.send(core.release());
          running = false;
        }
        break;
      case 1:
        if (auto& frame = std::get<1>(ready)) {
          core.handle_frame(*frame);
          for (std::size_t i = 1; i < kRelayBatch; ++i) {
            auto more = connection.try_next_frame();
            if (!more) break;
            core.handle_frame(*more);
          }
        } else {
          failure = Error("TURN connection closed");
          running = false;
        }
        break;
      default:
        refresh.take(Clock::now());
        core.tick();
        break;
    }
    for (Packet& packet : core.take_packets())
      packets(std::move(packet));
    if (!failure) failure = co_await connection.send_all(core.take_transmits());
    if (failure) running = false;
  }
  if (failure) {
    std::fprintf(stderr, "turn %s: %s\n", relayed.to_string().c_str(), failure->joined().c_str());
  }
}

}  // namespace vornalith::turn
