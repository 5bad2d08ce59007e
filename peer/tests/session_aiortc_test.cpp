// A session of ours against Debian's aiortc in a Python process (aiortc_session_peer.py), signalled
// over the local link: our side goes through `signal::lines` on one end of a Unix socket pair, the
// Python process speaks the same lines on the other. Once connected, a message channel carries text
// and binary both ways, two byte streams of a few hundred KiB go one each way with a digest to
// compare, each side closes a channel the other sees closed, and the session ends with a "close"
// signal from either side.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "peer/signaling.hpp"
#include "peer/tests/session_pair.hpp"
#include "peer/tests/signaling_support.hpp"
#include "proto/tests/time_limits.hpp"
#include "rt/select.hpp"

extern char** environ;

namespace vornalith::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run;
using testing::Side;

// Each step of the exchange, Python's start and aiortc's first gathering included, on a loaded
// machine.
const auto kStep = test_time::limit(30s);
// The descriptor number of the signalling socket in the Python process.
constexpr int kPeerFd = 3;
constexpr std::size_t kUpBytes = 3 * kMaxMessageSize + 12'345;
constexpr std::size_t kDownBytes = 300'001;
constexpr const char* kOurSession = "s1";
// The session the Python script names in its offer.
constexpr const char* kAiortcSession = "aiortc-1";

// The Python peer as a child process, given its end of the socket pair as descriptor kPeerFd.
// Killed and reaped when the test leaves before it exited.
class AiortcPeer {
 public:
  AiortcPeer(const std::string& role, int fd) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     testing::script_path("aiortc_session_peer.py"),
                                     "--fd",
                                     std::to_string(kPeerFd),
                                     "--role",
                                     role};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, kPeerFd);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the aiortc peer");
  }
  AiortcPeer(const AiortcPeer&) = delete;
  AiortcPeer& operator=(const AiortcPeer&) = delete;
  ~AiortcPeer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // Its exit status; nothing when it has not exited within kStep (it is killed then) or ended by
  // a signal.
  std::optional<int> wait() {
    pid_t pid = std::exchange(pid_, -1);
    auto reaped = std::async(std::launch::async, [pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    });
    if (reaped.wait_for(kStep) != std::future_status::ready) kill(pid, SIGKILL);
    int status = reaped.get();
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
};

// `op`, or an exception naming `what` when it takes longer than kStep.
template <class T>
asio::awaitable<T> step(asio::awaitable<T> op, const char* what) {
  try {
    co_return co_await rt::with_timeout(std::move(op), kStep);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
  }
  throw std::runtime_error(std::string(what) + ": nothing within " + std::to_string(kStep.count()) +
                           " s");
}

template <class T>
T expect_signal(std::optional<Signal> signal, const char* what) {
  if (!signal) throw std::runtime_error(std::string("the link ended before ") + what);
  if (auto* wanted = std::get_if<T>(&*signal)) return std::move(*wanted);
  throw std::runtime_error(std::string("expected ") + what + ", got " + json::to_string(*signal));
}

// Serves a session's signals from the link: answers the offer or applies the answer, adds remote
// candidates, and passes every other signal on to `rest`, the answered offer too. Ends with the
// link.
asio::awaitable<void> serve_signals(rt::Receiver<Signal> link, rt::Sender<Signal> reply,
                                    Session session, rt::UnboundedSender<Signal> rest) {
  while (auto signal = co_await link.recv()) {
    if (auto* offer = std::get_if<signalling::Offer>(&*signal)) {
      auto accept = [sdp = offer->sdp](rtc::Engine& e) { return e.accept_offer(sdp); };
      auto answer = co_await session.call(std::move(accept));
      if (auto* error = std::get_if<rtc::Error>(&answer)) {
        ADD_FAILURE() << "aiortc's offer: " << error->message;
        co_return;
      }
      Signal sent(signalling::Answer{offer->session, std::get<std::string>(answer)});
      if (!co_await reply.send(std::move(sent))) co_return;
      (void)rest.send(std::move(*signal));
    } else if (auto* answer = std::get_if<signalling::Answer>(&*signal)) {
      auto apply = [sdp = answer->sdp](rtc::Engine& e) { return e.accept_answer(sdp); };
      auto error = co_await session.call(std::move(apply));
      if (error) {
        ADD_FAILURE() << "aiortc's answer: " << error->message;
        co_return;
      }
    } else if (auto* candidate = std::get_if<signalling::Candidate>(&*signal)) {
      session.add_remote_candidate(candidate->candidate);
    } else {
      (void)rest.send(std::move(*signal));
    }
  }
}

