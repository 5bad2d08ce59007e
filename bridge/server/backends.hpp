// What the request loop takes from the bridge's capture, media and input machinery, in one place:
// the screen and screenshots, the encoder list and OpenH264, the shared media sources with their
// stream threads, and the input thread with its teardown. Where a piece of that machinery is
// missing from the build, its entry answers with an error, never a pretended success.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/server/channel.hpp"
#include "bridge/server/events.hpp"
#include "bridge/server/streams.hpp"
#include "client-log/error.hpp"
#include "proto/bridge/records.hpp"
#include "proto/bridge/request.hpp"
#include "proto/doctor.hpp"
#include "proto/input.hpp"

namespace vornalith::bridge::backends {

// The process-wide test-source switch: set once by the entry point before anything reads it.
void set_test_source(bool on);
bool test_source();

// Makes the OpenH264 library ready (blocking; runs its own short-lived runtime). Reports its own
// problems on standard error and never fails.
void prepare_openh264(bool openh264, bool download);

// The current screen, without starting a screen share.
vornalith::Result<Screen> screen();
// The portal's interactive screen choice (Wayland); elsewhere as screen().
vornalith::Result<Screen> share();
// A portal session can be re-opened without asking the user.
bool restorable();
// The working video encoders.
std::vector<Encoder> encoders();

struct Observation {
  Capture capture;
  Bytes png;
};
// One screenshot of the current screen; `frame` is the request id recorded in the Capture.
vornalith::Result<Observation> observe(std::uint64_t frame, std::optional<request::Size> size,
                                       std::optional<Region> region, bool whole);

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

// One request's input, injected in order by the input thread, which answers with "completed".
struct InputJob {
  std::uint64_t id = 0;
  std::uint64_t owner = 0;
  std::vector<vornalith::Input> events;
  std::optional<Screen> screen;
};

// The input thread's job queue (64 jobs) and its teardown record.
class Input {
 public:
  virtual ~Input() = default;
  static std::shared_ptr<Input> start(const EventSender& events);

  // Without waiting; the job comes back untouched unless kSent.
  virtual TrySend offer(InputJob& job) = 0;
  // Waiting for room; false when the input thread is gone.
  virtual bool send(InputJob job) = 0;
  // A job that only makes the thread look at due releases; a refusal is of no consequence.
  virtual void offer_release() = 0;
  // Answered once every job queued before it is done. False when the queue did not take it.
  virtual bool offer_barrier(OneshotSender<Unit> done) = 0;
  // Waits for room; the answer comes after the pointer was moved and read back.
  virtual bool send_check(OneshotSender<Check> answer) = 0;

  // The teardown record: one more input job accepted; an owner to release once the jobs accepted
  // so far are done; the signal to give after the final release of everything.
  virtual void accepted() = 0;
  virtual void release(std::uint64_t owner) = 0;
  virtual void shut_down(OneshotSender<Unit> done) = 0;
};

}  // namespace vornalith::bridge::backends
