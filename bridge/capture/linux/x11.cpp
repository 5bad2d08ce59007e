#include "bridge/capture/linux/x11.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace vornalith::capture::linux::x11 {

xcb_connection_t* connect_display(const char* display, int* screen) {
  static std::mutex connecting;
  std::lock_guard lock(connecting);
  return xcb_connect(display, screen);
}

namespace {

using Clock = std::chrono::steady_clock;

// The pixel layout the grabber copies: 4 bytes a pixel, blue, green, red, unused.
constexpr std::uint8_t kBitsPerPixel = 32;

template <class T>
struct XcbReply {
  T* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  ~XcbReply() {
    std::free(reply);
    std::free(error);
  }
};

Error x11_request_error(const char* request, const xcb_generic_error_t* e) {
  if (!e) return Error(std::string("X11 ") + request + " failed: the connection broke");
  return Error(std::string("X11 ") + request + " failed with error code " +
               std::to_string(e->error_code));
}

Error x11_connection_error(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return Error("the X server lacks an extension");
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return Error("out of memory for the X connection");
    case XCB_CONN_CLOSED_PARSE_ERR:
      return Error("cannot parse the display name");
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return Error("the display has no such screen");
    default:
      return Error("the X connection failed (code " + std::to_string(code) + ")");
  }
}

// Connects and finds the default screen; the caller disconnects.
Result<std::pair<xcb_connection_t*, xcb_screen_t*>> x11_connect() {
  int number = 0;
  xcb_connection_t* c = connect_display(nullptr, &number);
  if (int code = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return x11_connection_error(code);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < number && it.rem; ++i)
    xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return Error("the display has no such screen");
  }
  return std::make_pair(c, it.data);
}

// The grabber reads the segment as 32-bit pixels; a screen of another depth or layout would come
// out as garbage, so refuse it plainly.
std::optional<Error> x11_check_format(xcb_connection_t* c, const xcb_screen_t* screen) {
  const std::uint8_t depth = screen->root_depth;
  std::uint8_t bpp = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); it.rem;
       xcb_format_next(&it)) {
    if (it.data->depth == depth) bpp = it.data->bits_per_pixel;
  }
  if ((depth != 24 && depth != 32) || bpp != kBitsPerPixel) {
    return Error("the X screen is " + std::to_string(depth) + " bits deep with " +
                 std::to_string(bpp) +
                 " bits per pixel; capture needs a 24- or 32-bit deep screen with 32 bits per "
                 "pixel");
  }
  return std::nullopt;
}

std::optional<Error> x11_query_xfixes(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return Error("the X server lacks XFIXES");
  XcbReply<xcb_xfixes_query_version_reply_t> r;
  r.reply = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &r.error);
  if (!r.reply) return x11_request_error("XFIXES QueryVersion", r.error);
  if (r.reply->major_version < 5) return Error("the X server's XFIXES is older than 5.0");
  return std::nullopt;
}

}  // namespace

bool blend_cursor(AVFrame& picture, const std::uint32_t* argb, int width, int height, int left,
                  int top) {
  const int sw = picture.width, sh = picture.height;
  const bool visible =
      left + width > std::max(left, 0) && left < sw && top + height > std::max(top, 0) && top < sh;
  if (!visible) return false;
  const int x0 = std::max(0, -left), x1 = std::min(width, sw - left);
  const int y0 = std::max(0, -top), y1 = std::min(height, sh - top);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row =
        picture.data[0] + static_cast<std::ptrdiff_t>(top + y) * picture.linesize[0];
    const std::uint32_t* src = argb + static_cast<std::ptrdiff_t>(y) * width;
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t p = src[x];
      const std::uint32_t a = p >> 24;
      if (a == 0 && (p & 0xffffff) == 0) continue;
      std::uint8_t* d = row + 4 * (left + x);
      const std::uint32_t s[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};  // b, g, r
      for (int k = 0; k < 3; ++k) {
        d[k] =
            static_cast<std::uint8_t>(std::min<std::uint32_t>(255, d[k] * (255 - a) / 255 + s[k]));
      }
    }
  }
  return true;
}

