#include "client/desktop/link.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "client-log/client_log.hpp"
#include "client-log/diagnostics.hpp"
#include "client/preview/keys.hpp"
#include "rt/select.hpp"
#include "rt/task_set.hpp"
#include "rt/timer.hpp"

namespace vornalith::client::desktop {

namespace asio = boost::asio;

namespace {

void say_on_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void say(const LinkOptions& options, std::string_view line) {
  if (options.say) {
    options.say(line);
  } else {
    say_on_stderr(line);
  }
}

using Thumbnail = Result<std::vector<std::uint8_t>>;

// A preview job whose failures, thrown or returned, end only that job.
asio::awaitable<Thumbnail> guarded(PreviewJob make, std::uint32_t width, std::uint32_t height) {
  try {
    co_return co_await make(width, height);
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

bool lacks_screen_recording(const bridge::State& state) {
  return std::find(state.missing.begin(), state.missing.end(),
                   bridge::Permission::screen_recording) != state.missing.end();
}

bridge::State current(const rt::WatchReceiver<std::optional<bridge::State>>& bridge) {
  return bridge.borrow().value_or(bridge::State{});
}

// Queues on the live connection without waiting; a full queue drops the signal.
void try_send(const rt::Sender<Signal>& sender, Signal signal) {
  (void)sender.try_send(std::move(signal));
}

}  // namespace

std::vector<Encoder> offered_encoders(const bridge::State& state, std::optional<Codec> codec) {
  std::vector<Encoder> offered;
  for (const Encoder& encoder : state.encoders) {
    if (!codec || encoder.codec == *codec) offered.push_back(encoder);
  }
  return offered;
}

Desktop presence(const Config& config, const bridge::State& state, std::string id) {
  Desktop desktop;
  desktop.id = std::move(id);
  desktop.name = config.name;
  desktop.os = std::string(kOs);
  desktop.version = std::string(kVersion);
  desktop.width = state.screen.width;
  desktop.height = state.screen.height;
  desktop.pixel_width = state.screen.pixel_width;
  desktop.pixel_height = state.screen.pixel_height;
  desktop.encoders = offered_encoders(state, config.video.codec);
  desktop.missing = state.missing;
  return desktop;
}

std::string link_text(const Error& error) {
  return error.joined();
}

asio::awaitable<Error> serve(LinkParts& parts, const LinkOptions& options) {
  const std::string& cloud = parts.config.cloud;
  auto opened = co_await peer::signal::connect(cloud, parts.config.token, options.cloud);
  if (!opened.ok()) co_return opened.error();
  peer::Signaling link = std::move(opened).value();

  // The cloud names its ICE servers before anything else.
  auto first = co_await link.receiver.recv();
  if (!first) co_return Error("the cloud closed the connection");
  auto* named = std::get_if<signalling::IceServers>(&*first);
  if (!named) co_return Error("expected ICE servers first");
  std::vector<IceServer> servers = std::move(named->servers);

  bool bridge_alive = true;
  (void)parts.bridge.borrow_and_update();
  if (!co_await link.sender.send(presence(parts.config, current(parts.bridge), ""))) {
    co_return Error("channel closed");
  }
  parts.outbound.send(link.sender);
  say(options, "connected to " + cloud + " as " + parts.config.name);
  client_log::info("net", "Signaling connected.");
  parts.link.send(Link{true, std::nullopt});

  // Previews live as long as this connection: browsers ask again after a reconnection.
  auto executor = co_await asio::this_coro::executor;
  preview::Keys keys;
  std::optional<rt::Task<Thumbnail>> job;
  rt::Interval ticker(executor, kPreviewInterval, rt::MissedTicks::kSkip);

  rt::Select<std::optional<Signal>, Thumbnail, rt::Interval::Clock::time_point, bool> select;
  for (;;) {
    auto ready =
        co_await select.wait([&] { return link.receiver.recv(); },
                             rt::when(job.has_value(), [&] { return job->join(); }),
                             rt::when(!keys.empty() && !job, [&] { return ticker.tick(); }),
                             rt::when(bridge_alive, [&] { return parts.bridge.changed(); }));
    if (ready.index() == 1) {
      job.reset();
      // A failed job is dropped: no thumbnail this time.
      const Thumbnail& made = std::get<1>(ready);
      if (!made.ok()) continue;
      for (Signal& sealed : keys.seal(made.value()))
        try_send(link.sender, std::move(sealed));
      continue;
    }
    if (ready.index() == 2) {
      const bridge::State state = current(parts.bridge);
      if (!parts.preview || lacks_screen_recording(state)) continue;
      const preview::Size size = preview::size_for(state.screen.width, state.screen.height);
      job.emplace(rt::spawn_task(executor, guarded(parts.preview, size.width, size.height)));
      continue;
    }
    if (ready.index() == 3) {
      if (!std::get<3>(ready)) {
        bridge_alive = false;
        continue;
      }
      // Every change sends the presence again, whether or not the record changed.
      if (!co_await link.sender.send(presence(parts.config, current(parts.bridge), ""))) {
        co_return Error("channel closed");
      }
      continue;
    }
    auto& received = std::get<0>(ready);
    if (!received) co_return Error("disconnected from " + cloud);
    Signal& signal = *received;
    if (auto* ice = std::get_if<signalling::IceServers>(&signal)) {
      servers = std::move(ice->servers);
    } else if (auto* offer = std::get_if<signalling::Offer>(&signal)) {
      if (offer->from) parts.sessions.offer(std::move(*offer), servers);
    } else if (auto* request = std::get_if<signalling::PreviewRequest>(&signal)) {
      if (request->from) {
        if (auto refused = keys.admit(*request)) try_send(link.sender, std::move(*refused));
      }
    } else if (auto* close = std::get_if<signalling::Close>(&signal)) {
      keys.drop(close->session);
      parts.sessions.forward(std::move(signal));
    } else if (std::holds_alternative<signalling::Candidate>(signal)) {
      parts.sessions.forward(std::move(signal));
    }
    // "desktop", "preview", "answer", "ping" and "pong" are not for the desktop.
  }
}

asio::awaitable<void> keep_link(LinkParts parts, LinkOptions options) {
  for (;;) {
    Error ended = co_await serve(parts, options);
    // From here on sessions' signals are dropped until the next connection is up.
    parts.outbound.send(std::nullopt);
    diagnostics::failure("net", "Signaling disconnected.", ended);
    std::string text = link_text(ended);
    const Link before = parts.link.borrow();
    if (before.error != text) say(options, text);
    parts.link.send(Link{false, std::move(text)});
    co_await rt::sleep_for(options.reconnect_delay);
  }
}

}  // namespace vornalith::client::desktop
