// A desktop for the tests of `kest`, built on the peer library and run on a runtime of its own in
// the test process: it announces itself on the local socket protocol (or on a cloud's signalling
// link with a desktop token), answers offers with real WebRTC sessions and serves the "control"
// channel as the desktop service does: a JSON reply per request, then its payload in binary
// chunks of the request id and at most 65,528 bytes.
//
// What the agent asked for is kept for the test to read: input events, quality requests, the
// clipboard. Its screenshot is a fixed byte pattern of kScreenshotBytes, so that the chunking
// and the file written are checked byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kest/recorder.hpp"
#include "peer/local_client.hpp"
#include "peer/session.hpp"
#include "peer/signaling.hpp"
#include "proto/control.hpp"
#include "proto/doctor.hpp"
#include "proto/json/codec.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task_set.hpp"

namespace vornalith::kest::testing {

namespace asio = boost::asio;

inline constexpr std::size_t kScreenshotBytes = 200'000;
inline constexpr std::size_t kChunkPayload = 65'528;

inline std::vector<std::uint8_t> screenshot_bytes() {
  std::vector<std::uint8_t> bytes(kScreenshotBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

inline bridge::Screen test_screen() {
  return bridge::Screen{1, 800, 600, 800, 600};
}

class TestDesktop {
 public:
  struct Seen {
    std::vector<Input> inputs;
    std::vector<Quality> qualities;
    std::optional<Clipboard> clipboard;
    std::vector<std::string> ops;
    std::size_t sessions = 0;
  };

  explicit TestDesktop(std::string name = "testbox")
      : name_(std::move(name)), runtime_(2), tasks_(runtime_.executor()) {}
  ~TestDesktop() {
    runtime_.block_on([](rt::TaskSet& tasks) -> asio::awaitable<bool> {
      co_await tasks.shutdown();
      co_return true;
    }(tasks_));
    runtime_.stop();
    runtime_.join();
  }

  // Serves the local socket of the service configured by `config`.
  void listen_local(const std::filesystem::path& config) {
    auto path = peer::local::endpoint(config);
    std::filesystem::remove(path);
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(
        runtime_.context(), asio::local::stream_protocol::endpoint(path.string()));
    tasks_.spawn(accept_loop(acceptor));
  }

  // Joins a cloud with a desktop token; returns once the link is up.
  void join_cloud(const std::string& url, const std::string& token) {
    auto linked = runtime_.block_on(
        [](std::string url, std::string token) -> asio::awaitable<std::optional<peer::Signaling>> {
          auto link = co_await peer::signal::connect(url, token);
          if (!link.ok()) {
            ADD_FAILURE() << link.error().joined();
            co_return std::nullopt;
          }
          co_return std::move(link).value();
        }(url, token));
    if (!linked) return;
    tasks_.spawn(serve_link(std::move(*linked), false));
  }

  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Forgets what was seen so far.
  void reset_seen() {
    std::lock_guard lock(mutex_);
    seen_ = Seen{};
  }
  void set_doctor_ok(bool ok) { doctor_ok_ = ok; }

 private:
  Desktop announcement(std::string id) const {
    Desktop d;
    d.pixel_width = 800;
    d.pixel_height = 600;
    d.id = std::move(id);
    d.name = name_;
    d.os = "linux";
    d.version = "0.4.10";
    d.width = 800;
    d.height = 600;
    d.encoders = {Encoder{Codec::kH264, "libx264", false}};
    return d;
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor) {
    for (;;) {
      boost::system::error_code ec;
      asio::local::stream_protocol::socket socket(acceptor->get_executor());
      co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      tasks_.spawn(serve_local(std::move(socket)));
    }
  }

  asio::awaitable<void> serve_local(asio::local::stream_protocol::socket socket) {
    std::string buffered;
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffered), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string first = buffered.substr(0, n);
    buffered.erase(0, n);
    if (first != "{\"type\":\"signal\"}\n") co_return;
    peer::Signaling link = peer::signal::lines(std::move(socket), std::move(buffered));
    co_await serve_link(std::move(link), true);
  }

  asio::awaitable<void> serve_link(peer::Signaling link, bool local) {
    std::vector<IceServer> servers;
    if (local) {
      (void)link.sender.try_send(Signal(signalling::IceServers{}));
      (void)link.sender.try_send(Signal(announcement("local")));
    } else {
      (void)link.sender.try_send(Signal(announcement("")));
    }
    std::map<std::string, peer::Session> sessions;
    while (auto signal = co_await link.receiver.recv()) {
      if (auto* ice = std::get_if<signalling::IceServers>(&*signal)) {
        servers = ice->servers;
      } else if (auto* offer = std::get_if<signalling::Offer>(&*signal)) {
        auto engine = peer::rtc_engine(4'000'000);
        auto started = co_await peer::Session::start(std::move(engine), servers, false);
        if (!started.ok()) continue;
        peer::Session session = started.value().session;
        sessions.insert_or_assign(offer->session, session);
        tasks_.spawn(serve_session(offer->session, offer->sdp, session,
                                   std::move(started.value().events), link.sender));
      } else if (auto* candidate = std::get_if<signalling::Candidate>(&*signal)) {
        auto found = sessions.find(candidate->session);
        if (found != sessions.end()) found->second.add_remote_candidate(candidate->candidate);
      } else if (auto* close = std::get_if<signalling::Close>(&*signal)) {
        auto found = sessions.find(close->session);
        if (found != sessions.end()) found->second.close();
      }
    }
  }

  asio::awaitable<void> reply(peer::Session& session, rtc::ChannelId channel, std::uint64_t id,
                              bool ok, std::optional<std::string> error,
                              std::vector<std::uint8_t> payload,
                              std::optional<bridge::Capture> capture = std::nullopt) {
    std::string text = json::to_string(
        Control(control::Reply{id, ok, std::move(error), payload.size(), std::move(capture)}));
    std::vector<std::uint8_t> head(text.begin(), text.end());
    (void)co_await session.write(channel, std::move(head), false);
    for (std::size_t at = 0; at < payload.size(); at += kChunkPayload) {
      std::size_t n = std::min(kChunkPayload, payload.size() - at);
      std::vector<std::uint8_t> chunk(8 + n);
      for (int i = 0; i < 8; ++i)
        chunk[i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
      std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), n, chunk.begin() + 8);
      (void)co_await session.write(channel, std::move(chunk), true);
    }
  }

  static std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
  }

