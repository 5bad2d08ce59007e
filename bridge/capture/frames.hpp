// Captured pictures and the single-slot mailbox that hands over only the newest one.
//
// Every hand-over of video frames, from a capture thread to the shared video source and from there
// to each stream, goes through a mailbox: the producer puts its newest frame in the slot, replacing
// one not taken yet, and the consumer takes whatever is there when it is ready. The mailbox also
// carries the producer's failure text, the fact that either side has gone, and a wake-up that
// other threads use to interrupt a waiting consumer.
//
// All handles may be used from any thread. Every operation takes the slot's one mutex briefly;
// only FrameReceiver::wait blocks, on a condition variable. Frames are moved, never copied.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "base/error.hpp"

namespace vornalith::capture {

// Frees the FFmpeg frame (and drops its buffer references) when the owner goes.
struct PictureDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Picture = std::unique_ptr<AVFrame, PictureDeleter>;

// Buffers are aligned to this many bytes, as the encoders' SIMD code wants.
inline constexpr int kPictureAlign = 32;

// A new picture of `format`, width × height, with its own buffers.
Result<Picture> new_picture(AVPixelFormat format, int width, int height);
// Pictures of one format and size whose buffers are reused once every reference to them is gone.
// Capture threads make a picture per frame; fresh allocations of several megabytes cost a page
// fault per page on every frame, reused ones do not. Pictures may outlive the pool. Thread-safe.
class PicturePool {
 public:
  PicturePool(AVPixelFormat format, int width, int height);
  ~PicturePool();
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  Result<Picture> get();
  AVPixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  AVPixelFormat format_;
  int width_;
  int height_;
  int linesize_[4] = {};
  std::size_t offset_[4] = {};
  std::size_t size_ = 0;
  struct AVBufferPool* pool_ = nullptr;
};

// A new picture with the same format, size, contents and frame properties as `from`.
Result<Picture> copy_picture(const AVFrame& from);
// The same into a picture of `pool`, which must have the format and size of `from`.
Result<Picture> copy_picture(const AVFrame& from, PicturePool& pool);
// A new reference to the same buffers as `from` (no pixels are copied).
Result<Picture> share_picture(const AVFrame& from);

// One captured picture.
struct VideoFrame {
  // When the picture was taken.
  std::chrono::steady_clock::time_point captured;
  Picture picture;
  // Share of the picture that differs from the producer's previous frame, 0 to 1; 1 when the
  // producer cannot tell.
  float changed = 1.0f;
  // Whether the frame counts as carrying the pointer in its picture. Capture back ends leave it
  // false; the shared video source sets it on the copies it forwards.
  bool pointer = false;

  // Another VideoFrame on the same buffers (reference counted), with the same details.
  Result<VideoFrame> share() const;
};

namespace detail {
struct Slot;
}

// The outcome of one FrameReceiver::wait.
struct Wait {
  enum class Kind { kReady, kWoken, kTimedOut, kClosed };
  Kind kind = Kind::kTimedOut;
  // kReady: the taken frame.
  std::optional<VideoFrame> frame;
  // kClosed: the producer's failure text, when it failed rather than went.
  std::optional<std::string> error;

  bool ready() const { return kind == Kind::kReady; }
  bool closed() const { return kind == Kind::kClosed; }
};

// The producer's end. Releasing it closes the mailbox.
class FrameSender {
 public:
  FrameSender() = default;
  explicit FrameSender(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&& o) noexcept;
  ~FrameSender() { release(); }

  // Offers `frame`: stores it (false) or, when the mailbox is closed, releases it at once (true).
  // A frame that replaces an untaken one adds that one's changed share to its own (capped at 1),
  // so that a consumer that skips frames learns how much moved since the frame it last took.
  bool try_send(VideoFrame frame);
  // Records a failure (the first text wins) and closes the mailbox.
  void fail(std::string text);
  // Closes the mailbox now.
  void release();
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  std::shared_ptr<detail::Slot> slot_;
};

// Wake-only handle; it may outlive the receiver.
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
  // Makes the current or next wait return kWoken, unless a frame or closing is reported first.
  // Several wake-ups before that wait count as one.
  void wake() const;

 private:
  std::shared_ptr<detail::Slot> slot_;
};

// The consumer's end. Releasing it closes the mailbox.
class FrameReceiver {
 public:
  FrameReceiver() = default;
  explicit FrameReceiver(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& o) noexcept;
  ~FrameReceiver() { release(); }

  // Blocks until there is something to report, in this order of preference: a pending frame
  // (only when `take`), closing (with the stored failure text; a frame stored before closing is
  // still delivered first), a wake-up, the deadline. Without a deadline it waits for ever. With
  // `take` false it never takes a frame and leaves it for a later taking wait.
  Wait wait(bool take, std::optional<std::chrono::steady_clock::time_point> deadline);
  Waker waker() const { return Waker(slot_); }
  void release();

 private:
  std::shared_ptr<detail::Slot> slot_;
};

// A new, empty, open mailbox.
std::pair<FrameSender, FrameReceiver> mailbox();

}  // namespace vornalith::capture