// Sends each local candidate that the session reports to the peer, as the owner of a session does.
asio::awaitable<void> trickle(rt::Receiver<std::string> candidates, rt::Sender<Signal> link,
                              std::string session) {
  while (auto line = co_await candidates.recv()) {
    Signal signal(signalling::Candidate{session, std::move(*line)});
    if (!co_await link.send(std::move(signal))) co_return;
  }
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string text_of(const rtc::ChannelData& data) {
  return std::string(data.bytes.begin(), data.bytes.end());
}

// Our side of one connected session.
struct Ours {
  Side side;
  rtc::ChannelId chat = 0;

  asio::awaitable<void> say(std::string text, bool binary = false) {
    auto bytes = bytes_of(text);
    auto outcome = co_await side.session->write(chat, std::move(bytes), binary);
    if (outcome) throw std::runtime_error("chat write: " + outcome->text);
  }

  asio::awaitable<rtc::ChannelData> heard(const char* what) {
    auto message = co_await step(side.messages->recv(), what);
    if (!message) throw std::runtime_error(std::string("the session ended before ") + what);
    co_return std::move(*message);
  }

  asio::awaitable<std::string> heard_text(const char* what) {
    auto message = co_await heard(what);
    EXPECT_FALSE(message.binary) << what;
    co_return text_of(message);
  }
};

// Text and binary both ways on "chat", then a stream each way with digests; each stream's channel
// is closed by its writer and seen closed by its reader.
asio::awaitable<void> exchange(Ours& ours) {
  // Labels and texts are named before the co_await that uses them: GCC 12 destroys some
  // temporaries of such a full-expression twice.
  const std::string chat_label = "chat", up_label = "up", down_label = "down";
  auto chat = co_await step(ours.side.open(chat_label), "the chat channel opening");
  ours.chat = chat.id;
  auto greeting = co_await ours.heard_text("aiortc's greeting");
  EXPECT_EQ(greeting, "hello from aiortc");

  std::string pattern(1000, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>(i * 7);
  struct Echo {
    bool binary;
    std::string sent;
    std::string answer;  // for binary, the bytes reversed
  };
  const std::vector<Echo> echoes = {
      {false, "ping", "echo ping"},
      {false,
       "gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x93",
       "echo gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x93"},
      {false, "", "echo "},
      {true, pattern, std::string(pattern.rbegin(), pattern.rend())},
      {true, "", ""},
  };
  for (const Echo& echo : echoes) {
    std::string sent = echo.sent;
    co_await ours.say(std::move(sent), echo.binary);
    auto answer = co_await ours.heard("an echo");
    EXPECT_EQ(answer.binary, echo.binary) << echo.sent.size() << " bytes";
    // Not EXPECT_EQ: a mismatch would print a thousand escaped bytes twice.
    EXPECT_TRUE(text_of(answer) == echo.answer)
        << echo.sent.size() << " bytes, " << answer.bytes.size() << " back";
  }

  const Session& session = *ours.side.session;
  auto create_up = [](rtc::Engine& e) { return e.create_channel("up"); };
  (void)co_await session.call(std::move(create_up));
  auto up_open = co_await step(ours.side.open(up_label), "our channel up opening");
  ChannelStream up(session, up_open.id, std::move(*up_open.received));
  auto sent = co_await step(testing::send_pattern(up, kUpBytes), "writing up");
  auto up_digest = co_await ours.heard_text("aiortc's digest of up");
  EXPECT_EQ(up_digest, "got " + std::to_string(kUpBytes) + " " + sent);

  std::string send_down = "!send " + std::to_string(kDownBytes);
  co_await ours.say(std::move(send_down));
  auto down_open = co_await step(ours.side.open(down_label), "aiortc's channel down opening");
  ChannelStream down(session, down_open.id, std::move(*down_open.received));
  // Read to the end: the stream ends when aiortc's close of the channel arrives.
  auto received = co_await step(
      testing::receive_pattern(down, std::numeric_limits<std::size_t>::max()), "reading down");
  auto down_digest = co_await ours.heard_text("aiortc's digest of down");
  EXPECT_EQ(down_digest, "sent " + std::to_string(received.first) + " " + received.second);
  EXPECT_EQ(received.first, kDownBytes);
}

// Our end of the socket pair as a local link, on the caller's executor.
asio::awaitable<Signaling> local_link(int fd) {
  signal::LocalStream stream(co_await asio::this_coro::executor);
  stream.assign(asio::local::stream_protocol(), fd);
  co_return signal::lines(std::move(stream));
}

// The connected socket pair: [0] ours, [1] the Python process's. Neither end is inherited by the
// child except through its explicit descriptor kPeerFd: if it held our end too, it would never see
// the link end.
std::pair<int, int> socket_pair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair");
  }
  return {fds[0], fds[1]};
}