  // Answers one request; false once the session should end.
  asio::awaitable<bool> handle(peer::Session& session, rtc::ChannelId channel,
                               control::Request request) {
    std::string op = std::string(json::Codec<Action>::kNames[request.action.index()]);
    {
      std::lock_guard lock(mutex_);
      seen_.ops.push_back(op);
    }
    if (auto* input = std::get_if<action::Input>(&request.action)) {
      std::lock_guard lock(mutex_);
      for (auto& e : input->events)
        seen_.inputs.push_back(e);
    } else if (auto* quality = std::get_if<Quality>(&request.action)) {
      std::lock_guard lock(mutex_);
      seen_.qualities.push_back(*quality);
    } else if (auto* set = std::get_if<action::Clipboard>(&request.action)) {
      std::lock_guard lock(mutex_);
      seen_.clipboard = set->content;
    } else if (std::holds_alternative<action::ReadClipboard>(request.action)) {
      std::optional<Clipboard> content;
      {
        std::lock_guard lock(mutex_);
        content = seen_.clipboard;
      }
      auto payload = bytes_of(json::to_string(content));
      co_await reply(session, channel, request.id, true, std::nullopt, std::move(payload));
      co_return true;
    } else if (std::holds_alternative<action::Screenshot>(request.action)) {
      bridge::Capture capture;
      capture.screen = test_screen();
      capture.width = 800;
      capture.height = 600;
      capture.frame = 3;
      capture.started_at = 1700000000000;
      capture.completed_at = 1700000000016;
      auto payload = screenshot_bytes();
      co_await reply(session, channel, request.id, true, std::nullopt, std::move(payload),
                     std::move(capture));
      co_return true;
    } else if (std::holds_alternative<action::Doctor>(request.action)) {
      Doctor report;
      report.ok = doctor_ok_;
      report.name = name_;
      report.version = "0.4.10";
      report.os = "linux";
      report.checks.capture.result = doctor_ok_ ? vornalith::Outcome::kOk : vornalith::Outcome::kFailed;
      report.checks.capture.detail = doctor_ok_ ? "" : "no screen";
      auto payload = bytes_of(json::to_string(report));
      co_await reply(session, channel, request.id, true, std::nullopt, std::move(payload));
      co_return true;
    } else if (std::holds_alternative<action::Stream>(request.action)) {
      std::optional<std::string> refusal = "no video encoder here";
      co_await reply(session, channel, request.id, false, std::move(refusal), none_);
      co_return true;
    } else if (std::holds_alternative<action::Close>(request.action)) {
      co_await reply(session, channel, request.id, true, std::nullopt, none_);
      session.close_channel(channel);
      co_return false;
    }
    co_await reply(session, channel, request.id, true, std::nullopt, none_);
    co_return true;
  }