Result<std::unique_ptr<Grabber>> Grabber::create() {
  auto conn = x11_connect();
  if (!conn) return conn.error().context("connect to the X server");
  std::unique_ptr<Grabber> g(new Grabber());
  g->conn_ = conn.value().first;
  const xcb_screen_t* s = conn.value().second;
  g->root_ = s->root;
  if (auto err = x11_check_format(g->conn_, s)) return *err;
  if (auto err = x11_query_xfixes(g->conn_)) return *err;
  // The root's size now: the connection's setup data is from connection time.
  auto size = g->root_size();
  if (!size) return size.error();
  if (auto err = g->attach(size.value().first, size.value().second)) return *err;
  return g;
}

std::optional<Error> Grabber::attach(std::uint16_t width, std::uint16_t height) {
  const std::size_t bytes = std::size_t{width} * height * 4;
  shmid_ = shmget(IPC_PRIVATE, std::max<std::size_t>(bytes, 4), IPC_CREAT | 0600);
  if (shmid_ < 0) return Error("no shared memory for the screen");
  void* mem = shmat(shmid_, nullptr, 0);
  // Marked for removal at once: the segment goes with its last user, even after a crash.
  shmctl(shmid_, IPC_RMID, nullptr);
  if (mem == reinterpret_cast<void*>(-1)) {
    shmid_ = -1;
    return Error("cannot map shared memory");
  }
  memory_ = static_cast<std::uint8_t*>(mem);
  segment_ = xcb_generate_id(conn_);
  xcb_generic_error_t* e =
      xcb_request_check(conn_, xcb_shm_attach_checked(conn_, segment_, shmid_, 0));
  if (e || xcb_connection_has_error(conn_)) {
    Error err = x11_request_error("MIT-SHM Attach", e).context("the X server lacks MIT-SHM");
    std::free(e);
    shmdt(memory_);
    memory_ = nullptr;
    shmid_ = -1;
    segment_ = 0;
    return err;
  }
  width_ = width;
  height_ = height;
  pool_ = std::make_unique<PicturePool>(AV_PIX_FMT_BGR0, width, height);
  return std::nullopt;
}

void Grabber::detach() {
  if (segment_) xcb_shm_detach(conn_, segment_);
  segment_ = 0;
  if (memory_) shmdt(memory_);
  memory_ = nullptr;
  shmid_ = -1;
}

Grabber::~Grabber() {
  if (!conn_) return;
  detach();
  xcb_flush(conn_);
  xcb_disconnect(conn_);
}

Result<std::pair<std::uint16_t, std::uint16_t>> Grabber::root_size() {
  XcbReply<xcb_get_geometry_reply_t> r;
  r.reply = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), &r.error);
  if (!r.reply) return x11_request_error("GetGeometry", r.error);
  return std::make_pair(r.reply->width, r.reply->height);
}

Result<bool> Grabber::follow_root_size() {
  auto size = root_size();
  if (!size) return size.error();
  if (size.value().first == width_ && size.value().second == height_) return false;
  detach();
  if (auto err = attach(size.value().first, size.value().second)) return *err;
  return true;
}

