#include "bridge/server/backends.hpp"

#include <atomic>

namespace vornalith::bridge::backends {
namespace {

std::atomic<bool> test_source_flag = false;

const char kNoCapture[] = "this bridge was built without screen capture";
const char kNoMedia[] = "this bridge was built without media streams";

class NoMedia final : public Media {
 public:
  std::optional<Error> video(std::uint64_t, const VideoSettings&, const std::shared_ptr<Controls>&,
                             const EventSender&) override {
    return Error(kNoMedia);
  }
  std::optional<Error> audio(std::uint64_t, const std::shared_ptr<Controls>&,
                             const EventSender&) override {
    return Error(kNoMedia);
  }
};

// Without an input thread every job is refused as by a thread that has gone: input is answered
// "input queue is full", screenshots cannot establish input completion and checks get no answer.
class NoInput final : public Input {
 public:
  TrySend offer(InputJob&) override { return TrySend::kClosed; }
  bool send(InputJob) override { return false; }
  void offer_release() override {}
  bool offer_barrier(OneshotSender<Unit>) override { return false; }
  bool send_check(OneshotSender<Check>) override { return false; }
  void accepted() override {}
  void release(std::uint64_t) override {}
  void shut_down(OneshotSender<Unit>) override {}
};

}  // namespace

void set_test_source(bool on) {
  test_source_flag = on;
}

bool test_source() {
  return test_source_flag;
}

void prepare_openh264(bool, bool) {}

vornalith::Result<Screen> screen() {
  return Error(kNoCapture);
}

vornalith::Result<Screen> share() {
  return Error(kNoCapture);
}

bool restorable() {
  return false;
}

std::vector<Encoder> encoders() {
  return {};
}

vornalith::Result<Observation> observe(std::uint64_t, std::optional<request::Size>,
                                       std::optional<Region>, bool) {
  return Error(kNoCapture);
}

std::unique_ptr<Media> Media::start(const EventSender&) {
  return std::make_unique<NoMedia>();
}

std::shared_ptr<Input> Input::start(const EventSender&) {
  return std::make_shared<NoInput>();
}

}  // namespace vornalith::bridge::backends
