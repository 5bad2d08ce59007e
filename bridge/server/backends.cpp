#include "bridge/server/backends.hpp"

#include <atomic>

namespace vornalith::bridge::backends {
namespace {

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

}  // namespace

void prepare_openh264(bool, bool) {}

bool restorable() {
  // No portal session is stored until the portal code keeps restore tokens.
  return false;
}

std::vector<Encoder> encoders() {
  return {};
}

std::unique_ptr<Media> Media::start(const EventSender&) {
  return std::make_unique<NoMedia>();
}

}  // namespace vornalith::bridge::backends
