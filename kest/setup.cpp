// The set-up of a connection: desktop lookup, signalling link, local engine and offer, the wait
// for the desktop's answer, then the pump and the control channel.
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kest/connection.hpp"
#include "rt/select.hpp"

namespace vornalith::kest {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kClosed = "the cloud closed the connection";

Error queue_error(rt::SendResult result) {
  return Error(result == rt::SendResult::kFull ? "no available capacity" : "channel closed");
}

struct Offer {
  std::string sdp;
  rtc::ChannelId control = 0;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(const Source& source,
                                                                      std::string target,
                                                                      bool relay) {
  auto stage = std::make_shared<std::string>("desktop lookup");
  try {
    auto setup = connect(source, std::move(target), relay, stage);
    co_return co_await rt::with_timeout(std::move(setup), kSetupTimeLimit);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
  }
  co_return Error("deadline has elapsed")
      .context("timed out connecting during " + *stage + "; try --relay");
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::connect(
    const Source& source, std::string target, bool relay, std::shared_ptr<std::string> stage) {
  auto listed = co_await list(source);
  if (!listed.ok()) co_return listed.error();
  auto chosen = select_desktop(std::move(listed).value(), target);
  if (!chosen.ok()) co_return chosen.error();
  Desktop desktop = std::move(chosen).value();

  *stage = "signaling connection";
  auto linked = co_await signal(source);
  if (!linked.ok()) co_return linked.error();
  Link link = std::move(linked).value();

  *stage = "local peer startup";
  auto engine = peer::rtc_engine(kInitialBitrate);
  auto started =
      co_await peer::Session::start(std::move(engine), std::move(link.ice_servers), relay);
  if (!started.ok()) co_return started.error();
  peer::Session session = started.value().session;
  rt::Receiver<peer::Event> events = std::move(started.value().events);
  Offer offer;
  try {
    // The desktop's video and audio come on receive-only lines; the data line comes last.
    auto make_offer = [](rtc::Engine& engine) {
      Offer made;
      engine.add_media(rtc::MediaKind::kVideo, rtc::Direction::kRecvOnly);
      engine.add_media(rtc::MediaKind::kAudio, rtc::Direction::kRecvOnly);
      made.control = engine.create_channel("control");
      made.sdp = engine.create_offer();
      return made;
    };
    offer = co_await session.call(std::move(make_offer));
  } catch (const peer::SessionEnded& e) {
    co_return Error(e.what());
  }
  std::string id = session_id();
  auto sent =
      link.signaling.sender.try_send(Signal(signalling::Offer{id, desktop.id, offer.sdp, {}}));
  if (sent != rt::SendResult::kSent) co_return queue_error(sent);

  *stage = "desktop answer";
  std::vector<std::string> early_candidates;
  std::deque<peer::Event> setup_events;
  std::optional<std::string> answer;
  {
    rt::Select<std::optional<Signal>, std::optional<peer::Event>> next;
    while (!answer) {
      auto ready = co_await next.wait([&] { return link.signaling.receiver.recv(); },
                                      [&] { return events.recv(); });
      if (ready.index() == 0) {
        auto& signal = std::get<0>(ready);
        if (!signal) co_return Error(std::string(kClosed));
        if (auto* candidate = std::get_if<signalling::Candidate>(&*signal)) {
          if (early_candidates.size() >= kMaxEarlyCandidates) {
            co_return Error("too many early ICE candidates");
          }
          early_candidates.push_back(std::move(candidate->candidate));
        } else if (auto* answered = std::get_if<signalling::Answer>(&*signal)) {
          answer = std::move(answered->sdp);
        } else if (auto* close = std::get_if<signalling::Close>(&*signal)) {
          co_return Error(desktop.name + " refused: " + close->reason);
        }
        continue;
      }
      auto& event = std::get<1>(ready);
      if (!event) co_return Error("the peer session ended during setup");
      if (auto* candidate = std::get_if<peer::Event::Candidate>(&event->value)) {
        auto put = link.signaling.sender.try_send(
            Signal(signalling::Candidate{id, std::move(candidate->sdp)}));
        if (put != rt::SendResult::kSent) co_return queue_error(put);
        continue;
      }
      if (setup_events.size() >= kMaxSetupEvents) {
        co_return Error("too many RTC events during setup");
      }
      setup_events.push_back(std::move(*event));
    }
  }

  std::optional<rtc::Error> refused;
  try {
    auto apply = [sdp = std::move(*answer)](rtc::Engine& engine) {
      return engine.accept_answer(sdp);
    };
    refused = co_await session.call(std::move(apply));
  } catch (const peer::SessionEnded& e) {
    co_return Error(e.what());
  }
  if (refused) co_return Error(refused->message);
  for (const auto& candidate : early_candidates)
    session.add_remote_candidate(candidate);

  auto shared = std::make_shared<Shared>();
  auto opened = rt::oneshot<bool>();
  auto open_waiter = std::move(opened.second);
  shared->open_waiters.insert_or_assign(offer.control, std::move(opened.first));
  PumpInputs inputs{id,
                    session,
                    shared,
                    std::move(events),
                    std::move(link.signaling),
                    std::move(setup_events),
                    offer.control};
  auto executor = co_await asio::this_coro::executor;
  auto task = rt::spawn_task(executor, pump(std::move(inputs)));

  *stage = "control channel establishment";
  auto open = co_await open_waiter.recv();
  if (!open) co_return Error("channel closed").context("the session ended while connecting");
  auto made = std::make_unique<Connection>(std::move(id), std::move(desktop), std::move(session),
                                           std::move(shared), std::move(task), offer.control);
  if (auto* local = std::get_if<LocalSource>(&source)) made->set_local_config(local->config);
  co_return made;
}

}  // namespace vornalith::kest
