#include "peer/session.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <iostream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client-log/client_log.hpp"
#include "client-log/diagnostics.hpp"
#include "peer/net.hpp"
#include "rt/run_on.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace vornalith::peer {

namespace asio = boost::asio;

std::unique_ptr<rtc::Engine> rtc_engine(std::uint64_t initial_bitrate) {
  rtc::EngineConfig config;
  config.video_codecs.clear();
  config.audio_codecs.clear();
  config.video_codecs = {rtc::VideoCodec::kAv1, rtc::VideoCodec::kH265, rtc::VideoCodec::kH264};
  config.audio_codecs = {rtc::AudioCodec::kOpus};
  config.bwe_start_bps = static_cast<double>(initial_bitrate);
  config.channel_send_limit = kChannelSendLimit;
  return std::make_unique<rtc::Engine>(std::move(config));
}

namespace {

// Queued datagrams handled in one step of the drive loop.
constexpr std::size_t kPacketBatch = 64;

rtc::Instant now() {
  return std::chrono::steady_clock::now();
}

void failed(const rtc::Error& error) {
  diagnostics::failure("net", "WebRTC failed.", Error(error.message));
  std::cerr << "rtc: " << error.message << "\n";
}

// The drive task's state besides the engine.
struct Drive {
  std::unique_ptr<rtc::Engine> engine;
  Net net;
  rt::Receiver<Packet> packets;
  rt::Receiver<Discovery> discoveries;
  rt::Receiver<Command> commands;
  rt::WatchReceiver<bool> closed;
  rt::Sender<Event> events;
  Outbox outbox;
  std::deque<Event> backlog;
};

// Puts the event into the event queue, or behind it in the backlog; false when the owner has
// dropped its receiver.
bool deliver(Drive& d, Event event) {
  if (!d.backlog.empty()) {
    d.backlog.push_back(std::move(event));
    return true;
  }
  switch (d.events.try_send(std::move(event))) {
    case rt::SendResult::kSent:
      return true;
    case rt::SendResult::kFull:
      d.backlog.push_back(std::move(event));
      return true;
    case rt::SendResult::kClosed:
      return false;
  }
  return false;
}

void log_event(const rtc::Event& event) {
  if (std::holds_alternative<rtc::Connected>(event)) {
    client_log::info("net", "Encrypted peer transport connected.");
  } else if (auto* ice = std::get_if<rtc::IceStateChanged>(&event)) {
    client_log::info("net", "ICE state changed.", client_log::object({{"state", ice->state}}));
  } else if (std::holds_alternative<rtc::ChannelOpen>(event)) {
    client_log::info("net", "Peer data channel opened.");
  }
}

// Polls the engine until it gives a deadline; nothing when the session must end.
std::optional<rtc::Instant> drain(Drive& d) {
  if (!d.engine->is_alive()) return std::nullopt;
  for (;;) {
    rtc::Output out = d.engine->poll_output();
    if (auto* error = std::get_if<rtc::Error>(&out)) {
      failed(*error);
      return std::nullopt;
    }
    if (auto* deadline = std::get_if<rtc::Deadline>(&out)) return deadline->at;
    if (auto* transmit = std::get_if<rtc::Transmit>(&out)) {
      d.net.send(*transmit);
      d.engine->recycle(std::move(transmit->bytes));
    } else {
      auto& event = std::get<rtc::Event>(out);
      log_event(event);
      if (!deliver(d, Event{Event::Engine{std::move(event)}})) return std::nullopt;
      if (d.backlog.size() > kMaxBacklog) {
        client_log::warn("net", "The session's consumer stopped reading its events.");
        return std::nullopt;
      }
    }
    if (!d.engine->is_alive()) return std::nullopt;
  }
}

// Adds a server-reflexive or relayed candidate and tells the owner; false when the owner is gone.
bool add_local(Drive& d, rtc::Candidate candidate) {
  auto accepted = d.engine->add_local_candidate(std::move(candidate));
  if (!accepted) return true;
  return deliver(d, Event{Event::Candidate{accepted->to_sdp()}});
}

// False when the session must end.
bool on_packet(Drive& d, Packet packet) {
  auto binding = d.net.take_binding(packet);
  if (auto* candidate = std::get_if<rtc::Candidate>(&binding)) {
    return add_local(d, std::move(*candidate));
  }
  if (std::holds_alternative<BindingConsumed>(binding)) return true;
  if (!rtc::Engine::accepts(packet.data)) return true;
  if (auto error = d.engine->handle_receive_in_place(now(), rtc::Protocol::kUdp, packet.source,
                                                     packet.destination, packet.data)) {
    failed(*error);
  }
  return true;
}

bool on_discovery(Drive& d, Discovery discovery) {
  if (auto* stun = std::get_if<Discovery::Stun>(&discovery.value)) {
    d.net.discover_stun(stun->server);
    return true;
  }
  auto candidate = d.net.add_relay(std::move(std::get<Discovery::Relay>(discovery.value).relay));
  if (!candidate) {
    diagnostics::failure("net", "Relay candidate failed.", candidate.error());
    std::cerr << "relay candidate: " << candidate.error().joined() << "\n";
    return true;
  }
  return add_local(d, std::move(candidate).value());
}

bool on_timeout(Drive& d) {
  if (auto error = d.engine->handle_timeout(now())) {
    failed(*error);
    return false;
  }
  return true;
}

// A deadline far enough away not to be worth a timer.
bool is_never(rtc::Instant deadline) {
  return deadline >= rtc::Instant::max() - std::chrono::hours(24);
}

enum Branch { kClosed, kSlot, kEventsGone, kDeadline, kPacket, kDiscovery, kCommand };
using DriveSelect =
    rt::Select<bool, std::optional<rt::Permit<Event>>, void, void, std::optional<Packet>,
               std::optional<Discovery>, std::optional<Command>>;
using Ready = DriveSelect::Result;
using Branches = std::array<bool, DriveSelect::kBranches>;

// Moves backlogged events into the event queue while it has room; false when the owner is gone.
bool move_backlog(Drive& d) {
  while (!d.backlog.empty()) {
    switch (d.events.try_send(std::move(d.backlog.front()))) {
      case rt::SendResult::kSent:
        d.backlog.pop_front();
        break;
      case rt::SendResult::kFull:
        return true;
      case rt::SendResult::kClosed:
        return false;
    }
  }
  return true;
}

// A queue's next item as the select would give it: the item, or nothing once the queue has ended.
template <std::size_t I, class T>
std::optional<Ready> take_item(rt::Receiver<T>& queue) {
  if (auto item = queue.try_recv()) return Ready(std::in_place_index<I>, std::move(item));
  if (queue.is_ended()) return Ready(std::in_place_index<I>, std::optional<T>());
  return std::nullopt;
}

// An input that is ready now, taken without waiting and checked from a random start like the
// select's branches; nothing when the loop has to wait. A busy session takes most of its steps
// here: a select wait starts a task per branch and cancels all but one, which costs far more than
// the datagram it delivers. Only a closed flag whose every sender is gone needs the wait to be
// seen.
std::optional<Ready> poll_ready(Drive& d, DriveSelect& select, const Branches& on,
                                std::chrono::steady_clock::time_point until) {
  if (auto kept = select.take(on)) return kept;
  thread_local std::minstd_rand random{std::random_device{}()};
  const std::size_t first = random() % DriveSelect::kBranches;
  for (std::size_t k = 0; k < DriveSelect::kBranches; ++k) {
    const std::size_t i = (first + k) % DriveSelect::kBranches;
    if (!on[i]) continue;
    std::optional<Ready> ready;
    switch (i) {
      case kClosed:
        if (d.closed.has_changed())
          ready.emplace(std::in_place_index<kClosed>, d.closed.borrow_and_update());
        break;
      case kEventsGone:
        if (d.events.is_closed()) ready.emplace(std::in_place_index<kEventsGone>);
        break;
      case kDeadline:
        if (std::chrono::steady_clock::now() >= until)
          ready.emplace(std::in_place_index<kDeadline>);
        break;
      case kPacket:
        ready = take_item<kPacket>(d.packets);
        break;
      case kDiscovery:
        ready = take_item<kDiscovery>(d.discoveries);
        break;
      case kCommand:
        ready = take_item<kCommand>(d.commands);
        break;
      default:
        // The slot is taken by move_backlog.
        break;
    }
    if (ready) return ready;
  }
  return std::nullopt;
}

asio::awaitable<void> drive(Drive d, std::vector<rtc::Candidate> host_candidates) {
  for (rtc::Candidate& candidate : host_candidates)
    (void)d.engine->add_local_candidate(std::move(candidate));

  // Every branch is a single wait: losers are abandoned, which throws nothing.
  DriveSelect select(rt::Losers::kAbandon);
  bool packets_open = true, discoveries_open = true;

  for (;;) {
    auto deadline = drain(d);
    if (!deadline) break;
    // Draining can move buffered channel bytes into SCTP and so make room in the shared send
    // buffer; offer the queued messages again before sleeping, or a blocked channel would wait
    // for an unrelated packet.
    if (!d.outbox.empty()) {
      d.outbox.flush(*d.engine);
      deadline = drain(d);
      if (!deadline) break;
    }
    if (!move_backlog(d)) break;
    const bool backlogged = !d.backlog.empty();
    const bool timed = !is_never(*deadline);
    const auto until = std::chrono::time_point_cast<std::chrono::steady_clock::duration>(*deadline);
    const Branches on{true,
                      backlogged,
                      !backlogged,
                      timed,
                      !backlogged && packets_open,
                      !backlogged && discoveries_open,
                      true};
    Ready ready;
    if (auto polled = poll_ready(d, select, on, until)) {
      ready = std::move(*polled);
    } else {
      ready = co_await select.wait(
          [&] { return d.closed.changed(); },
          rt::when(backlogged, [&] { return d.events.reserve(); }),
          rt::when(!backlogged, [&] { return d.events.closed(); }),
          rt::when(timed, [&] { return rt::sleep_until(until); }),
          rt::when(!backlogged && packets_open, [&] { return d.packets.recv(); }),
          rt::when(!backlogged && discoveries_open, [&] { return d.discoveries.recv(); }),
          [&] { return d.commands.recv(); });
    }
    bool go_on = true;
    switch (ready.index()) {
      case kClosed:
        go_on = false;
        break;
      case kSlot: {
        auto& permit = std::get<kSlot>(ready);
        if (!permit) {
          go_on = false;
          break;
        }
        std::move(*permit).send(std::move(d.backlog.front()));
        d.backlog.pop_front();
        break;
      }
      case kEventsGone:
        go_on = false;
        break;
      case kDeadline:
        go_on = on_timeout(d);
        break;
      case kPacket: {
        auto& packet = std::get<kPacket>(ready);
        if (!packet) {
          packets_open = false;
          select.disable(kPacket);
        } else {
          go_on = on_packet(d, std::move(*packet));
          // Datagrams that are already queued are taken in the same step: a wait per datagram
          // costs more than the datagram. Each one's output and events still leave before the
          // next is read, so the batch stops where a backlog starts.
          for (std::size_t i = 1; go_on && i < kPacketBatch; ++i) {
            if (!drain(d)) {
              go_on = false;
              break;
            }
            if (!d.backlog.empty()) break;
            auto more = d.packets.try_recv();
            if (!more) break;
            go_on = on_packet(d, std::move(*more));
          }
        }
        break;
      }
      case kDiscovery: {
        auto& discovery = std::get<kDiscovery>(ready);
        if (!discovery) {
          discoveries_open = false;
          select.disable(kDiscovery);
        } else {
          go_on = on_discovery(d, std::move(*discovery));
        }
        break;
      }
      case kCommand: {
        auto& command = std::get<kCommand>(ready);
        if (!command) {
          go_on = false;
        } else {
          // The engine's clock is brought to now first: it stands still between inputs, and a
          // frame written on a stale clock would be paced out stamped with a send time long
          // past, which the bandwidth estimate reads as a growing queue on the path.
          go_on = on_timeout(d);
          if (go_on) d.outbox.command(std::move(*command), *d.engine);
        }
        break;
      }
    }
    if (!go_on) break;
    d.outbox.flush(*d.engine);
  }

  // The end, in order: refuse commands, fail queued writes, stop the network, lose the backlog.
  d.commands.close();
  d.outbox = Outbox();
  co_await d.net.shutdown();
  d.backlog.clear();
}

}  // namespace

