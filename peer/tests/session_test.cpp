// Two sessions in one process over UDP sockets on loopback, signalled through a local link on a
// Unix socket pair.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client-log/client_log.hpp"
#include "peer/tests/session_pair.hpp"
#include "proto/json/codec.hpp"
#include "proto/signal.hpp"
#include "proto/stun/message.hpp"
#include "rt/task_set.hpp"

namespace vornalith::peer {
namespace {

using namespace std::chrono_literals;
using testing::connect;
using testing::LinkEnd;
using testing::Pair;

#ifdef VORNALITH_SANITIZE_BUILD
constexpr std::size_t kStreamBytes = 8 * 1024 * 1024;
#else
constexpr std::size_t kStreamBytes = 100 * 1024 * 1024;
#endif
// Bounds a whole test body that never finishes; loopback takes seconds at most.
constexpr auto kTestLimit = 60s;

// Labels as a vector, outside any co_await (GCC 12 rejects a braced list there).
template <class... S>
std::vector<std::string> names(S... s) {
  return {std::string(s)...};
}

template <class T>
T run_bounded(boost::asio::awaitable<T> body) {
  rt::Runtime runtime(4);
  return runtime.block_on(rt::with_timeout(std::move(body), kTestLimit));
}

// The process's log, started on first use in a folder of its own that goes when the process
// ends. The session writes its warnings and failures there and nowhere else.
class TestLog {
 public:
  static TestLog& get() {
    static TestLog log;
    return log;
  }

  // "scope: message" of every record at warning level or above, in order.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line);
      if (!record.ok()) continue;
      const json::Value* level = record.value().find("level");
      const json::Value* scope = record.value().find("scope");
      const json::Value* msg = record.value().find("msg");
      if (!level || !scope || !msg || level->kind() != json::Value::Kind::u64) continue;
      if (level->u64() <= client_log::kWarn) out.push_back(scope->string() + ": " + msg->string());
    }
    return out;
  }