// Waits for the aiortc peer to exit; fails the test unless it exited with status 0.
void expect_clean_exit(AiortcPeer& peer) {
  auto status = peer.wait();
  EXPECT_EQ(status, std::optional<int>(0))
      << "the aiortc peer did not exit cleanly (python3-aiortc comes with ./dev setup)";
}

TEST(SessionAiortc, OurOfferThenChannelsBothWaysThenOurClose) {
  auto fds = socket_pair();
  AiortcPeer peer("answer", fds.second);
  close(fds.second);
  run([&]() -> asio::awaitable<bool> {
    auto link = co_await local_link(fds.first);
    // As on a desktop's local socket, the answering side names the ICE servers first.
    auto first = co_await step(link.receiver.recv(), "ice_servers from the aiortc peer");
    auto servers = expect_signal<signalling::IceServers>(std::move(first), "ice_servers");
    std::vector<std::string> message_labels = {"chat"};
    Ours ours;
    ours.side = co_await testing::start_side(servers.servers, false, message_labels);
    const Session& session = *ours.side.session;
    auto executor = co_await asio::this_coro::executor;
    auto rest = rt::unbounded_channel<Signal>();
    rt::spawn(executor,
              serve_signals(std::move(link.receiver), link.sender, session, std::move(rest.first)));
    rt::spawn(executor, trickle(std::move(*ours.side.candidates), link.sender, kOurSession));

    auto make_offer = [](rtc::Engine& e) {
      e.create_channel("chat");
      return e.create_offer();
    };
    auto offer = co_await session.call(std::move(make_offer));
    Signal offer_signal(signalling::Offer{kOurSession, "local", offer, std::nullopt});
    bool offered = co_await link.sender.send(std::move(offer_signal));
    EXPECT_TRUE(offered);

    co_await exchange(ours);

    // Our close: aiortc closes its peer connection, which ends our session, and then the link.
    Signal bye(signalling::Close{kOurSession, "done"});
    bool said = co_await link.sender.send(std::move(bye));
    EXPECT_TRUE(said);
    auto ended = co_await step(ours.side.ended->recv(), "our session ending");
    EXPECT_TRUE(ended);
    auto after = co_await step(rest.second.recv(), "the link ending");
    EXPECT_FALSE(after) << json::to_string(*after);
    session.close();
    co_return true;
  }());
  expect_clean_exit(peer);
}

TEST(SessionAiortc, AiortcOfferThenChannelsBothWaysThenItsClose) {
  auto fds = socket_pair();
  AiortcPeer peer("offer", fds.second);
  close(fds.second);
  run([&]() -> asio::awaitable<bool> {
    std::optional<Signaling> link(co_await local_link(fds.first));
    Signal servers(signalling::IceServers{});
    bool named = co_await link->sender.send(std::move(servers));
    EXPECT_TRUE(named);
    std::vector<std::string> message_labels = {"chat"};
    std::vector<IceServer> none;
    Ours ours;
    ours.side = co_await testing::start_side(none, false, message_labels);
    const Session& session = *ours.side.session;
    auto executor = co_await asio::this_coro::executor;
    auto rest = rt::unbounded_channel<Signal>();
    rt::spawn(executor, serve_signals(std::move(link->receiver), link->sender, session,
                                      std::move(rest.first)));
    rt::spawn(executor, trickle(std::move(*ours.side.candidates), link->sender, kAiortcSession));
    auto offer = co_await step(rest.second.recv(), "aiortc's offer");
    auto offered = expect_signal<signalling::Offer>(std::move(offer), "offer");
    EXPECT_EQ(offered.session, kAiortcSession);
    EXPECT_EQ(offered.desktop, "local");

    co_await exchange(ours);

    // aiortc's close: the "close" signal comes, and our session ends as aiortc closes its peer
    // connection. Ending the link is how the script learns that we saw it.
    std::string bye = "!bye";
    co_await ours.say(std::move(bye));
    auto theirs = co_await step(rest.second.recv(), "aiortc's close");
    auto closed = expect_signal<signalling::Close>(std::move(theirs), "close");
    EXPECT_EQ(closed.session, kAiortcSession);
    auto ended = co_await step(ours.side.ended->recv(), "our session ending");
    EXPECT_TRUE(ended);
    session.close();
    link.reset();
    co_return true;
  }());
  expect_clean_exit(peer);
}

}  // namespace
}  // namespace vornalith::peer
