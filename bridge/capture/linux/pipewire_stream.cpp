#include "bridge/capture/linux/pipewire_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "bridge/capture/linux/wayland.hpp"
#include "bridge/input/channel.hpp"

namespace vornalith::capture::linux::wayland {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDefaultWidth = 1920;
constexpr std::uint32_t kDefaultHeight = 1080;
constexpr std::uint32_t kMaxSide = 16384;
constexpr std::size_t kParamsBuffer = 1024;

std::optional<AVPixelFormat> pixel_format(std::uint32_t spa) {
  switch (spa) {
    case SPA_VIDEO_FORMAT_BGRx:
      return AV_PIX_FMT_BGR0;
    case SPA_VIDEO_FORMAT_RGBx:
      return AV_PIX_FMT_RGB0;
    case SPA_VIDEO_FORMAT_BGRA:
      return AV_PIX_FMT_BGRA;
    case SPA_VIDEO_FORMAT_RGBA:
      return AV_PIX_FMT_RGBA;
    default:
      return std::nullopt;
  }
}

void init_pipewire() {
  // pw_init is process-wide; PipeWire's globals then stay for the process's life.
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// What the stream's callbacks share, all on the stream's thread except the two flags.
struct StreamState {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  const std::atomic<bool>* running = nullptr;
  std::atomic<bool> failed{false};
  RawFormat format;
  std::unique_ptr<PicturePool> pool;
  const std::function<void(Picture)>* frame = nullptr;
};

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<StreamState*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  s->format = RawFormat{info.format, info.size.width, info.size.height};
  s->pool.reset();
  follow_stream_size(info.size.width, info.size.height);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* s = static_cast<StreamState*>(data);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
    s->failed.store(true, std::memory_order_release);
}

void on_process(void* data) {
  auto* s = static_cast<StreamState*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
  if (!b) return;
  spa_buffer* buf = b->buffer;
  std::optional<Picture> picture;
  if (buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
    const spa_data& d = buf->datas[0];
    const auto av = pixel_format(s->format.format);
    if (av && (!s->pool || s->pool->format() != *av ||
               s->pool->width() != static_cast<int>(s->format.width) ||
               s->pool->height() != static_cast<int>(s->format.height))) {
      s->pool = std::make_unique<PicturePool>(*av, static_cast<int>(s->format.width),
                                              static_cast<int>(s->format.height));
    }
    picture = to_frame({static_cast<const std::uint8_t*>(d.data), d.maxsize}, d.chunk->offset,
                       d.chunk->stride, s->format, s->pool.get());
  }
  // The buffer goes back to PipeWire before the picture travels on.
  pw_stream_queue_buffer(s->stream, b);
  if (picture) (*s->frame)(std::move(*picture));
}

void on_check(void* data, std::uint64_t) {
  auto* s = static_cast<StreamState*>(data);
  if (!s->running->load(std::memory_order_acquire) || s->failed.load(std::memory_order_acquire))
    pw_main_loop_quit(s->loop);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}();

}  // namespace

Result<std::vector<std::uint8_t>> format_params(std::uint32_t fps) {
  std::vector<std::uint8_t> buffer(kParamsBuffer);
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  spa_pod_frame f{};
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  const spa_rectangle size_default{kDefaultWidth, kDefaultHeight}, size_min{1, 1},
      size_max{kMaxSide, kMaxSide};
  int res = spa_pod_builder_add(
      &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      0);
  if (res >= 0 && fps > 0) {
    const spa_fraction rate_default{fps, 1}, rate_min{0, 1}, rate_max{fps, 1};
    res = spa_pod_builder_add(
        &b, SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max), 0);
  }
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&b, &f));
  if (res < 0 || !pod || b.state.offset > buffer.size())
    return Error("the format parameters do not fit their buffer");
  buffer.resize(SPA_POD_SIZE(pod));
  return buffer;
}

std::optional<Picture> to_frame(std::span<const std::uint8_t> mapped, std::uint32_t offset,
                                std::int32_t stride, const RawFormat& format,
                                PicturePool* pool) {
  const auto av = pixel_format(format.format);
  if (!av || format.width == 0 || format.height == 0) return std::nullopt;
  const std::size_t row = std::size_t{format.width} * 4;
  if (stride < 0 || static_cast<std::size_t>(stride) < row) return std::nullopt;
  // The last row's end, in 64 bits so that no offset or stride can wrap around.
  const std::uint64_t end =
      std::uint64_t{offset} + std::uint64_t(format.height - 1) * std::uint64_t(stride) + row;
  if (end > mapped.size()) return std::nullopt;
  auto picture = pool ? pool->get()
                      : new_picture(*av, static_cast<int>(format.width),
                                    static_cast<int>(format.height));
  if (!picture) return std::nullopt;
  AVFrame& f = *picture.value();
  for (std::uint32_t y = 0; y < format.height; ++y) {
    std::memcpy(f.data[0] + static_cast<std::ptrdiff_t>(y) * f.linesize[0],
                mapped.data() + offset + std::size_t{y} * static_cast<std::size_t>(stride), row);
  }
  return std::move(picture).value();
}

