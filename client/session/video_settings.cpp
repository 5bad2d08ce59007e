#include "client/session/video_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornalith::client::session {

namespace {

// Truncation with saturation: negative values and not-a-number give 0.
std::uint32_t to_pixels(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

// At least 2 and even.
std::uint32_t even_size(std::uint32_t pixels) {
  if (pixels < 3) pixels = 2;
  return pixels & ~std::uint32_t{1};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

}  // namespace

bridge::VideoSettings video_settings(const VideoConfig& config, const bridge::Screen& screen,
                                     const Quality& desired, const Encoder& encoder,
                                     bool h264_high) {
  bridge::VideoSettings settings;
  settings.encoder = encoder;
  std::uint64_t limit = std::max(config.limit_bitrate, kMinBitrate);
  settings.max_bitrate =
      std::clamp(desired.max_bitrate.value_or(config.max_bitrate), kMinBitrate, limit);
  double scale = desired.scale.value_or(config.scale);
  // std::clamp would turn not-a-number into a bound; it stays not-a-number (and so gives 0).
  if (scale < kMinScale) scale = kMinScale;
  if (scale > kMaxScale) scale = kMaxScale;
  settings.width = even_size(to_pixels(screen.pixel_width * scale));
  settings.height = even_size(to_pixels(screen.pixel_height * scale));
  settings.fps = desired.fps.value_or(config.fps);
  settings.quality = std::min(desired.quality.value_or(config.quality), kMaxQuality);
  settings.options = desired.encoder_options.value_or(config.encoder_options);
  settings.local_cursor = desired.local_cursor.value_or(false);
  settings.h264_high = h264_high;
  return settings;
}

bool quality_differs(const Quality& a, const Quality& b) {
  bool scale_same = a.scale.has_value() == b.scale.has_value() &&
                    (!a.scale || *a.scale == *b.scale || (std::isnan(*a.scale) && std::isnan(*b.scale)));
  return !scale_same || a.local_cursor != b.local_cursor || a.quality != b.quality ||
         a.max_bitrate != b.max_bitrate || a.fps != b.fps || a.encoder_options != b.encoder_options;
}

Quality merged(Quality base, const Quality& update) {
  if (update.local_cursor) base.local_cursor = update.local_cursor;
  if (update.quality) base.quality = update.quality;
  if (update.max_bitrate) base.max_bitrate = update.max_bitrate;
  if (update.fps) base.fps = update.fps;
  if (update.scale) base.scale = update.scale;
  if (update.encoder_options) base.encoder_options = update.encoder_options;
  return base;
}

MediaClock::Stamp MediaClock::stamp(std::uint64_t source, std::uint64_t source_time,
                                    Instant captured, std::uint32_t rate) {
  std::uint64_t media_time = 0;
  bool rebased = false;
  if (based_ && source == base_source_) {
    std::uint64_t delta = source_time > base_source_time_ ? source_time - base_source_time_ : 0;
    media_time = saturating_add(base_media_time_, delta);
  } else {
    auto elapsed = captured > start_ ? std::chrono::duration_cast<std::chrono::microseconds>(
                                           captured - start_)
                                           .count()
                                     : 0;
    media_time = static_cast<std::uint64_t>(
        static_cast<unsigned __int128>(elapsed) * rate / 1'000'000);
    rebased = true;
  }
  media_time = std::max(media_time, saturating_add(last_media_time_, 1));
  if (rebased) {
    based_ = true;
    base_source_ = source;
    base_source_time_ = source_time;
    base_media_time_ = media_time;
  }
  last_media_time_ = media_time;
  Instant wall = std::max(captured, last_wall_);
  last_wall_ = wall;
  return Stamp{media_time, wall};
}

}  // namespace vornalith::client::session
