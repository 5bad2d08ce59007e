#include "bridge/media/bitrate.hpp"

#include <algorithm>
#include <limits>

namespace vornalith::bridge::video {

BitrateTarget::BitrateTarget(std::uint64_t max_bitrate, Clock::time_point start)
    : max_bitrate_(max_bitrate),
      target_(std::min(max_bitrate, kInitialBitrate)),
      last_change_(start) {}

std::uint64_t BitrateTarget::wanted(std::uint64_t estimate) const {
  return std::min(std::max(estimate, kMinBitrate), max_bitrate_);
}

bool BitrateTarget::below_floor(std::uint64_t wanted) const {
  std::uint64_t floor = 0;
  if (__builtin_mul_overflow(target_, kFallPercent, &floor)) {
    floor = std::numeric_limits<std::uint64_t>::max();
  }
  return wanted < floor / 100;
}

BitrateTarget::Change BitrateTarget::apply(std::uint64_t estimate, Clock::time_point now,
                                           bool encoder_open) {
  const std::uint64_t wanted = this->wanted(estimate);
  waiting_fall_.reset();
  if (below_floor(wanted)) {
    target_ = wanted;
    last_change_ = now;
    return encoder_open ? Change::kReopen : Change::kTarget;
  }
  if (static_cast<double>(wanted) <= static_cast<double>(target_) * kRiseFactor) {
    return Change::kNone;
  }
  if (!encoder_open) {
    target_ = wanted;
    last_change_ = now;
    return Change::kTarget;
  }
  if (now - last_change_ < kRiseInterval) return Change::kNone;
  target_ = wanted;
  last_change_ = now;
  return Change::kReopen;
}

BitrateTarget::Change BitrateTarget::apply_spaced(std::uint64_t estimate, Clock::time_point now) {
  const std::uint64_t wanted = this->wanted(estimate);
  if (below_floor(wanted) && now - last_change_ < kRiseInterval) {
    waiting_fall_ = wanted;
    return Change::kNone;
  }
  return apply(estimate, now, true);
}

BitrateTarget::Change BitrateTarget::due(Clock::time_point now, bool encoder_open) {
  if (!waiting_fall_ || (encoder_open && now - last_change_ < kRiseInterval)) return Change::kNone;
  target_ = *waiting_fall_;
  waiting_fall_.reset();
  last_change_ = now;
  return encoder_open ? Change::kReopen : Change::kTarget;
}

std::optional<BitrateTarget::Clock::time_point> BitrateTarget::due_at() const {
  if (!waiting_fall_) return std::nullopt;
  return last_change_ + kRiseInterval;
}

BitrateTarget::Change BitrateTarget::apply_live(std::uint64_t estimate, Clock::time_point now) {
  const std::uint64_t wanted = this->wanted(estimate);
  waiting_fall_.reset();
  const std::uint64_t step = wanted > target_ ? wanted - target_ : target_ - wanted;
  // In 128 bits: a target near the 64-bit limit times 100 would overflow.
  if (static_cast<unsigned __int128>(step) * 100 <=
      static_cast<unsigned __int128>(target_) * kLiveDeadbandPercent) {
    return Change::kNone;
  }
  target_ = wanted;
  last_change_ = now;
  return Change::kTarget;
}

}  // namespace vornalith::bridge::video