std::optional<Error> stream(std::uint32_t fps, bool start, const std::atomic<bool>& running,
                            const std::function<void(Picture)>& frame) {
  auto got = remote(start);
  if (!got) return got.error();
  Fd remote_fd = std::move(got.value().first);
  // Held while the stream reads from the session: it keeps the session open.
  const std::shared_ptr<Portal> session = std::move(got.value().second);

  auto params = format_params(fps);
  if (!params) return params.error();
  const auto* format = static_cast<const spa_pod*>(
      spa_pod_from_data(params.value().data(), params.value().size(), 0,
                        static_cast<std::uint32_t>(params.value().size())));
  if (!format) return Error("format parameters");

  init_pipewire();
  StreamState state;
  state.running = &running;
  state.frame = &frame;
  state.loop = pw_main_loop_new(nullptr);
  if (!state.loop) return Error("cannot create a PipeWire main loop");
  pw_loop* loop = pw_main_loop_get_loop(state.loop);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  pw_core* core = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  std::optional<Error> outcome;

  if (!context) {
    outcome = Error("cannot create a PipeWire context");
  } else {
    // The core takes the descriptor it is given; ours stays ours and closes with `remote_fd`.
    const int fd = ::fcntl(remote_fd.get(), F_DUPFD_CLOEXEC, 3);
    core = fd >= 0 ? pw_context_connect_fd(context, fd, nullptr, 0) : nullptr;
    if (!core) {
      if (fd >= 0) ::close(fd);
      outcome = Error(std::string("cannot connect to PipeWire: ") + std::strerror(errno));
    }
  }
  if (!outcome) {
    state.stream =
        pw_stream_new(core, "vornalith",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                        "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!state.stream) outcome = Error("cannot create a PipeWire stream");
  }
  if (!outcome) {
    pw_stream_add_listener(state.stream, &listener, &kStreamEvents, &state);
    const spa_pod* formats[] = {format};
    const int res = pw_stream_connect(
        state.stream, PW_DIRECTION_INPUT, session->node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        formats, 1);
    if (res < 0)
      outcome = Error(std::string("cannot connect the PipeWire stream: ") + std::strerror(-res));
  }
  if (!outcome) {
    timer = pw_loop_add_timer(loop, on_check, &state);
    timespec every{0, std::chrono::nanoseconds(kStreamCheck).count()};
    pw_loop_update_timer(loop, timer, &every, &every, false);
    pw_main_loop_run(state.loop);
    if (state.failed.load(std::memory_order_acquire))
      outcome = Error("the screen is no longer shared");
  }

  if (timer) pw_loop_destroy_source(loop, timer);
  if (state.stream) {
    spa_hook_remove(&listener);
    pw_stream_destroy(state.stream);
  }
  if (core) pw_core_disconnect(core);
  if (context) pw_context_destroy(context);
  pw_main_loop_destroy(state.loop);
  return outcome;
}

Result<Picture> grab() {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = bridge::thread_channel<Picture>(1);
  auto spawned = spawn_detached([running, tx = std::move(tx)]() mutable {
    // A screenshot never opens a session by itself: the caller has shared the screen first.
    (void)stream(kGrabFps, false, *running, [&tx](Picture p) { (void)tx.try_send(std::move(p)); });
  });
  if (spawned) return *spawned;
  std::optional<Picture> picture;
  const bridge::Recv got = rx.recv_until(Clock::now() + kGrabWait, picture);
  running->store(false, std::memory_order_release);
  if (got == bridge::Recv::kItem) return std::move(*picture);
  return Error("no frame from the screen",
               {got == bridge::Recv::kTimedOut ? "timed out waiting on channel"
                                       : "channel is empty and sending half is closed"});
}

Result<Stop> video(std::uint32_t fps, FrameSender sender) {
  return spawn_capture([fps, sender = std::move(sender)](Running running) mutable {
    auto failed = stream(fps, true, running.flag(), [&sender](Picture p) {
      (void)sender.try_send(VideoFrame{Clock::now(), std::move(p), 1.0f, false});
    });
    if (failed) report_video_failure(*failed, sender);
  });
}

}  // namespace vornalith::capture::linux::wayland
