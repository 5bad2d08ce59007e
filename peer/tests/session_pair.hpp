// Two sessions in one process over loopback sockets, each with an owner task that turns channel
// opens into inbound queues and pushes channel data into them. They are signalled as two processes
// would be: the offer, the answer and the candidates go as `Signal` lines through a local link on
// each end of a Unix socket pair. Shared by the session tests and the benchmarks.
#pragma once

#include <sys/socket.h>

#include <openssl/evp.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "peer/channel_stream.hpp"
#include "peer/session.hpp"
#include "peer/signaling.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace vornalith::peer::testing {

inline constexpr std::uint64_t kInitialBitrate = 1'000'000;

struct Opened {
  rtc::ChannelId id = 0;
  std::string label;
  std::optional<Received> received;
};

// Channel data on channels the test asked to see as messages rather than as a stream.
struct Data {
  rtc::ChannelId id = 0;
  rtc::ChannelData data;
};

// Reads one session's events until they end.
struct Owner {
  rt::UnboundedSender<Opened> opened;
  rt::UnboundedSender<std::string> candidates;
  rt::UnboundedSender<rtc::ChannelData> messages;
  // Labels whose data goes to `messages` instead of an inbound queue.
  std::vector<std::string> message_labels;
};

inline boost::asio::awaitable<void> own(Session session, rt::Receiver<Event> events, Owner owner,
                                        std::shared_ptr<rt::UnboundedSender<bool>> ended) {
  std::map<rtc::ChannelId, Incoming> streams;
  std::map<rtc::ChannelId, bool> as_messages;
  while (auto event = co_await events.recv()) {
    if (auto* candidate = std::get_if<Event::Candidate>(&event->value)) {
      (void)owner.candidates.send(candidate->sdp);
      continue;
    }
    auto& e = std::get<Event::Engine>(event->value).event;
    if (auto* open = std::get_if<rtc::ChannelOpen>(&e)) {
      bool messages = false;
      for (const auto& l : owner.message_labels)
        messages = messages || l == open->label;
      Opened o{open->id, open->label, std::nullopt};
      if (messages) {
        as_messages[open->id] = true;
      } else {
        auto ends = channel::incoming();
        streams.emplace(open->id, std::move(ends.first));
        o.received.emplace(std::move(ends.second));
      }
      (void)owner.opened.send(std::move(o));
    } else if (auto* data = std::get_if<rtc::ChannelData>(&e)) {
      if (as_messages.count(data->id)) {
        (void)owner.messages.send(std::move(*data));
      } else if (auto it = streams.find(data->id); it != streams.end()) {
        if (!it->second.push(std::move(data->bytes))) {
          streams.erase(it);
          session.close_channel(data->id);
        }
      }
    } else if (auto* closed = std::get_if<rtc::ChannelClosed>(&e)) {
      streams.erase(closed->id);
    }
  }
  (void)ended->send(true);
}

// One side: the session handle and the queues its owner task fills.
struct Side {
  std::optional<Session> session;
  std::optional<rt::Receiver<Opened>> opened;
  std::optional<rt::Receiver<std::string>> candidates;
  std::optional<rt::Receiver<rtc::ChannelData>> messages;
  std::optional<rt::Receiver<bool>> ended;
  std::vector<Opened> stash;  // opened channels not asked for yet

  // The next opened channel with this label.
  boost::asio::awaitable<Opened> open(const std::string& label) {
    for (auto it = stash.begin(); it != stash.end(); ++it) {
      if (it->label == label) {
        Opened o = std::move(*it);
        stash.erase(it);
        co_return o;
      }
    }
    while (auto o = co_await opened->recv()) {
      if (o->label == label) co_return std::move(*o);
      stash.push_back(std::move(*o));
    }
    throw std::runtime_error("session ended before channel " + label + " opened");
  }
};

