// Viewers that give up at every stage of a session's set-up, against the real `vornalith` joined to
// the real `vornalith-cloud` (whose ICE servers include its TURN relay, so that every session of
// the desktop gathers relayed candidates): each such end ends that session alone, and the desktop
// still serves the next viewer. The viewers are built on the project's own session library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/desktop/tests/cloud/cloud_program.hpp"
#include "client/desktop/tests/program.hpp"
#include "client/desktop/tests/viewer.hpp"
#include "peer/session.hpp"
#include "peer/signaling.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace vornalith::client::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long the desktop may take to answer an offer, or to end a session the viewer left.
constexpr auto kSignalLimit = 20s;

// Where a viewer gives up.
enum class Stage {
  // Its "close" follows the offer at once.
  kAfterOffer,
  // The offer's SDP does not parse: the desktop ends the session itself.
  kMalformedOffer,
  // Its "close" comes a few milliseconds after the offer, while the desktop gathers candidates
  // (its TURN allocations on their way).
  kDuringGathering,
  // Its "close" follows the desktop's answer at once.
  kAfterAnswer,
  // It applies the answer, trickles candidates both ways and leaves once ICE has connected,
  // while DTLS shakes hands.
  kDuringDtls,
  // It leaves without a word: its signalling link drops (the cloud then ends the session).
  kLinkDropped,
};

// Offers whose SDP does not parse. Named: GCC 12 cannot copy a braced list's array into a
// coroutine's frame.
const std::vector<std::string> kMalformed = {"", "v=0", "not an offer at all\r\n",
                                             "v=0\r\nm=application 9 UDP/DTLS/SCTP\r\n"};

struct Case {
  const char* name;
  Stage stage;
  int rounds;
};

// Rounds of each stage; VORNALITH_SESSION_END_ROUNDS scales them (a factor, default 1).
int scaled(int rounds) {
  const char* factor = std::getenv("VORNALITH_SESSION_END_ROUNDS");
  int f = factor ? std::atoi(factor) : 1;
  return rounds * (f > 0 ? f : 1);
}

// The next signal of session `id`, skipping every other one; none on time-out or a closed link.
asio::awaitable<std::optional<Signal>> next_of(rt::Receiver<Signal>& in, const std::string& id) {
  auto until = std::chrono::steady_clock::now() + kSignalLimit;
  for (;;) {
    rt::Select<std::optional<Signal>, void> select(rt::Losers::kAbandon);
    auto ready =
        co_await select.wait([&] { return in.recv(); }, [&] { return rt::sleep_until(until); });
    if (ready.index() == 1) co_return std::nullopt;
    auto signal = std::get<0>(std::move(ready));
    if (!signal) co_return std::nullopt;
    if (auto* answer = std::get_if<signalling::Answer>(&*signal); answer && answer->session == id)
      co_return signal;
    if (auto* c = std::get_if<signalling::Candidate>(&*signal); c && c->session == id)
      co_return signal;
    if (auto* close = std::get_if<signalling::Close>(&*signal); close && close->session == id)
      co_return signal;
  }
}

// Waits for the desktop's "close" of session `id`; false on time-out.
asio::awaitable<bool> closed_by_desktop(rt::Receiver<Signal>& in, const std::string& id) {
  for (;;) {
    auto signal = co_await next_of(in, id);
    if (!signal) co_return false;
    if (std::holds_alternative<signalling::Close>(*signal)) co_return true;
  }
}

// Callers name the signal first: GCC 12 destroys a braced temporary converted inside a co_await
// expression twice.
asio::awaitable<void> send(rt::Sender<Signal>& out, Signal signal) {
  // Named: GCC 12 destroys the temporaries of a co_await inside a condition twice.
  bool sent = co_await out.send(std::move(signal));
  if (!sent) throw std::runtime_error("the viewer's link ended");
}

