#include "bridge/server/backends.hpp"

#include "bridge/capture/linux/wayland.hpp"
#include "bridge/media/audio.hpp"
#include "bridge/media/catalogue.hpp"
#include "bridge/media/openh264_library.hpp"
#include "bridge/media/sources.hpp"
#include "bridge/media/stream_link.hpp"
#include "bridge/media/video.hpp"

namespace vornalith::bridge::backends {
namespace {

// A stream thread's view of its entry and of the event queue.
class PacketsLink final : public stream::StreamLink {
 public:
  PacketsLink(Packets packets, ThreadReceiver<Command> commands)
      : packets_(std::move(packets)), commands_(std::move(commands)) {}

  stream::Poll poll(stream::Command& out) override {
    if (auto got = commands_.try_recv()) {
      if (const auto* b = std::get_if<command::Bandwidth>(&*got)) {
        out = stream::Bandwidth{b->bits_per_second};
      } else {
        out = stream::Keyframe{};
      }
      return stream::Poll::kCommand;
    }
    return packets_.stopped() ? stream::Poll::kClosed : stream::Poll::kEmpty;
  }
  bool take_refresh() override { return packets_.take_refresh(); }
  bool congested() override { return packets_.congested(); }
  bool send_started() override {
    return packets_.events().send(Outgoing{event::Started{packets_.stream()}, {}});
  }
  stream::Delivery send_packet(std::span<const std::uint8_t> bytes, std::uint64_t pts,
                               stream::Clock::time_point captured, bool keyframe) override {
    switch (packets_.send(Bytes(bytes.begin(), bytes.end()), pts, captured, keyframe)) {
      case PacketSend::kSent:
        return stream::Delivery::kQueued;
      case PacketSend::kFull:
        return stream::Delivery::kDropped;
      case PacketSend::kClosed:
        break;
    }
    return stream::Delivery::kGone;
  }
  bool try_send_cursor() override {
    return packets_.events().try_send(
               Outgoing{event::Cursor{packets_.stream(), std::nullopt}, {}}) == TrySend::kSent;
  }
  void end(const stream::Failure& failure) override {
    packets_.end(failure.error, failure.capture);
  }

 private:
  Packets packets_;
  ThreadReceiver<Command> commands_;
};

class SourcesMedia final : public Media {
 public:
  explicit SourcesMedia(const EventSender& events)
      : sources_(
            source::Sources::create([events = EventSender(events)](const Screen& screen) mutable {
              (void)events.send(Outgoing{event::Display{screen}, {}});
            })) {}

  std::optional<Error> video(std::uint64_t stream, const VideoSettings& settings,
                             const std::shared_ptr<Controls>& controls,
                             const EventSender& events) override {
    auto subscription = sources_.video.subscribe(stream, settings.fps);
    auto [packets, commands] =
        make_stream(controls, events, stream, [waker = subscription->waker()] { waker.wake(); });
    video::spawn(settings, std::move(subscription),
                 std::make_unique<PacketsLink>(std::move(packets), std::move(commands)));
    return std::nullopt;
  }

  std::optional<Error> audio(std::uint64_t stream, const std::shared_ptr<Controls>& controls,
                             const EventSender& events) override {
    auto [packets, commands] = make_stream(controls, events, stream, nullptr);
    audio::spawn(sources_.audio.subscribe(stream),
                 std::make_unique<PacketsLink>(std::move(packets), std::move(commands)));
    return std::nullopt;
  }

 private:
  source::Sources sources_;
};

}  // namespace

void prepare_openh264(bool openh264, bool download) {
  openh264::prepare(openh264, download);
}

bool restorable() {
  return capture::linux::wayland::restorable();
}

std::vector<Encoder> encoders() {
  return encode::available();
}

std::unique_ptr<Media> Media::start(const EventSender& events) {
  return std::make_unique<SourcesMedia>(events);
}

}  // namespace vornalith::bridge::backends
