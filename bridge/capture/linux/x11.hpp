// X11 screen capture: the root window's pixels through a MIT-SHM segment, the pointer image
// through XFIXES blended into every picture, and DAMAGE notifications so that nothing is grabbed
// while the screen and the pointer stay still.
//
// A Grabber owns its own X connection and is used by one thread at a time; several may exist at
// once (a screenshot during a video stream).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "bridge/capture/capture.hpp"

struct xcb_connection_t;

namespace vornalith::capture::linux::x11 {

// xcb_connect for the bridge's threads, which connect on their own when they start (capture,
// input, clipboard): the X authority lookup inside xcb_connect fills a buffer of libXau's own that
// two threads must not fill at once, so connections are made one at a time.
xcb_connection_t* connect_display(const char* display, int* screen);

// Between checks of the running flag and the pointer while nothing changes.
inline constexpr std::chrono::milliseconds kIdleWait{16};

struct Grab {
  // BGR0, the pointer blended in.
  Picture picture;
  // Whether the pointer image overlapped the screen.
  bool cursor_visible = false;
};

class Grabber {
 public:
  // Connects to the default display (DISPLAY) and shares a segment of the root's size with it.
  static Result<std::unique_ptr<Grabber>> create();
  // Detaches the segment, closes the connection and unmaps the memory.
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  Result<Grab> grab();
  // The pointer relative to the root window.
  Result<std::pair<std::int16_t, std::int16_t>> pointer();
  // The root's size now (the server's, not the one at creation).
  Result<std::pair<std::uint16_t, std::uint16_t>> root_size();
  // Replaces the segment by one of the root's current size; true when the size changed.
  Result<bool> follow_root_size();

  xcb_connection_t* connection() const { return conn_; }
  std::uint32_t root() const { return root_; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }

 private:
  Grabber() = default;
  std::optional<Error> attach(std::uint16_t width, std::uint16_t height);
  void detach();

  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t segment_ = 0;
  int shmid_ = -1;
  std::uint8_t* memory_ = nullptr;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::unique_ptr<PicturePool> pool_;
};

// The default display's geometry: id = the root window, logical size = pixel size.
Result<bridge::Screen> screen();
// One picture (BGR0) with the pointer drawn in.
Result<Picture> grab();
// Continuous capture into `sender` at no more than `fps` frames a second (0: no limit).
Result<Stop> video(std::uint32_t fps, FrameSender sender);

// Blends a premultiplied ARGB cursor image whose top-left corner lies at (left, top) into a BGR0
// picture; returns whether any of it overlaps the picture.
bool blend_cursor(AVFrame& picture, const std::uint32_t* argb, int width, int height, int left,
                  int top);

}  // namespace vornalith::capture::linux::x11