Result<Grab> Grabber::grab() {
  {
    XcbReply<xcb_shm_get_image_reply_t> r;
    r.reply = xcb_shm_get_image_reply(conn_,
                                      xcb_shm_get_image(conn_, root_, 0, 0, width_, height_, ~0u,
                                                        XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                                      &r.error);
    if (!r.reply) return x11_request_error("MIT-SHM GetImage", r.error);
  }
  auto pic = pool_->get();
  if (!pic) return pic.error();
  AVFrame& f = *pic.value();
  const std::size_t row_bytes = std::size_t{width_} * 4;
  for (int y = 0; y < height_; ++y) {
    std::memcpy(f.data[0] + static_cast<std::ptrdiff_t>(y) * f.linesize[0], memory_ + y * row_bytes,
                row_bytes);
  }

  Grab out{std::move(pic).value(), false};
  xcb_xfixes_get_cursor_image_cookie_t cookie = xcb_xfixes_get_cursor_image(conn_);
  if (xcb_connection_has_error(conn_)) return Error("the X connection broke");
  XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor;
  cursor.reply = xcb_xfixes_get_cursor_image_reply(conn_, cookie, &cursor.error);
  if (!cursor.reply) {
    if (xcb_connection_has_error(conn_)) return Error("the X connection broke");
    return out;  // no pointer image: the picture goes without one
  }
  const auto& c = *cursor.reply;
  out.cursor_visible = blend_cursor(f, xcb_xfixes_get_cursor_image_cursor_image(cursor.reply),
                                    c.width, c.height, c.x - c.xhot, c.y - c.yhot);
  return out;
}

Result<std::pair<std::int16_t, std::int16_t>> Grabber::pointer() {
  XcbReply<xcb_query_pointer_reply_t> r;
  r.reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), &r.error);
  if (!r.reply) return x11_request_error("QueryPointer", r.error);
  return std::make_pair(r.reply->root_x, r.reply->root_y);
}

Result<bridge::Screen> screen() {
  auto conn = x11_connect();
  if (!conn) return conn.error();
  const xcb_screen_t* s = conn.value().second;
  bridge::Screen out{s->root, s->width_in_pixels, s->height_in_pixels, s->width_in_pixels,
                     s->height_in_pixels};
  xcb_disconnect(conn.value().first);
  return out;
}

namespace {
// The screenshot grabber, kept between screenshots: a new one costs a connection, a fresh shared
// segment and fresh frame buffers, whose first touch on both sides of the segment is most of a
// screenshot's time. Screenshots take turns on it.
struct ShotGrabber {
  std::mutex mutex;
  std::unique_ptr<Grabber> grabber;
  // The DISPLAY it was made for: another display needs another grabber.
  std::string display;
};

std::string x11_display_name() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

ShotGrabber& shot_grabber() {
  static ShotGrabber kept;
  return kept;
}

Result<Picture> x11_grab_with(std::unique_ptr<Grabber>& g) {
  if (!g) {
    auto made = Grabber::create();
    if (!made) return made.error();
    g = std::move(made).value();
  } else if (auto resized = g->follow_root_size(); !resized) {
    return resized.error();
  }
  auto shot = g->grab();
  if (!shot) return shot.error();
  return std::move(shot.value().picture);
}
}  // namespace

Result<Picture> grab() {
  auto& kept = shot_grabber();
  std::lock_guard lock(kept.mutex);
  if (std::string display = x11_display_name(); display != kept.display) {
    kept.grabber.reset();
    kept.display = std::move(display);
  }
  auto pic = x11_grab_with(kept.grabber);
  if (pic) return pic;
  // A kept grabber may be on a display that went away or changed: try once on a fresh one.
  const bool was_kept = kept.grabber != nullptr;
  kept.grabber.reset();
  if (!was_kept) return pic.error();
  pic = x11_grab_with(kept.grabber);
  if (!pic) kept.grabber.reset();
  return pic;
}

namespace {

struct X11Events {
  std::uint8_t damage_notify = 0;
  std::uint8_t cursor_notify = 0;
  std::uint32_t damage = 0;
};

Result<X11Events> x11_watch(Grabber& g) {
  xcb_connection_t* c = g.connection();
  const xcb_query_extension_reply_t* dext = xcb_get_extension_data(c, &xcb_damage_id);
  if (!dext || !dext->present) return Error("the X server lacks XDamage");
  {
    XcbReply<xcb_damage_query_version_reply_t> r;
    r.reply = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), &r.error);
    if (!r.reply) {
      return x11_request_error("DAMAGE QueryVersion", r.error)
          .context("the X server lacks XDamage");
    }
  }
  X11Events ev;
  ev.damage_notify = dext->first_event + XCB_DAMAGE_NOTIFY;
  ev.cursor_notify =
      xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
  ev.damage = xcb_generate_id(c);
  if (xcb_generic_error_t* e = xcb_request_check(
          c,
          xcb_damage_create_checked(c, ev.damage, g.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
    Error err = x11_request_error("DAMAGE Create", e);
    std::free(e);
    return err;
  }
  if (xcb_generic_error_t* e =
          xcb_request_check(c, xcb_xfixes_select_cursor_input_checked(
                                   c, g.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR))) {
    Error err = x11_request_error("XFIXES SelectCursorInput", e);
    std::free(e);
    return err;
  }
  // Size changes of the root (a resolution change) arrive as ConfigureNotify.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  if (xcb_generic_error_t* e = xcb_request_check(
          c, xcb_change_window_attributes_checked(c, g.root(), XCB_CW_EVENT_MASK, &mask))) {
    Error err = x11_request_error("ChangeWindowAttributes", e);
    std::free(e);
    return err;
  }
  return ev;
}

