// A viewer for the desktop's tests, benchmarks and demo, built on the project's own session
// library: it offers a session with a "control" data channel over a signalling link (the desktop's
// local socket, or queues that a test hands to a route table), applies the answer and trickles
// candidates, and reads the control channel's replies as their framing says: one JSON "reply",
// then binary messages that each begin with the request id in 8 big-endian bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "peer/local_client.hpp"
#include "peer/session.hpp"
#include "peer/signaling.hpp"
#include "proto/control.hpp"
#include "proto/json/codec.hpp"
#include "proto/tests/time_limits.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace vornalith::client::testing {

// One reply as the controller reads it.
struct Answered {
  control::Reply reply;
  std::vector<std::uint8_t> payload;
  // The binary messages that carried the payload.
  std::size_t chunks = 0;
};

// Something that happened on the viewer's side.
struct Heard {
  // A control-channel message.
  std::optional<rtc::ChannelData> message;
  // The control channel closed.
  bool control_closed = false;
  // The desktop's "close" signal for this session, with its reason.
  std::optional<std::string> close;
  // The session's events ended.
  bool ended = false;
};

// The longest wait for the next message of a reply.
inline constexpr std::chrono::seconds kReplyLimit{40};

class Viewer {
 public:
  // Offers session `id` to `desktop` on the link (`out` to the desktop, `in` from it) and returns
  // once the control channel is open. Throws with what went wrong, or the desktop's close reason.
  static boost::asio::awaitable<std::unique_ptr<Viewer>> open(rt::Sender<Signal> out,
                                                              rt::Receiver<Signal> in,
                                                              std::string id,
                                                              std::string desktop = "local") {
    auto executor = co_await boost::asio::this_coro::executor;
    auto started = co_await peer::Session::start(peer::rtc_engine(1'000'000), {}, false);
    if (!started.ok()) throw std::runtime_error(started.error().joined());
    std::unique_ptr<Viewer> viewer(new Viewer(started.value().session, out, id));
    auto heard = rt::unbounded_channel<Heard>();
    viewer->heard_.emplace(std::move(heard.second));
    viewer->pump_.emplace(
        rt::spawn_task(executor, pump(viewer->session_, std::move(started.value().events),
                                      std::move(in), out, id, std::move(heard.first))));
    auto make_offer = [](rtc::Engine& e) {
      e.create_channel("control");
      return e.create_offer();
    };
    auto sdp = co_await viewer->session_.call(std::move(make_offer));
    Signal offer(signalling::Offer{id, desktop, sdp, std::nullopt});
    if (!co_await out.send(std::move(offer))) throw std::runtime_error("the link ended");
    for (;;) {
      Heard h = co_await viewer->next();
      if (h.close) throw std::runtime_error("closed: " + *h.close);
      if (h.ended) throw std::runtime_error("the session ended before its control channel opened");
      if (h.message && h.message->id == kOpened) break;
      if (h.message) viewer->stash_.push_back(std::move(h));
    }
    co_return viewer;
  }

  // Over the local socket of the desktop configured by `config`.
  static boost::asio::awaitable<std::unique_ptr<Viewer>> local(std::filesystem::path config,
                                                               std::string id) {
    auto stream = co_await peer::local::connect(config);
    if (!stream.ok()) throw std::runtime_error(stream.error().joined());
    std::string ask = "{\"type\":\"signal\"}\n";
    co_await boost::asio::async_write(stream.value(), boost::asio::buffer(ask),
                                      boost::asio::use_awaitable);
    auto link = std::make_shared<peer::Signaling>(peer::signal::lines(std::move(stream).value()));
    auto viewer = co_await open(link->sender, std::move(link->receiver), std::move(id));
    viewer->link_ = std::move(link);
    co_return viewer;
  }

  ~Viewer() { session_.close(); }

  peer::Session& session() { return session_; }
  rtc::ChannelId control() const { return control_; }

  // Writes one text message on the control channel.
  boost::asio::awaitable<void> send_text(std::string text) {
    auto failed = co_await session_.write(
        control_, std::vector<std::uint8_t>(text.begin(), text.end()), false);
    if (failed) throw std::runtime_error("write: " + failed->text);
  }

  // Sends request `id` with the JSON members of its action (`"op":...`) and reads its reply.
  boost::asio::awaitable<Answered> call(std::uint64_t id, const std::string& action) {
    co_await send_text("{\"type\":\"request\",\"id\":" + std::to_string(id) + "," + action + "}");
    co_return co_await reply(id);
  }

  // Reads up to the reply for `id` and its payload; other messages stay for next().
  boost::asio::awaitable<Answered> reply(std::uint64_t id) {
    Answered out;
    bool have = false;
    std::deque<Heard> others;
    for (;;) {
      if (have && out.payload.size() >= out.reply.bytes) break;
      Heard h = co_await rt::with_timeout(next_unstashed(), test_time::limit(kReplyLimit));
      if (h.close || h.ended || h.control_closed) {
        others.push_back(std::move(h));
        stash_.insert(stash_.begin(), others.begin(), others.end());
        throw std::runtime_error("no reply to request " + std::to_string(id));
      }
      const auto& m = *h.message;
      if (!m.binary && !have) {
        auto read = json::from_bytes<Control>(m.bytes);
        if (read.ok() && std::holds_alternative<control::Reply>(read.value()) &&
            std::get<control::Reply>(read.value()).id == id) {
          out.reply = std::get<control::Reply>(std::move(read).value());
          have = true;
          continue;
        }
      }
      if (have && m.binary && m.bytes.size() >= 8 && header(m.bytes) == id) {
        out.payload.insert(out.payload.end(), m.bytes.begin() + 8, m.bytes.end());
        ++out.chunks;
        continue;
      }
      others.push_back(std::move(h));
    }
    stash_.insert(stash_.begin(), others.begin(), others.end());
    co_return out;
  }