asio::awaitable<Result<Started>> Session::start(std::unique_ptr<rtc::Engine> engine,
                                                std::vector<IceServer> ice_servers,
                                                bool relay_only) {
  // Everything of one session (its drive task, its socket readers and TURN relays, their timers)
  // runs on one strand: a datagram's hand-over from a reader to the drive task then stays on one
  // thread instead of waking another worker, and the engine's work is not spread over threads
  // that would only take turns.
  auto strand = rt::make_strand(co_await asio::this_coro::executor);
  auto bind = [&]() -> asio::awaitable<std::optional<Result<Bound>>> {
    co_return co_await Net::bind(std::move(ice_servers), relay_only);
  };
  auto binding = co_await rt::run_on(strand, bind());
  Result<Bound>& bound = *binding;
  if (!bound) co_return bound.error();
  Bound net = std::move(bound).value();
  auto commands = rt::channel<Command>(kCommandCapacity);
  auto events = rt::channel<Event>(kEventCapacity);
  auto closed = rt::watch(false);
  rt::spawn(strand, drive(Drive{std::move(engine),
                                std::move(net.net),
                                std::move(net.packets),
                                std::move(net.discoveries),
                                std::move(commands.second),
                                std::move(closed.second),
                                std::move(events.first),
                                Outbox(),
                                {}},
                          std::move(net.host_candidates)));
  Started started{
      Session(std::move(commands.first), rt::Semaphore(kWriteBudget), std::move(closed.first)),
      std::move(events.second)};
  co_return started;
}

