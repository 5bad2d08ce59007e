// What the request loop takes from the bridge's media machinery: the encoder list and OpenH264,
// the shared media sources with their stream threads. Where a piece of it is missing from the
// build, its entry answers with an error, never a pretended success.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "bridge/input/channel.hpp"
#include "bridge/server/events.hpp"
#include "bridge/server/streams.hpp"
#include "proto/bridge/records.hpp"
#include "proto/bridge/request.hpp"

namespace vornalith::bridge::backends {

// Makes the OpenH264 library ready (blocking; runs its own short-lived runtime). Reports its own
// problems on standard error and never fails.
void prepare_openh264(bool openh264, bool download);

// A portal session can be re-opened without asking the user (Wayland).
bool restorable();

// The working video encoders.
std::vector<Encoder> encoders();

// The shared video and audio sources and their stream threads.
class Media {
 public:
  virtual ~Media() = default;
  static std::unique_ptr<Media> start(const EventSender& events);

  // Subscribes the stream, makes its entry in `controls` and starts its thread, which from then on
  // reports through its Packets. An error means nothing was started and no entry is left.
  virtual std::optional<Error> video(std::uint64_t stream, const VideoSettings& settings,
                                     const std::shared_ptr<Controls>& controls,
                                     const EventSender& events) = 0;
  virtual std::optional<Error> audio(std::uint64_t stream,
                                     const std::shared_ptr<Controls>& controls,
                                     const EventSender& events) = 0;
};

}  // namespace vornalith::bridge::backends