 private:
  TestLog()
      : dir_(std::filesystem::temp_directory_path() /
             ("peer-session-test-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    client_log::Options options;
    options.directory = dir_;
    options.app = "vornalith";
    options.version = "0.0.0+test";  // a development release sends no crash reports
    options.role = "cli";
    options.file = "session-test.jsonl";
    file_ = dir_ / options.file;
    client_log::init(std::move(options));
  }
  ~TestLog() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
};

constexpr const char* kStoppedReading = "net: The session's consumer stopped reading its events.";

// A session without a peer whose events nobody reads until the test does.
struct Lone {
  std::optional<Session> session;
  std::optional<rt::Receiver<Event>> events;
};

boost::asio::awaitable<Lone> start_lone() {
  auto engine = rtc_engine(testing::kInitialBitrate);
  std::vector<IceServer> servers;
  auto started = co_await Session::start(std::move(engine), std::move(servers), false);
  if (!started.ok()) throw std::runtime_error(started.error().joined());
  Lone lone;
  lone.session.emplace(started.value().session);
  lone.events.emplace(std::move(started.value().events));
  co_return lone;
}

// A procedure that creates `count` data channels and closes each at once. Before the transport is
// up a channel has no stream yet, so its close is complete there and then: the engine reports one
// ChannelClosed per channel, in the order of creation. Returns the channels' ids.
auto closed_channels(std::size_t count) {
  return [count](rtc::Engine& engine) {
    std::vector<rtc::ChannelId> ids;
    for (std::size_t i = 0; i < count; ++i) {
      ids.push_back(engine.create_channel("c"));
      engine.close_channel(ids.back());
    }
    return ids;
  };
}

// The channel of a ChannelClosed event; kNotClosed for any other event.
constexpr rtc::ChannelId kNotClosed = ~rtc::ChannelId{0};
rtc::ChannelId closed_id(const Event& event) {
  const auto* engine = std::get_if<Event::Engine>(&event.value);
  const auto* closed = engine ? std::get_if<rtc::ChannelClosed>(&engine->event) : nullptr;
  return closed ? closed->id : kNotClosed;
}

// Whether the session still runs. The drive task drains the engine, and so delivers what earlier
// commands made it report, before it takes another command.
boost::asio::awaitable<bool> still_running(const Session& session) {
  auto nothing = [](rtc::Engine&) {};
  try {
    co_await session.call(std::move(nothing));
    co_return true;
  } catch (const SessionEnded&) {
    co_return false;
  }
}

TEST(Session, StreamCarriesBytesWhoseDigestMatches) {
  run_bounded([]() -> boost::asio::awaitable<bool> {
    auto p = co_await connect(names("bulk"));
    auto a_open = co_await p.a.open("bulk");
    auto b_open = co_await p.b.open("bulk");
    ChannelStream sender(*p.a.session, a_open.id, std::move(*a_open.received));
    ChannelStream receiver(*p.b.session, b_open.id, std::move(*b_open.received));
    auto executor = co_await boost::asio::this_coro::executor;
    auto reading = rt::spawn_task(executor, testing::receive_pattern(receiver, kStreamBytes));
    auto sent = co_await testing::send_pattern(sender, kStreamBytes);
    auto received = co_await reading.join();
    EXPECT_EQ(received.first, kStreamBytes);
    EXPECT_EQ(received.second, sent);
    p.a.session->close();
    p.b.session->close();
    co_return true;
  }());
}

// While one channel has four times the write budget waiting, small messages on another channel
// still get through, in order, and the bulk writers beyond the budget wait for it.
TEST(Session, ControlMessagesPassWhileAnotherChannelSaturates) {
  run_bounded([]() -> boost::asio::awaitable<bool> {
    auto p = co_await connect(names("bulk", "control"), names("control"));
    auto bulk = co_await p.a.open("bulk");
    auto control = co_await p.a.open("control");
    auto b_bulk = co_await p.b.open("bulk");
    auto executor = co_await boost::asio::this_coro::executor;
    ChannelStream receiver(*p.b.session, b_bulk.id, std::move(*b_bulk.received));
    constexpr std::size_t kBulkWrites = 4 * kWriteBudget / kMaxMessageSize;
    auto draining =
        rt::spawn_task(executor, testing::receive_pattern(receiver, kBulkWrites * kMaxMessageSize));
    Session a = *p.a.session;
    std::vector<rt::Task<WriteOutcome>> writes;
    for (std::size_t i = 0; i < kBulkWrites; ++i) {
      std::vector<std::uint8_t> message(kMaxMessageSize, 7);
      writes.push_back(rt::spawn_task(executor, a.write(bulk.id, std::move(message), true)));
    }
    std::size_t saturated = 0;
    constexpr int kControl = 8;
    for (int i = 0; i < kControl; ++i) {
      if (a.budget_available() < kMaxMessageSize) ++saturated;
      std::string text = "control " + std::to_string(i);
      std::vector<std::uint8_t> bytes(text.begin(), text.end());
      auto outcome = co_await a.write(control.id, std::move(bytes), false);
      EXPECT_FALSE(outcome) << outcome->text;
      auto got = co_await p.b.messages->recv();
      EXPECT_TRUE(got);
      if (!got) break;
      EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), text);
      EXPECT_FALSE(got->binary);
    }
    // The budget was taken when the control messages started: bulk writers were held back by it.
    EXPECT_GT(saturated, 0u);
    for (auto& w : writes) {
      auto outcome = co_await w.join();
      EXPECT_FALSE(outcome) << outcome->text;
    }
    auto received = co_await draining.join();
    EXPECT_EQ(received.first, kBulkWrites * kMaxMessageSize);
    EXPECT_EQ(a.budget_available(), kWriteBudget);
    a.close();
    p.b.session->close();
    co_return true;
  }());
}

TEST(Session, MessageSizeLimitsAndEmptyMessages) {
  run_bounded([]() -> boost::asio::awaitable<bool> {
    auto p = co_await connect(names("m"), names("m"));
    auto open = co_await p.a.open("m");
    Session a = *p.a.session;
    auto too_long = co_await a.write(open.id, std::vector<std::uint8_t>(kMaxMessageSize + 1), true);
    EXPECT_EQ(too_long, peer::too_long());
    EXPECT_EQ(a.budget_available(), kWriteBudget);
    EXPECT_FALSE(co_await a.write(open.id, std::vector<std::uint8_t>(kMaxMessageSize, 1), true));
    EXPECT_FALSE(co_await a.write(open.id, std::vector<std::uint8_t>(), true));
    auto first = co_await p.b.messages->recv();
    auto second = co_await p.b.messages->recv();
    EXPECT_TRUE(first && second);
    if (first && second) {
      EXPECT_EQ(first->bytes.size(), kMaxMessageSize);
      EXPECT_TRUE(second->bytes.empty());
    }
    EXPECT_EQ(a.budget_available(), kWriteBudget);
    a.close();
    p.b.session->close();
    co_return true;
  }());
}

