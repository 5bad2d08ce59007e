// The session's background task: engine events and signals until the session ends, then the end
// steps under the shared lock.
#include <chrono>

#include "kest/connection.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace vornalith::kest {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct PumpState {
  PumpInputs in;
  std::optional<Clock::time_point> deadline;
  std::optional<std::string> ended;
};

MediaCodec media_codec(rtc::Codec codec) {
  switch (codec) {
    case rtc::Codec::kOpus:
      return MediaCodec::kOpus;
    case rtc::Codec::kH264:
      return MediaCodec::kH264;
    case rtc::Codec::kH265:
      return MediaCodec::kH265;
    case rtc::Codec::kAv1:
      return MediaCodec::kAv1;
  }
  return MediaCodec::kOther;
}

MediaPacket media_packet(rtc::MediaData data) {
  MediaPacket packet;
  packet.codec = media_codec(data.codec);
  packet.ticks = data.rtp_time;
  packet.frequency = data.clock_rate;
  packet.arrival = data.arrival;
  packet.contiguous = !data.discontinuity;
  packet.mid = std::move(data.mid);
  packet.payload = std::move(data.bytes);
  return packet;
}

void handle_event(PumpState& s, peer::Event event) {
  if (auto* candidate = std::get_if<peer::Event::Candidate>(&event.value)) {
    // Dropped when the link is full or gone.
    (void)s.in.signaling.sender.try_send(
        Signal(signalling::Candidate{s.in.session_id, std::move(candidate->sdp)}));
    return;
  }
  auto& engine = std::get<peer::Event::Engine>(event.value).event;
  Shared& shared = *s.in.shared;
  if (auto* ice = std::get_if<rtc::IceStateChanged>(&engine)) {
    if (ice->state == "connected" || ice->state == "completed") {
      s.deadline.reset();
    } else if (ice->state == "disconnected" && !s.deadline) {
      s.deadline = Clock::now() + kDisconnectLimit;
    }
  } else if (auto* open = std::get_if<rtc::ChannelOpen>(&engine)) {
    std::optional<rt::OneshotSender<bool>> waiter;
    {
      std::lock_guard lock(shared.mutex);
      auto found = shared.open_waiters.find(open->id);
      if (found == shared.open_waiters.end()) return;
      waiter.emplace(std::move(found->second));
      shared.open_waiters.erase(found);
    }
    (void)std::move(*waiter).send(true);
  } else if (auto* data = std::get_if<rtc::ChannelData>(&engine)) {
    if (data->id == s.in.control) {
      handle_control(data->binary, data->bytes, shared);
      return;
    }
    bool overflow = false;
    {
      std::lock_guard lock(shared.mutex);
      auto found = shared.incoming.find(data->id);
      if (found == shared.incoming.end()) return;
      if (!found->second.push(std::move(data->bytes))) {
        shared.incoming.erase(found);
        overflow = true;
      }
    }
    if (overflow) s.in.session.close_channel(data->id);
  } else if (auto* media = std::get_if<rtc::MediaData>(&engine)) {
    on_media(shared, s.in.session, media_packet(std::move(*media)), Clock::now());
  } else if (auto* closed = std::get_if<rtc::ChannelClosed>(&engine)) {
    if (closed->id == s.in.control) {
      s.ended = "controller closed";
      return;
    }
    std::lock_guard lock(shared.mutex);
    shared.incoming.erase(closed->id);
    shared.open_waiters.erase(closed->id);
  }
}

void end_session(PumpState& s, const std::string& reason) {
  s.in.setup_events.clear();
  Shared& shared = *s.in.shared;
  std::lock_guard lock(shared.mutex);
  shared.pending.clear();
  s.in.session.close();
  shared.open_waiters.clear();
  shared.incoming.clear();
  shared.closed = reason;
  shared.closed_notification.notify_one();
  (void)s.in.signaling.sender.try_send(Signal(signalling::Close{s.in.session_id, "done"}));
}

}  // namespace

void on_media(Shared& shared, const peer::Session& session, MediaPacket packet, Clock::time_point now) {
  std::lock_guard lock(shared.mutex);
  if (!shared.recording) return;
  std::optional<VideoSize> size;
  if (shared.status) size = VideoSize{shared.status->width, shared.status->height};
  std::string mid = packet.mid;
  MediaCodec codec = packet.codec;
  shared.recording->offer(std::move(packet), size);
  if (!shared.recording->needs_keyframe()) return;
  if (shared.last_keyframe_request && now - *shared.last_keyframe_request <= kKeyframeRequestPeriod) {
    return;
  }
  // Audio flows on lines of its own; a picture-loss indication only means something on video.
  if (!is_video(codec)) return;
  shared.last_keyframe_request = now;
  // Never waits: a session whose command queue is full is closed by `run` itself.
  (void)session.run([mid = std::move(mid)](rtc::Engine& engine) { engine.request_keyframe(mid); });
}

asio::awaitable<void> pump(PumpInputs inputs) {
  PumpState s{std::move(inputs), std::nullopt, std::nullopt};
  bool link_open = true;
  rt::Select<void, std::optional<peer::Event>, std::optional<Signal>> next(rt::Losers::kAbandon);
  while (!s.ended) {
    // Events kept during set-up come first, in their order.
    if (!s.in.setup_events.empty()) {
      peer::Event event = std::move(s.in.setup_events.front());
      s.in.setup_events.pop_front();
      handle_event(s, std::move(event));
      continue;
    }
    auto ready = co_await next.wait(
        rt::when(s.deadline.has_value(), [&] { return rt::sleep_until(*s.deadline); }),
        [&] { return s.in.events.recv(); },
        rt::when(link_open, [&] { return s.in.signaling.receiver.recv(); }));
    switch (ready.index()) {
      case 0:
        // A timer kept from a wait before the deadline was cleared or moved counts for nothing.
        if (s.deadline && Clock::now() >= *s.deadline) s.ended = "disconnected";
        break;
      case 1: {
        auto& event = std::get<1>(ready);
        if (!event) {
          s.ended = "connection lost";
          break;
        }
        handle_event(s, std::move(*event));
        break;
      }
      default: {
        auto& signal = std::get<2>(ready);
        if (!signal) {
          link_open = false;
          next.disable(2);
          break;
        }
        if (auto* candidate = std::get_if<signalling::Candidate>(&*signal)) {
          s.in.session.add_remote_candidate(candidate->candidate);
        } else if (auto* close = std::get_if<signalling::Close>(&*signal)) {
          s.ended = close->reason;
        }
        break;
      }
    }
  }
  end_session(s, *s.ended);
}

}  // namespace vornalith::kest