// One viewer that gives up at `stage`; returns what went wrong, or nothing.
asio::awaitable<std::optional<std::string>> give_up(peer::Signaling& link, const Desktop& desktop,
                                                    const std::string& desktop_id,
                                                    const std::vector<IceServer>& servers,
                                                    Stage stage, const std::string& id, int round) {
  if (stage == Stage::kMalformedOffer) {
    Signal offer(
        signalling::Offer{id, desktop_id, kMalformed[round % kMalformed.size()], std::nullopt});
    co_await send(link.sender, std::move(offer));
    bool ended = co_await closed_by_desktop(link.receiver, id);
    if (!ended) co_return "the desktop did not end a session with a malformed offer";
    co_return std::nullopt;
  }

  auto started = co_await peer::Session::start(peer::rtc_engine(1'000'000), servers, false);
  if (!started.ok()) co_return started.error().joined();
  peer::Session session = started.value().session;
  rt::Receiver<peer::Event> events = std::move(started.value().events);
  auto make_offer = [](rtc::Engine& e) {
    e.create_channel("control");
    return e.create_offer();
  };
  std::string sdp = co_await session.call(std::move(make_offer));
  Signal offer(signalling::Offer{id, desktop_id, sdp, std::nullopt});
  co_await send(link.sender, std::move(offer));

  if (stage == Stage::kDuringGathering) {
    // 0 to 40 ms: the desktop's allocations take a few on loopback.
    co_await rt::sleep_for(std::chrono::milliseconds(round % 41));
  }
  if (stage == Stage::kAfterAnswer || stage == Stage::kDuringDtls) {
    for (;;) {
      auto signal = co_await next_of(link.receiver, id);
      if (!signal) co_return "no answer";
      if (std::holds_alternative<signalling::Close>(*signal))
        co_return "closed before the answer: " + std::get<signalling::Close>(*signal).reason;
      if (auto* answer = std::get_if<signalling::Answer>(&*signal)) {
        auto apply = [sdp = answer->sdp](rtc::Engine& e) { return e.accept_answer(sdp); };
        auto failed = co_await session.call(std::move(apply));
        if (failed) co_return "answer: " + failed->message;
        break;
      }
    }
  }
  if (stage == Stage::kDuringDtls) {
    // Candidates both ways until ICE connects.
    auto until = std::chrono::steady_clock::now() + kSignalLimit;
    bool connected = false;
    while (!connected) {
      rt::Select<std::optional<peer::Event>, std::optional<Signal>, void> select(
          rt::Losers::kAbandon);
      auto ready =
          co_await select.wait([&] { return events.recv(); }, [&] { return link.receiver.recv(); },
                               [&] { return rt::sleep_until(until); });
      if (ready.index() == 2) co_return "ICE did not connect";
      if (ready.index() == 0) {
        auto event = std::get<0>(std::move(ready));
        if (!event) co_return "the viewer's session ended";
        if (auto* c = std::get_if<peer::Event::Candidate>(&event->value)) {
          Signal candidate(signalling::Candidate{id, c->sdp});
          co_await send(link.sender, std::move(candidate));
        } else if (auto* ice = std::get_if<rtc::IceStateChanged>(
                       &std::get<peer::Event::Engine>(event->value).event)) {
          connected = ice->state == "connected" || ice->state == "completed";
        }
        continue;
      }
      auto signal = std::get<1>(std::move(ready));
      if (!signal) co_return "the link ended";
      if (auto* c = std::get_if<signalling::Candidate>(&*signal); c && c->session == id)
        session.add_remote_candidate(c->candidate);
      if (auto* close = std::get_if<signalling::Close>(&*signal); close && close->session == id)
        co_return "closed before ICE connected: " + close->reason;
    }
  }

  session.close();
  if (stage == Stage::kLinkDropped) co_return std::nullopt;
  // The cloud forgets the session at the viewer's "close", so the desktop's own end of it shows
  // only in what the desktop writes: "session: " and the viewer's reason.
  Signal close(signalling::Close{id, "gave up " + id});
  co_await send(link.sender, std::move(close));
  const std::string said = "session: gave up " + id + "\n";
  const auto until = std::chrono::steady_clock::now() + kSignalLimit;
  while (desktop.stderr_text().find(said) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until)
      co_return "the desktop did not end the session the viewer left";
    co_await rt::sleep_for(std::chrono::milliseconds(5));
  }
  co_return std::nullopt;
}

