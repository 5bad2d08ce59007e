#include "bridge/capture/frames.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
}

namespace vornalith::capture {

namespace {
Error frames_av_error(const char* what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return Error(std::string(what) + ": " + text);
}
}  // namespace

Result<Picture> new_picture(AVPixelFormat format, int width, int height) {
  Picture p(av_frame_alloc());
  if (!p) return Error("out of memory for a video frame");
  p->format = format;
  p->width = width;
  p->height = height;
  if (int rc = av_frame_get_buffer(p.get(), kPictureAlign); rc < 0) {
    return frames_av_error("allocate a video frame", rc);
  }
  return p;
}

PicturePool::PicturePool(AVPixelFormat format, int width, int height)
    : format_(format), width_(width), height_(height) {
  if (av_image_fill_linesizes(linesize_, format, width) < 0) return;
  std::ptrdiff_t aligned[4];
  for (int i = 0; i < 4; ++i) {
    linesize_[i] = (linesize_[i] + kPictureAlign - 1) / kPictureAlign * kPictureAlign;
    aligned[i] = linesize_[i];
  }
  std::size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, format, height, aligned) < 0) return;
  for (int i = 0; i < 4; ++i) {
    offset_[i] = size_;
    size_ += (sizes[i] + kPictureAlign - 1) / kPictureAlign * kPictureAlign;
  }
  // Some SIMD readers run a little past the last row.
  pool_ = av_buffer_pool_init(size_ + 64, nullptr);
}

PicturePool::~PicturePool() {
  if (pool_) av_buffer_pool_uninit(&pool_);
}

Result<Picture> PicturePool::get() {
  if (!pool_) return new_picture(format_, width_, height_);
  Picture p(av_frame_alloc());
  if (!p) return Error("out of memory for a video frame");
  p->buf[0] = av_buffer_pool_get(pool_);
  if (!p->buf[0]) return Error("out of memory for a video frame");
  p->format = format_;
  p->width = width_;
  p->height = height_;
  for (int i = 0; i < 4; ++i) {
    if (linesize_[i] == 0) break;
    p->data[i] = p->buf[0]->data + offset_[i];
    p->linesize[i] = linesize_[i];
  }
  return p;
}

Result<Picture> copy_picture(const AVFrame& from) {
  auto p = new_picture(static_cast<AVPixelFormat>(from.format), from.width, from.height);
  if (!p) return p.error();
  if (int rc = av_frame_copy(p.value().get(), &from); rc < 0) {
    return frames_av_error("copy a video frame", rc);
  }
  if (int rc = av_frame_copy_props(p.value().get(), &from); rc < 0) {
    return frames_av_error("copy a video frame", rc);
  }
  return p;
}

Result<Picture> copy_picture(const AVFrame& from, PicturePool& pool) {
  auto p = pool.get();
  if (!p) return p.error();
  if (int rc = av_frame_copy(p.value().get(), &from); rc < 0) {
    return frames_av_error("copy a video frame", rc);
  }
  if (int rc = av_frame_copy_props(p.value().get(), &from); rc < 0) {
    return frames_av_error("copy a video frame", rc);
  }
  return p;
}

Result<Picture> share_picture(const AVFrame& from) {
  Picture p(av_frame_clone(&from));
  if (!p) return Error("out of memory for a video frame");
  return p;
}

Result<VideoFrame> VideoFrame::share() const {
  auto p = share_picture(*picture);
  if (!p) return p.error();
  return VideoFrame{captured, std::move(p).value(), changed, pointer};
}

namespace detail {
struct Slot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<VideoFrame> pending;
  std::optional<std::string> error;
  bool closed = false;
  bool woken = false;
};
}  // namespace detail

std::pair<FrameSender, FrameReceiver> mailbox() {
  auto slot = std::make_shared<detail::Slot>();
  return {FrameSender(slot), FrameReceiver(slot)};
}

FrameSender& FrameSender::operator=(FrameSender&& o) noexcept {
  release();
  slot_ = std::move(o.slot_);
  return *this;
}

bool FrameSender::try_send(VideoFrame frame) {
  if (!slot_) return true;
  std::optional<VideoFrame> replaced;
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->closed) return true;  // `frame` is released on return
    if (slot_->pending) {
      frame.changed = std::min(1.0f, frame.changed + slot_->pending->changed);
      replaced = std::move(slot_->pending);
    }
    slot_->pending = std::move(frame);
  }
  slot_->changed.notify_all();
  return false;
}

void FrameSender::fail(std::string text) {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->error) slot_->error = std::move(text);
    slot_->closed = true;
  }
  slot_->changed.notify_all();
}

namespace {
void frames_close(std::shared_ptr<detail::Slot>& slot) {
  if (!slot) return;
  {
    std::lock_guard lock(slot->mutex);
    slot->closed = true;
  }
  slot->changed.notify_all();
  slot.reset();
}
}  // namespace

void FrameSender::release() {
  frames_close(slot_);
}
void FrameReceiver::release() {
  frames_close(slot_);
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& o) noexcept {
  release();
  slot_ = std::move(o.slot_);
  return *this;
}

void Waker::wake() const {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->woken = true;
  }
  slot_->changed.notify_all();
}

Wait FrameReceiver::wait(bool take, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Wait out;
  if (!slot_) {
    out.kind = Wait::Kind::kClosed;
    return out;
  }
  std::unique_lock lock(slot_->mutex);
  for (;;) {
    if (take && slot_->pending) {
      out.kind = Wait::Kind::kReady;
      out.frame = std::move(slot_->pending);
      slot_->pending.reset();
      return out;
    }
    if (slot_->closed) {
      out.kind = Wait::Kind::kClosed;
      out.error = slot_->error;
      return out;
    }
    if (slot_->woken) {
      slot_->woken = false;
      out.kind = Wait::Kind::kWoken;
      return out;
    }
    if (deadline) {
      if (std::chrono::steady_clock::now() >= *deadline) {
        out.kind = Wait::Kind::kTimedOut;
        return out;
      }
      slot_->changed.wait_until(lock, *deadline);
    } else {
      slot_->changed.wait(lock);
    }
  }
}

}  // namespace vornalith::capture