  asio::awaitable<void> serve_session(std::string id, std::string offer, peer::Session session,
                                      rt::Receiver<peer::Event> events,
                                      rt::Sender<Signal> signals) {
    {
      std::lock_guard lock(mutex_);
      ++seen_.sessions;
    }
    auto accept = [offer](rtc::Engine& e) { return e.accept_offer(offer); };
    auto accepted = co_await session.call(std::move(accept));
    if (auto* error = std::get_if<rtc::Error>(&accepted)) {
      ADD_FAILURE() << error->message;
      co_return;
    }
    (void)signals.try_send(Signal(signalling::Answer{id, std::get<std::string>(accepted)}));
    std::optional<rtc::ChannelId> control;
    while (auto event = co_await events.recv()) {
      if (auto* candidate = std::get_if<peer::Event::Candidate>(&event->value)) {
        (void)signals.try_send(Signal(signalling::Candidate{id, candidate->sdp}));
        continue;
      }
      auto& engine = std::get<peer::Event::Engine>(event->value).event;
      if (auto* open = std::get_if<rtc::ChannelOpen>(&engine)) {
        // A desktop that serves no shell to this caller closes its "ssh" channels.
        if (open->label == "ssh") session.close_channel(open->id);
        if (open->label != "control") continue;
        control = open->id;
        Status status;
        status.screen = test_screen();
        status.encoder = "libx264";
        status.width = 800;
        status.height = 600;
        status.max_bitrate = 8'000'000;
        status.quality.fps = 30;
        std::string text = json::to_string(Control(status));
        auto bytes = bytes_of(text);
        (void)co_await session.write(*control, std::move(bytes), false);
      } else if (auto* data = std::get_if<rtc::ChannelData>(&engine)) {
        if (!control || data->id != *control || data->binary) continue;
        auto message = json::from_bytes<Control>(data->bytes);
        if (!message.ok()) continue;
        auto* request = std::get_if<control::Request>(&message.value());
        if (request == nullptr) continue;
        if (!co_await handle(session, *control, std::move(*request))) break;
      }
    }
    // Let the close and the channel's end reach the agent before the session goes.
    co_await rt::sleep_for(std::chrono::milliseconds(200));
    session.close();
  }

  std::string name_;
  rt::Runtime runtime_;
  rt::TaskSet tasks_;
  std::mutex mutex_;
  Seen seen_;
  std::atomic<bool> doctor_ok_{true};
  const std::vector<std::uint8_t> none_;
};

}  // namespace vornalith::kest::testing