TEST(SessionEnds, AtEveryStageOfSetUpEndThatSessionAlone) {
  TempDir dir;
  CloudProgram cloud(dir.path() / "cloud", ::vornalith::testing::free_port());
  std::string admin = redeem(cloud.url(), cloud.admin_code());
  ASSERT_FALSE(admin.empty());
  std::string token = pair(cloud.url(), admin, "desktop", "lab");
  ASSERT_FALSE(token.empty());
  Desktop desktop(
      {}, "cloud = \"" + cloud.url() + "\"\ntoken = \"" + token + "\"\nname = \"lab\"\n", false);
  std::vector<::vornalith::Desktop> listed;
  ASSERT_TRUE(eventually(
      [&] {
        listed = desktops(cloud.url(), admin);
        return !listed.empty();
      },
      60s))
      << desktop.stderr_text();
  const std::string id = listed.front().id;

  rt::Runtime runtime(2);
  auto connect = [&] {
    auto opened = wait_on(runtime, peer::signal::connect(cloud.url(), admin));
    if (!opened.ok()) throw std::runtime_error(opened.error().joined());
    return std::make_unique<peer::Signaling>(std::move(opened).value());
  };
  // The cloud's first signal names its ICE servers, its TURN relay among them.
  auto first_servers = [&](peer::Signaling& link) {
    auto first = runtime.block_on(rt::with_timeout(link.receiver.recv(), 10s));
    if (!first || !std::holds_alternative<signalling::IceServers>(*first))
      throw std::runtime_error("expected the cloud's ICE servers first");
    return std::get<signalling::IceServers>(*first).servers;
  };
  auto link = connect();
  std::vector<IceServer> servers = first_servers(*link);
  bool turn = false;
  for (const auto& server : servers)
    for (const auto& url : server.urls)
      turn = turn || url.starts_with("turn:");
  ASSERT_TRUE(turn) << "the cloud offered no TURN relay";

  const std::vector<Case> cases = {
      {"right after the offer", Stage::kAfterOffer, scaled(60)},
      {"malformed offer", Stage::kMalformedOffer, scaled(40)},
      {"during ICE gathering", Stage::kDuringGathering, scaled(80)},
      {"right after the answer", Stage::kAfterAnswer, scaled(60)},
      {"during DTLS", Stage::kDuringDtls, scaled(30)},
      {"the viewer's link drops", Stage::kLinkDropped, scaled(10)},
  };
  int session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds; ++round) {
      std::string sid = "end-" + std::to_string(++session);
      auto failed = wait_on(runtime, give_up(*link, desktop, id, servers, c.stage, sid, round));
      ASSERT_FALSE(failed) << "round " << round << ": " << *failed
                           << (desktop.running()
                                   ? std::string()
                                   : "; the desktop ended with status " +
                                         std::to_string(desktop.status().value_or(-1)));
      if (c.stage == Stage::kLinkDropped) {
        link.reset();
        link = connect();
        servers = first_servers(*link);
      }
      ASSERT_TRUE(desktop.running()) << "round " << round << ": the desktop ended with status "
                                     << desktop.status().value_or(-1) << "\n"
                                     << desktop.stderr_text();
    }
  }

  // The next viewer is served: its control channel opens and answers.
  auto served = [&]() -> asio::awaitable<std::string> {
    auto viewer = co_await Viewer::open(link->sender, std::move(link->receiver), "after", id);
    auto answered = co_await viewer->call(1, "\"op\":\"ping\"");
    co_return answered.reply.ok ? std::string() : answered.reply.error.value_or("not ok");
  };
  EXPECT_EQ(wait_on(runtime, served()), "");
  EXPECT_TRUE(desktop.running()) << desktop.stderr_text();
}

}  // namespace
}  // namespace vornalith::client::testing
