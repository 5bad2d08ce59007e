// The encoder catalogue: which video encoders work on this computer. Each candidate is opened
// once, exactly as a stream would open it, with small fixed settings; those that open are offered.
//
// Called once on the bridge's main thread at start-up, before any stream exists. It changes
// FFmpeg's process-wide log level (error level from then on).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "proto/records.hpp"

namespace vornalith::bridge::encode {

struct Candidate {
  std::string_view name;
  Codec codec;
  bool hardware;
};

// Hardware first, then software; the two VideoToolbox names appear twice, as hardware (software
// fallback forbidden) and as software (allowed).
std::span<const Candidate> candidates();

// Probe settings: a 640 × 360 picture at 30 frames per second, quality 70, 2 Mbit/s.
inline constexpr std::uint32_t kProbeWidth = 640;
inline constexpr std::uint32_t kProbeHeight = 360;
inline constexpr std::uint32_t kProbeFps = 30;
inline constexpr std::uint32_t kProbeQuality = 70;
inline constexpr std::uint64_t kProbeBitrate = 2'000'000;

// The working encoders in table order, each name once. Never fails.
std::vector<vornalith::Encoder> available();

}  // namespace vornalith::bridge::encode