void x11_capture_loop(std::unique_ptr<Grabber> g, X11Events ev, std::uint32_t fps,
                      FrameSender sender, Running running) {
  xcb_connection_t* c = g->connection();
  // Zero: no limit of its own.
  const Clock::duration interval =
      fps > 0 ? Clock::duration(std::chrono::nanoseconds(1'000'000'000 / fps)) : Clock::duration{};
  auto fail = [&](const Error& e) {
    if (running.running()) report_video_failure(e, sender);
  };

  auto position = g->pointer();
  if (!position) return fail(position.error());
  if (!running.running()) return;

  bool first = true, damaged = false, dirty = true, was_visible = false, resized = false;
  std::optional<Clock::time_point> last_grab;
  for (;;) {
    auto now_at = g->pointer();
    if (!now_at) return fail(now_at.error());
    if (now_at.value() != position.value()) dirty = true;
    position = now_at;

    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      const std::uint8_t type = e->response_type & 0x7f;
      if (type == ev.damage_notify) {
        xcb_damage_subtract(c, ev.damage, XCB_NONE, XCB_NONE);
        damaged = dirty = true;
      } else if (type == ev.cursor_notify) {
        dirty = true;
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        resized = damaged = dirty = true;
      }
      std::free(e);
    }
    if (int code = xcb_connection_has_error(c)) return fail(x11_connection_error(code));

    const Clock::time_point now = Clock::now();
    const bool throttled = interval.count() > 0 && last_grab && *last_grab + interval > now;
    if (dirty && !throttled) {
      if (resized) {
        // A new size needs a segment of that size before the next GetImage.
        auto changed = g->follow_root_size();
        if (!changed) return fail(changed.error());
        resized = false;
      }
      last_grab = now;
      auto shot = g->grab();
      if (!shot) {
        // The screen shrank between the size check and the grab: GetImage of the old size is
        // refused. Follow the new size and grab again at once rather than ending every stream.
        auto changed = g->follow_root_size();
        if (!changed) return fail(changed.error());
        if (!changed.value()) return fail(shot.error());
        damaged = dirty = true;
        continue;
      }
      const bool visible = shot.value().cursor_visible;
      const bool offer = damaged || first || visible || was_visible;
      if (offer) {
        if (sender.try_send(VideoFrame{now, std::move(shot.value().picture), 1.0f, false})) {
          return fail(Error("stopped"));
        }
      }
      first = damaged = dirty = false;
      was_visible = offer && visible;
    } else {
      if (xcb_flush(c) <= 0) return fail(Error("the X connection broke"));
      int timeout = static_cast<int>(kIdleWait.count());
      if (throttled) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*last_grab + interval - now);
        timeout = std::min<int>(timeout, static_cast<int>(left.count()));
      }
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, std::max(timeout, 0));
    }
    if (!running.running()) return;
  }
}

}  // namespace

Result<Stop> video(std::uint32_t fps, FrameSender sender) {
  auto g = Grabber::create();
  if (!g) return g.error();
  auto ev = x11_watch(*g.value());
  if (!ev) return ev.error();
  return spawn_capture([g = std::move(g).value(), events = ev.value(), fps,
                        sender = std::move(sender)](Running running) mutable {
    x11_capture_loop(std::move(g), events, fps, std::move(sender), std::move(running));
  });
}

}  // namespace vornalith::capture::linux::x11