TEST(Session, AfterCloseHandlesFailAndEventsEnd) {
  run_bounded([]() -> boost::asio::awaitable<bool> {
    auto p = co_await connect(names("m"));
    auto open = co_await p.a.open("m");
    Session a = *p.a.session;
    a.close();
    co_await a.closed();
    EXPECT_EQ(co_await p.a.ended->recv(), std::optional<bool>(true));
    EXPECT_EQ(co_await a.write(open.id, std::vector<std::uint8_t>(3, 1), true), closed());
    bool ended = false;
    try {
      co_await a.call([](rtc::Engine&) { return 1; });
    } catch (const SessionEnded& e) {
      ended = std::string(e.what()) == "session ended";
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(a.run([](rtc::Engine&) {}));
    p.b.session->close();
    co_return true;
  }());
}

// Writers blocked on the budget when the session closes fail with the channel-closed error, and
// the ones already queued are dropped with the outbox.
TEST(Session, CloseFailsWaitingWriters) {
  run_bounded([]() -> boost::asio::awaitable<bool> {
    auto p = co_await connect(names("bulk"));
    auto bulk = co_await p.a.open("bulk");
    Session a = *p.a.session;
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<rt::Task<WriteOutcome>> writes;
    // The peer's owner reads nothing into a stream: its inbound queue refuses past 8 MiB and
    // the channel closes, so some writes may also fail that way; all must end.
    for (int i = 0; i < 40; ++i)
      writes.push_back(rt::spawn_task(
          executor, a.write(bulk.id, std::vector<std::uint8_t>(kMaxMessageSize, 1), true)));
    a.close();
    std::size_t failed = 0;
    for (auto& w : writes) {
      auto outcome = co_await w.join();
      if (outcome) {
        EXPECT_EQ(*outcome, closed());
        ++failed;
      }
    }
    EXPECT_GT(failed, 0u);
    p.b.session->close();
    co_return true;
  }());
}

// Events the owner does not read fill the event queue, then the backlog behind it, none lost and
// none out of order. The event after a full backlog ends the session with a warning; the owner
// then still reads the queue's events, then its end.
TEST(SessionBacklog, HoldsEveryEventUntilItOverflows) {
  struct Case {
    const char* name;
    // > 0: one command makes the engine report that many events; < 0: the owner reads that many.
    std::vector<int> steps;
    bool overflows;
  } cases[] = {
      {"queue and backlog full", {kEventCapacity + kMaxBacklog}, false},
      {"one event more", {kEventCapacity + kMaxBacklog, 1}, true},
      {"backlog grown by later commands",
       {kEventCapacity, kMaxBacklog / 2, kMaxBacklog / 2, 1},
       true},
      {"one command past the limit", {kEventCapacity + kMaxBacklog + 10}, true},
      // New events queue up behind the backlog even when the owner has made room.
      {"owner reads a part meanwhile", {kEventCapacity + 100, -100, 100}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = TestLog::get().warnings();
    run_bounded([&c]() -> boost::asio::awaitable<bool> {
      auto lone = co_await start_lone();
      Session session = *lone.session;
      std::vector<rtc::ChannelId> made, read;
      auto read_up_to = [&](std::size_t count) -> boost::asio::awaitable<void> {
        while (read.size() < count) {
          auto event = co_await lone.events->recv();
          if (!event) break;
          read.push_back(closed_id(*event));
        }
      };
      for (int step : c.steps) {
        if (step < 0) {
          co_await read_up_to(read.size() + static_cast<std::size_t>(-step));
          continue;
        }
        auto make = closed_channels(static_cast<std::size_t>(step));
        auto ids = co_await session.call(std::move(make));
        made.insert(made.end(), ids.begin(), ids.end());
      }
      const bool running = co_await still_running(session);
      EXPECT_EQ(running, !c.overflows);
      made.resize(c.overflows ? read.size() + kEventCapacity : made.size());
      co_await read_up_to(made.size());
      EXPECT_EQ(read, made);
      if (c.overflows) {
        auto after = co_await lone.events->recv();
        EXPECT_FALSE(after);
      } else {
        EXPECT_EQ(lone.events->size(), 0u);
        EXPECT_TRUE(co_await still_running(session));
      }
      session.close();
      co_return true;
    }());
    std::vector<std::string> expected = before;
    if (c.overflows) expected.push_back(kStoppedReading);
    EXPECT_EQ(TestLog::get().warnings(), expected);
  }
}

// While events wait in the backlog the session takes no datagrams: they wait in the packet queue,
// and are handled once the owner has caught up.
TEST(SessionBacklog, DatagramsWaitBehindTheBacklog) {
  run_bounded([]() -> boost::asio::awaitable<bool> {
    namespace asio = boost::asio;
    using asio::ip::udp;
    auto lone = co_await start_lone();
    Session session = *lone.session;
    auto make_offer = [](rtc::Engine& engine) { return engine.create_offer(); };
    const std::string offer = co_await session.call(std::move(make_offer));
    std::optional<rtc::Endpoint> host;
    for (std::size_t at = offer.find("a=candidate:"); at != std::string::npos;
         at = offer.find("a=candidate:", at + 1)) {
      auto line = offer.substr(at + 2, offer.find('\r', at) - at - 2);
      auto candidate = rtc::Candidate::from_sdp(line);
      if (candidate && candidate->address.ip() == "127.0.0.1") host = candidate->address;
    }
    EXPECT_TRUE(host) << offer;
    if (!host) co_return false;

    auto fill = closed_channels(kEventCapacity + 1);
    const auto made = co_await session.call(std::move(fill));
    EXPECT_TRUE(co_await still_running(session));
    EXPECT_EQ(lone.events->size(), kEventCapacity);

    // A Binding request without credentials, which the engine answers with 400.
    auto executor = co_await asio::this_coro::executor;
    udp::socket probe(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto request = stun::Message::make(stun::kBinding, stun::kRequest);
    const auto bytes = request.encode();
    const udp::endpoint to(asio::ip::make_address_v4(host->ip()), host->port());
    co_await probe.async_send_to(asio::buffer(bytes), to, asio::use_awaitable);
    // Commands are still served. Had the request been taken meanwhile, its answer would have been
    // sent before the reply to a later command.
    constexpr int kRoundTrips = 100;
    for (int i = 0; i < kRoundTrips; ++i)
      EXPECT_TRUE(co_await still_running(session));
    EXPECT_EQ(probe.available(), 0u);

    std::size_t caught_up = 0;
    while (caught_up < made.size()) {
      auto event = co_await lone.events->recv();
      if (!event) break;
      if (closed_id(*event) != kNotClosed) ++caught_up;
    }
    EXPECT_EQ(caught_up, made.size());
    std::array<std::uint8_t, 1500> buffer;
    udp::endpoint from;
    const std::size_t n =
        co_await probe.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    auto answer = stun::Message::decode(stun::ByteView(buffer.data(), n));
    EXPECT_TRUE(answer);
    if (answer) {
      EXPECT_EQ(answer->transaction, request.transaction);
      EXPECT_EQ(answer->error_code(), std::optional<int>(400));
    }
    session.close();
    co_return true;
  }());
}

// An owner that drops its event receiver ends the session at once, backlog or not, and without a
// record: the write that waits for room in the engine fails with the session's end.
TEST(SessionBacklog, DroppingTheReceiverEndsABackloggedSession) {
  const std::vector<std::string> before = TestLog::get().warnings();
  run_bounded([]() -> boost::asio::awaitable<bool> {
    auto lone = co_await start_lone();
    Session session = *lone.session;
    auto open = [](rtc::Engine& engine) { return engine.create_channel("w"); };
    const rtc::ChannelId channel = co_await session.call(std::move(open));
    // Before the transport is up the channel keeps what is written to it, up to the engine's send
    // limit; the next write waits for room.
    for (std::size_t i = 0; i < kChannelSendLimit / kMaxMessageSize; ++i) {
      auto outcome =
          co_await session.write(channel, std::vector<std::uint8_t>(kMaxMessageSize, 1), true);
      EXPECT_FALSE(outcome) << outcome->text;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto waiting = rt::spawn_task(
        executor, session.write(channel, std::vector<std::uint8_t>(kMaxMessageSize, 2), true));
    auto fill = closed_channels(kEventCapacity + 1);
    (void)co_await session.call(std::move(fill));
    EXPECT_TRUE(co_await still_running(session));
    // The waiting write still holds its share of the budget.
    EXPECT_EQ(session.budget_available(), kWriteBudget - kMaxMessageSize);

    lone.events.reset();
    auto outcome = co_await waiting.join();
    EXPECT_EQ(outcome, closed());
    EXPECT_FALSE(co_await still_running(session));
    co_return true;
  }());
  EXPECT_EQ(TestLog::get().warnings(), before);
}

// Answers each STUN Binding request as a NAT would that maps its source port unchanged to
// kMappedIp, where nothing listens. Runs until aborted.
constexpr std::array<std::uint8_t, 4> kMappedIp = {127, 0, 0, 2};

boost::asio::awaitable<void> answer_bindings(boost::asio::ip::udp::socket socket) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 1500> buffer;
  for (;;) {
    asio::ip::udp::endpoint from;
    const std::size_t n =
        co_await socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    auto request = stun::Message::decode(stun::ByteView(buffer.data(), n));
    if (!request || request->method != stun::kBinding || request->message_class != stun::kRequest)
      continue;
    stun::Message response;
    response.method = stun::kBinding;
    response.message_class = stun::kSuccess;
    response.transaction = request->transaction;
    response.with_address(stun::kXorMappedAddress, stun::SocketAddress::v4(kMappedIp, from.port()));
    const auto bytes = response.encode();
    co_await socket.async_send_to(asio::buffer(bytes), from, asio::use_awaitable);
  }
}

// A signal as "<type> <session>", candidates with their text after that.
std::string describe(const Signal& signal) {
  if (const auto* offer = std::get_if<signalling::Offer>(&signal)) return "offer " + offer->session;
  if (const auto* answer = std::get_if<signalling::Answer>(&signal))
    return "answer " + answer->session;
  if (const auto* candidate = std::get_if<signalling::Candidate>(&signal))
    return "candidate " + candidate->session + " " + candidate->candidate;
  return json::to_string(signal);
}

// The rest of a side's candidate queue, to its end.
boost::asio::awaitable<std::vector<std::string>> all_candidates(rt::Receiver<std::string>& queue) {
  std::vector<std::string> out;
  while (auto line = co_await queue.recv())
    out.push_back(std::move(*line));
  co_return out;
}

// The pair is signalled as two processes would be, through the local link: b reads a's offer and
// a reads b's answer, and each reads every candidate the other reported, in order, all naming the
// pair's session, and nothing else. A STUN server makes both sessions report candidates.
TEST(Session, PairIsSignalledThroughTheLocalLink) {
  run_bounded([]() -> boost::asio::awaitable<bool> {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket stun_socket(executor,
                                      asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    IceServer stun_server;
    stun_server.urls = {"stun:127.0.0.1:" + std::to_string(stun_socket.local_endpoint().port())};
    auto answering = rt::spawn_task(executor, answer_bindings(std::move(stun_socket)));
    std::vector<IceServer> servers = {stun_server};
    auto labels = names("m");
    std::vector<std::string> message_labels;
    auto p = co_await connect(labels, message_labels, servers);
    (void)co_await p.a.open("m");
    (void)co_await p.b.open("m");

    // Each side has reported a candidate; once the sessions end, their queues end too.
    auto a_first = co_await p.a.candidates->recv();
    auto b_first = co_await p.b.candidates->recv();
    EXPECT_TRUE(a_first && b_first);
    if (!a_first || !b_first) co_return false;
    p.a.session->close();
    p.b.session->close();
    (void)co_await p.a.ended->recv();
    (void)co_await p.b.ended->recv();
    struct Way {
      const char* reader;
      LinkEnd& end;
      std::string first;
      std::vector<std::string> sent;  // by the other side
    };
    // Named before they go into the table: GCC 12 destroys aggregate temporaries of a
    // full-expression that contains a co_await twice.
    auto sent_by_a = co_await all_candidates(*p.a.candidates);
    auto sent_by_b = co_await all_candidates(*p.b.candidates);
    sent_by_a.insert(sent_by_a.begin(), *a_first);
    sent_by_b.insert(sent_by_b.begin(), *b_first);
    std::vector<Way> ways;
    ways.push_back(Way{"b", p.b_link, "offer pair", std::move(sent_by_a)});
    ways.push_back(Way{"a", p.a_link, "answer pair", std::move(sent_by_b)});
    for (Way& way : ways) {
      // No SCOPED_TRACE here: gtest keeps its traces per thread, and this body resumes on any of
      // the runtime's threads after a co_await, so a trace pushed on one thread would be popped
      // on another, from an empty stack.
      std::vector<std::string> heard;
      while (heard.size() < way.sent.size() + 1) {
        auto signal = co_await way.end.heard->recv();
        EXPECT_TRUE(signal) << way.reader;
        if (!signal) break;
        heard.push_back(describe(*signal));
      }
      // The offer or answer may come before, between or after the candidates.
      auto first = std::find(heard.begin(), heard.end(), way.first);
      EXPECT_NE(first, heard.end()) << way.reader;
      if (first != heard.end()) heard.erase(first);
      std::vector<std::string> expected;
      for (const auto& line : way.sent)
        expected.push_back("candidate pair " + line);
      EXPECT_EQ(heard, expected) << way.reader;
    }
    // Ending the links ends what each side read from its own.
    p.a_link.link.reset();
    p.b_link.link.reset();
    for (Way& way : ways) {
      auto more = co_await way.end.heard->recv();
      EXPECT_FALSE(more) << way.reader << ": " << describe(*more);
    }
    co_return true;
  }());
}

}  // namespace
}  // namespace vornalith::peer