inline boost::asio::awaitable<Side> start_side(std::vector<IceServer> servers, bool relay_only,
                                               std::vector<std::string> message_labels) {
  auto started =
      co_await Session::start(rtc_engine(kInitialBitrate), std::move(servers), relay_only);
  if (!started.ok()) throw std::runtime_error(started.error().joined());
  // No structured bindings in coroutines: GCC 12 miscompiles some.
  auto opened = rt::unbounded_channel<Opened>();
  auto cands = rt::unbounded_channel<std::string>();
  auto msgs = rt::unbounded_channel<rtc::ChannelData>();
  auto ends = rt::unbounded_channel<bool>();
  Side side;
  side.session.emplace(started.value().session);
  // The executor first: GCC 12 destroys aggregate temporaries of a full-expression that contains
  // a co_await twice.
  auto executor = co_await boost::asio::this_coro::executor;
  rt::spawn(executor, own(started.value().session, std::move(started.value().events),
                          Owner{opened.first, cands.first, msgs.first, std::move(message_labels)},
                          std::make_shared<rt::UnboundedSender<bool>>(ends.first)));
  side.opened.emplace(std::move(opened.second));
  side.candidates.emplace(std::move(cands.second));
  side.messages.emplace(std::move(msgs.second));
  side.ended.emplace(std::move(ends.second));
  co_return side;
}

// The session that the pair's signals name.
inline constexpr const char* kPairSession = "pair";

// The outcome of the offer and answer: nothing once the offerer applied the answer, else what
// went wrong.
using Settled = std::optional<std::string>;

// Serves one side's end of the signalling link as the owner of a session does: answers the offer,
// applies the answer and adds the remote candidates that name the pair's session. Passes every
// signal it read on to `heard`; reports the answer applied, or a failure, to `settled`. Ends with
// the link.
inline boost::asio::awaitable<void> serve(rt::Receiver<Signal> link, rt::Sender<Signal> reply,
                                          Session session, rt::UnboundedSender<Signal> heard,
                                          rt::UnboundedSender<Settled> settled) {
  while (auto signal = co_await link.recv()) {
    if (auto* offer = std::get_if<signalling::Offer>(&*signal);
        offer && offer->session == kPairSession) {
      auto accept = [sdp = offer->sdp](rtc::Engine& e) { return e.accept_offer(sdp); };
      auto answer = co_await session.call(std::move(accept));
      if (auto* error = std::get_if<rtc::Error>(&answer)) {
        (void)settled.send(Settled("the offer: " + error->message));
      } else {
        Signal sent(signalling::Answer{kPairSession, std::get<std::string>(answer)});
        (void)co_await reply.send(std::move(sent));
      }
    } else if (auto* answer = std::get_if<signalling::Answer>(&*signal);
               answer && answer->session == kPairSession) {
      auto apply = [sdp = answer->sdp](rtc::Engine& e) { return e.accept_answer(sdp); };
      auto error = co_await session.call(std::move(apply));
      (void)settled.send(error ? Settled("the answer: " + error->message) : Settled());
    } else if (auto* candidate = std::get_if<signalling::Candidate>(&*signal);
               candidate && candidate->session == kPairSession) {
      session.add_remote_candidate(candidate->candidate);
    }
    (void)heard.send(std::move(*signal));
  }
}

// Sends each candidate a session reports into its link as it comes, then passes it on to `sent`.
inline boost::asio::awaitable<void> trickle_into(rt::Receiver<std::string> from,
                                                 rt::Sender<Signal> link,
                                                 rt::UnboundedSender<std::string> sent) {
  while (auto line = co_await from.recv()) {
    Signal signal(signalling::Candidate{kPairSession, *line});
    if (!co_await link.send(std::move(signal))) co_return;
    (void)sent.send(std::move(*line));
  }
}

// One side's end of the signalling link, served.
struct LinkEnd {
  // Dropping it ends the link, and so the tasks that serve it.
  std::optional<Signaling> link;
  // Every signal read from the link, in order.
  std::optional<rt::Receiver<Signal>> heard;
};