void Session::close() const {
  closed_.send(true);
}

asio::awaitable<void> Session::closed() const {
  auto watcher = closed_.subscribe();
  while (!watcher.borrow_and_update()) {
    if (!co_await watcher.changed()) {
      // Our own sender keeps the flag alive, so this is never reached.
      co_return;
    }
  }
}

bool Session::try_command(Command command) const {
  if (commands_.try_send(std::move(command)) == rt::SendResult::kSent) return true;
  close();
  return false;
}

bool Session::run_procedure(Procedure procedure) const {
  return try_command(Command{Command::Run{std::move(procedure)}});
}

asio::awaitable<bool> Session::send_command(Command command) const {
  co_return co_await commands_.send(std::move(command));
}

void Session::close_channel(rtc::ChannelId channel) const {
  (void)try_command(Command{Command::CloseChannel{channel}});
}

void Session::add_remote_candidate(std::string_view line) const {
  auto candidate = rtc::Candidate::from_sdp(line);
  if (!candidate) return;
  (void)run([candidate = std::move(*candidate)](rtc::Engine& engine) mutable {
    engine.add_remote_candidate(std::move(candidate));
  });
}

asio::awaitable<WriteOutcome> Session::write(rtc::ChannelId channel, std::vector<std::uint8_t> data,
                                             bool binary) const {
  if (data.size() > kMaxMessageSize) co_return too_long();
  auto watcher = closed_.subscribe();
  if (watcher.borrow_and_update()) co_return peer::closed();

  const std::size_t cost = std::max<std::size_t>(data.size(), 1);
  // Most writes find budget and room in the command queue at once. A write whose command is
  // queued always gets its answer (the drive task answers it, or drops it when the session
  // ends), so only the waits for budget or room need to watch the closed flag.
  if (auto ready = budget_.try_acquire(cost)) {
    auto pair = rt::oneshot<WriteOutcome>();
    auto answer = std::move(pair.second);
    Command command{Command::Write{
        channel, Message{std::move(data), std::move(*ready), std::move(pair.first), binary}}};
    switch (commands_.try_send(std::move(command))) {
      case rt::SendResult::kSent: {
        auto outcome = co_await answer.recv();
        if (!outcome) co_return peer::closed();
        co_return std::move(*outcome);
      }
      case rt::SendResult::kClosed:
        co_return peer::closed();
      case rt::SendResult::kFull:
        // Untouched by a send that did not happen: the bytes go back, the permit with the command.
        data = std::move(std::get<Command::Write>(command.value).message.data);
        break;
    }
  }

  auto write = [&]() -> asio::awaitable<WriteOutcome> {
    auto permit = co_await budget_.acquire(cost);
    auto pair = rt::oneshot<WriteOutcome>();
    auto answer = std::move(pair.second);
    Command command{Command::Write{
        channel, Message{std::move(data), std::move(permit), std::move(pair.first), binary}}};
    bool sent = co_await commands_.send(std::move(command));
    if (!sent) co_return peer::closed();
    auto outcome = co_await answer.recv();
    if (!outcome) co_return peer::closed();
    co_return std::move(*outcome);
  };
  // Both branches only wait in the runtime kit, so the loser is abandoned rather than cancelled
  // with an exception; a write abandoned before the drive task took its message is dropped.
  rt::Select<bool, WriteOutcome> race(rt::Losers::kAbandon);
  auto first = co_await race.wait([&] { return watcher.changed(); }, write);
  if (first.index() == 0) co_return peer::closed();
  co_return std::move(std::get<1>(first));
}

}  // namespace vornalith::peer