  // The next thing heard, stashed ones first.
  boost::asio::awaitable<Heard> next() {
    if (!stash_.empty()) {
      Heard h = std::move(stash_.front());
      stash_.pop_front();
      co_return h;
    }
    co_return co_await next_unstashed();
  }

  // Waits until the desktop ends the session and returns its close reason.
  boost::asio::awaitable<std::string> closed() {
    for (;;) {
      Heard h = co_await next();
      if (h.close) co_return *h.close;
      if (h.ended && !link_) co_return std::string();
    }
  }

  // Sends the viewer's own "close" for the session.
  boost::asio::awaitable<void> close(std::string reason) {
    Signal signal(signalling::Close{id_, std::move(reason)});
    (void)co_await out_.send(std::move(signal));
  }

  static std::uint64_t header(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i)
      id = (id << 8) | bytes[static_cast<std::size_t>(i)];
    return id;
  }

 private:
  // The control channel's opening, passed through the message queue.
  static constexpr rtc::ChannelId kOpened = ~rtc::ChannelId{0};

  Viewer(peer::Session session, rt::Sender<Signal> out, std::string id)
      : session_(std::move(session)), out_(std::move(out)), id_(std::move(id)) {}

  boost::asio::awaitable<Heard> next_unstashed() {
    auto h = co_await heard_->recv();
    if (!h) co_return Heard{std::nullopt, false, std::nullopt, true};
    if (h->message && h->message->id == kOpened)
      control_ = static_cast<rtc::ChannelId>(
          std::stoul(std::string(h->message->bytes.begin(), h->message->bytes.end())));
    co_return std::move(*h);
  }

  static boost::asio::awaitable<void> pump(peer::Session session, rt::Receiver<peer::Event> events,
                                           rt::Receiver<Signal> in, rt::Sender<Signal> out,
                                           std::string id, rt::UnboundedSender<Heard> heard) {
    rt::Select<std::optional<peer::Event>, std::optional<Signal>> select;
    std::optional<rtc::ChannelId> control;
    bool link_open = true;
    for (;;) {
      auto ready = co_await select.wait([&] { return events.recv(); },
                                        rt::when(link_open, [&] { return in.recv(); }));
      if (ready.index() == 0) {
        auto event = std::get<0>(std::move(ready));
        if (!event) {
          (void)heard.send(Heard{std::nullopt, false, std::nullopt, true});
          co_return;
        }
        if (auto* c = std::get_if<peer::Event::Candidate>(&event->value)) {
          Signal signal(signalling::Candidate{id, c->sdp});
          (void)out.try_send(std::move(signal));
          continue;
        }
        auto& e = std::get<peer::Event::Engine>(event->value).event;
        if (auto* open = std::get_if<rtc::ChannelOpen>(&e); open && open->label == "control") {
          control = open->id;
          std::string text = std::to_string(open->id);
          (void)heard.send(Heard{rtc::ChannelData{kOpened, false, {text.begin(), text.end()}},
                                 false, std::nullopt, false});
        } else if (auto* data = std::get_if<rtc::ChannelData>(&e); data && data->id == control) {
          (void)heard.send(Heard{std::move(*data), false, std::nullopt, false});
        } else if (auto* gone = std::get_if<rtc::ChannelClosed>(&e); gone && gone->id == control) {
          (void)heard.send(Heard{std::nullopt, true, std::nullopt, false});
        }
        continue;
      }
      auto signal = std::get<1>(std::move(ready));
      if (!signal) {
        link_open = false;
        continue;
      }
      if (auto* answer = std::get_if<signalling::Answer>(&*signal);
          answer && answer->session == id) {
        auto apply = [sdp = answer->sdp](rtc::Engine& e) { return e.accept_answer(sdp); };
        auto failed = co_await session.call(std::move(apply));
        if (failed)
          (void)heard.send(Heard{std::nullopt, false, "answer: " + failed->message, false});
      } else if (auto* c = std::get_if<signalling::Candidate>(&*signal); c && c->session == id) {
        session.add_remote_candidate(c->candidate);
      } else if (auto* close = std::get_if<signalling::Close>(&*signal);
                 close && close->session == id) {
        (void)heard.send(Heard{std::nullopt, false, close->reason, false});
      }
    }
  }

  peer::Session session_;
  rt::Sender<Signal> out_;
  std::string id_;
  rtc::ChannelId control_ = 0;
  std::optional<rt::Receiver<Heard>> heard_;
  std::optional<rt::Task<void>> pump_;
  std::deque<Heard> stash_;
  std::shared_ptr<peer::Signaling> link_;
};

}  // namespace vornalith::client::testing
