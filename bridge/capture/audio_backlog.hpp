// Sound that a bounded channel had no room for. A reader that falls behind for a moment (a busy
// machine, a burst of blocks) gets the sound late, joined into one longer block with what follows,
// rather than never; only past kAudioBacklogValues is the oldest sound dropped, and then counted
// and reported, never silently.
//
//   AudioBacklog backlog;
//   backlog.add(std::move(block));
//   backlog.offer([&](AudioFrame& joined) { return sender.try_send(joined); });
//
// Used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "bridge/capture/capture.hpp"

namespace vornalith::capture {

// Half a second of 48 kHz stereo sound.
inline constexpr std::size_t kAudioBacklogValues = kAudioRate * kAudioChannels / 2;
// Dropped sound is reported on standard error at most this often.
inline constexpr std::chrono::seconds kAudioDropReportInterval{5};

class AudioBacklog {
 public:
  // Adds a block after what waits; the oldest values beyond kAudioBacklogValues are dropped. The
  // joined block keeps the instant of the latest block read.
  void add(AudioFrame block) {
    if (!waiting_) {
      waiting_ = std::move(block);
    } else {
      waiting_->samples.insert(waiting_->samples.end(), block.samples.begin(), block.samples.end());
      waiting_->captured = block.captured;
    }
    auto& s = waiting_->samples;
    if (s.size() > kAudioBacklogValues) {
      // Whole sample frames only, so that left and right keep their places.
      std::size_t excess = s.size() - kAudioBacklogValues;
      excess += excess % kAudioChannels;
      s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(excess));
      dropped_ += excess;
      unreported_ += excess;
    }
  }

  // Hands what waits to `try_send` (a callable taking AudioFrame& and returning bridge::TrySend,
  // moving the frame only when it returns kSent); what it refuses as full waits for the next
  // offer. Returns what `try_send` returned, or kSent when nothing waited.
  template <class TrySendFn>
  bridge::TrySend offer(TrySendFn&& try_send) {
    if (!waiting_) return bridge::TrySend::kSent;
    const bridge::TrySend sent = try_send(*waiting_);
    if (sent != bridge::TrySend::kFull) waiting_.reset();
    return sent;
  }

  // Values dropped since the start.
  std::uint64_t dropped() const { return dropped_; }
  std::size_t waiting() const { return waiting_ ? waiting_->samples.size() : 0; }

  // Writes "{who}: dropped {ms} ms of sound ..." to standard error when sound was dropped since
  // the last report and the last report is kAudioDropReportInterval old.
  void report(const char* who, std::chrono::steady_clock::time_point now) {
    if (unreported_ == 0) return;
    if (last_report_ && now - *last_report_ < kAudioDropReportInterval) return;
    const auto ms = unreported_ * 1000 / (kAudioRate * kAudioChannels);
    std::fprintf(stderr, "%s: dropped %llu ms of sound that its reader had no room for\n", who,
                 static_cast<unsigned long long>(ms));
    unreported_ = 0;
    last_report_ = now;
  }

 private:
  std::optional<AudioFrame> waiting_;
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

}  // namespace vornalith::capture
