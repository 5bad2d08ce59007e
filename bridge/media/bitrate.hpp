// A video stream's target bit rate and how it follows the viewer's bandwidth estimate. For an
// encoder that must be reopened (with a keyframe) to change its rate, falls take effect at once,
// rises only when large and not too soon after the last change, so it is not reopened for every
// small wobble of the estimate. An encoder that takes a new rate as it runs follows every change
// beyond a small dead band at once. An encoder that must start a new stream with a keyframe for
// every new rate, at the cost of a burst the path then has to carry (which lowers the estimate
// again), is also spared falls closer together than the rise interval: such a fall waits until the
// interval has passed, and then takes the estimate of that moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vornalith::bridge::video {

inline constexpr std::uint64_t kInitialBitrate = 1'000'000;
inline constexpr std::uint64_t kMinBitrate = 100'000;
// An estimate below this share (percent) of the target lowers it.
inline constexpr std::uint64_t kFallPercent = 85;
// An estimate above the target times this raises it.
inline constexpr double kRiseFactor = 1.3;
// With an encoder open, rises are accepted at most this often.
inline constexpr std::chrono::seconds kRiseInterval{3};
// An encoder that changes its rate as it runs ignores changes smaller than this share (percent).
inline constexpr std::uint64_t kLiveDeadbandPercent = 5;

class BitrateTarget {
 public:
  using Clock = std::chrono::steady_clock;

  BitrateTarget(std::uint64_t max_bitrate, Clock::time_point start);

  std::uint64_t target() const { return target_; }

  enum class Change {
    kNone,
    kTarget,  // the target changed; no encoder was open
    kReopen,  // the target changed; the open encoder must be closed and reopened with a keyframe
  };
  // Applies one bandwidth estimate in bits per second.
  Change apply(std::uint64_t estimate, Clock::time_point now, bool encoder_open);
  // The same for an open encoder that takes a new rate as it runs: kTarget when the target moved.
  Change apply_live(std::uint64_t estimate, Clock::time_point now);
  // The same for an open encoder that makes a keyframe for every new rate: as apply(), except that
  // a fall sooner than kRiseInterval after the last change waits (the latest such estimate is
  // kept; one back inside the dead band, or a rise, drops it).
  Change apply_spaced(std::uint64_t estimate, Clock::time_point now);
  // A waiting fall whose time has come: kReopen with the new target when `encoder_open`, else
  // kTarget; kNone when none waits or its time is still ahead.
  Change due(Clock::time_point now, bool encoder_open);
  // When a waiting fall is due.
  std::optional<Clock::time_point> due_at() const;

 private:
  std::uint64_t wanted(std::uint64_t estimate) const;
  bool below_floor(std::uint64_t wanted) const;

  std::uint64_t max_bitrate_;
  std::uint64_t target_;
  Clock::time_point last_change_;
  std::optional<std::uint64_t> waiting_fall_;
};

}  // namespace vornalith::bridge::video