// Starts the local link on `fd` and its serving tasks for `side`, whose candidates from now on go
// into the link before they reach `side.candidates`.
inline boost::asio::awaitable<LinkEnd> serve_side(Side& side, int fd,
                                                  rt::UnboundedSender<Settled> settled) {
  auto executor = co_await boost::asio::this_coro::executor;
  signal::LocalStream stream(executor);
  stream.assign(boost::asio::local::stream_protocol(), fd);
  LinkEnd end;
  end.link.emplace(signal::lines(std::move(stream)));
  auto heard = rt::unbounded_channel<Signal>();
  auto sent = rt::unbounded_channel<std::string>();
  rt::spawn(executor, serve(std::move(end.link->receiver), end.link->sender, *side.session,
                            std::move(heard.first), std::move(settled)));
  rt::spawn(executor,
            trickle_into(std::move(*side.candidates), end.link->sender, std::move(sent.first)));
  side.candidates.emplace(std::move(sent.second));
  end.heard.emplace(std::move(heard.second));
  co_return end;
}

struct Pair {
  Side a, b;
  // The signalling link's ends: a's and b's.
  LinkEnd a_link, b_link;
};

// Starts both sessions and signals them through a local link; `a` creates the channels named in
// `labels` and offers, `b` answers. Returns once `a` has applied the answer. Each side's
// `candidates` receives the candidates it sent into the link.
inline boost::asio::awaitable<Pair> connect(std::vector<std::string> labels,
                                            std::vector<std::string> message_labels = {},
                                            std::vector<IceServer> servers = {},
                                            bool relay_only = false) {
  Pair p;
  p.a = co_await start_side(servers, relay_only, message_labels);
  p.b = co_await start_side(servers, relay_only, message_labels);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair for the signalling link");
  }
  auto settled = rt::unbounded_channel<Settled>();
  p.a_link = co_await serve_side(p.a, fds[0], settled.first);
  p.b_link = co_await serve_side(p.b, fds[1], std::move(settled.first));
  // The procedure is named before the co_await: GCC 12 destroys the captures of a temporary
  // lambda in a co_await expression twice.
  auto make_offer = [labels](rtc::Engine& e) {
    for (const auto& l : labels)
      e.create_channel(l);
    return e.create_offer();
  };
  auto offer = co_await p.a.session->call(std::move(make_offer));
  Signal offer_signal(signalling::Offer{kPairSession, "local", offer, std::nullopt});
  if (!co_await p.a_link.link->sender.send(std::move(offer_signal))) {
    throw std::runtime_error("the signalling link ended before the offer");
  }
  auto outcome = co_await settled.second.recv();
  if (!outcome) throw std::runtime_error("the signalling link ended before the answer");
  if (*outcome) throw std::runtime_error(**outcome);
  co_return p;
}

// A deterministic byte pattern, position-dependent so that lost or repeated bytes change it.
inline void fill(std::span<std::uint8_t> out, std::uint64_t offset) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<std::uint8_t>(x >> 56);
  }
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Writes `total` bytes of the pattern through the stream, then shuts it down; returns the digest.
inline boost::asio::awaitable<std::string> send_pattern(ChannelStream& stream, std::size_t total) {
  Sha256 sha;
  std::vector<std::uint8_t> block(kMaxMessageSize);
  std::size_t sent = 0;
  while (sent < total) {
    std::size_t n = std::min(block.size(), total - sent);
    fill(std::span(block.data(), n), sent);
    std::size_t offset = 0;
    while (offset < n) {
      auto written = co_await stream.write(std::span(block.data() + offset, n - offset));
      if (!written.ok()) throw std::runtime_error("write: " + written.error().text);
      sha.update(std::span(block.data() + offset, written.value()));
      offset += written.value();
    }
    sent += n;
  }
  auto shut = co_await stream.shutdown();
  if (shut) throw std::runtime_error("shutdown: " + shut->text);
  co_return sha.hex();
}

// Reads until `total` bytes have arrived (or the stream ends); returns the count and the digest.
inline boost::asio::awaitable<std::pair<std::size_t, std::string>> receive_pattern(
    ChannelStream& stream, std::size_t total) {
  Sha256 sha;
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t got = 0;
  while (got < total) {
    std::size_t n = co_await stream.read(buffer);
    if (n == 0) break;
    sha.update(std::span(buffer.data(), n));
    got += n;
  }
  co_return std::pair(got, sha.hex());
}

}  // namespace vornalith::peer::testing
