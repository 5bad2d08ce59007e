#include "bridge/clipboard/wayland_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "bridge/clipboard/data_control_protocol.hpp"
#include "bridge/server/workers.hpp"

namespace vornalith::bridge::clipboard {
namespace data_control {
namespace {

using Clock = std::chrono::steady_clock;

// Text types in the order a reader prefers them; the owner offers all of them.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "TEXT", "STRING"};
constexpr const char* kPngType = "image/png";

template <class Listener>
void listen(wl_proxy* proxy, const Listener& listener, void* data) {
  wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)),
                        data);
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// One connection with the seat's data-control device, the selection's offer and the types that
// each announced offer carries.
class Link {
 public:
  static vornalith::Result<std::unique_ptr<Link>> connect() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0')
      return Error("no Wayland display: WAYLAND_DISPLAY is not set");
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr)
      return Error("cannot connect to the Wayland display " + std::string(name));
    auto link = std::unique_ptr<Link>(new Link(display));
    link->registry_ = wl_display_get_registry(display);
    wl_registry_add_listener(link->registry_, &kRegistryListener, link.get());
    if (wl_display_roundtrip(display) < 0) return Error("the Wayland connection broke");
    if (link->manager_ == nullptr) {
      return Error("the Wayland compositor offers no data-control clipboard");
    }
    if (link->seat_ == nullptr) return Error("the Wayland compositor has no seat");
    link->device_ = wire::get_data_device(link->manager_, link->seat_);
    listen(link->device_, kDeviceListener, link.get());
    // The device announces the current selection right away.
    if (wl_display_roundtrip(display) < 0) return Error("the Wayland connection broke");
    return link;
  }

  ~Link() {
    for (const auto& [offer, types] : offers_)
      wire::offer_destroy(offer);
    if (device_) wire::device_destroy(device_);
    if (manager_) wire::manager_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }

  wl_display* display() const { return display_; }
  wl_proxy* manager() const { return manager_; }
  wl_proxy* device() const { return device_; }

  // The connection is usable and the compositor still serves the device.
  std::optional<Error> broken() const {
    if (wl_display_get_error(display_) != 0) return Error("the Wayland connection broke");
    if (finished_) return Error("the Wayland compositor withdrew the clipboard device");
    return std::nullopt;
  }

  // The selection's offer as it stands after the compositor has answered everything sent so far;
  // null when the clipboard is empty.
  vornalith::Result<wl_proxy*> selection() {
    if (wl_display_roundtrip(display_) < 0) return Error("the Wayland connection broke");
    if (auto error = broken()) return *error;
    return selection_;
  }

  // The first of `wanted` that the selection offers; null when it offers none of them.
  const char* offered(std::span<const char* const> wanted) const {
    auto it = offers_.find(selection_);
    if (it == offers_.end()) return nullptr;
    for (const char* type : wanted)
      for (const auto& t : it->second)
        if (t == type) return type;
    return nullptr;
  }

 private:
  explicit Link(wl_display* display) : display_(display) {}

  static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                        const char* interface, std::uint32_t) {
    auto* link = static_cast<Link*>(data);
    if (link->seat_ == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
      link->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (link->manager_ == nullptr &&
               std::strcmp(interface, wire::kDataControlManagerName) == 0) {
      link->manager_ =
          static_cast<wl_proxy*>(wl_registry_bind(registry, name, &wire::kDataControlManager, 1));
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

  static void on_data_offer(void* data, wl_proxy*, wl_proxy* offer) {
    auto* link = static_cast<Link*>(data);
    link->offers_[offer];
    listen(offer, kOfferListener, link);
  }
  static void on_offer_type(void* data, wl_proxy* offer, const char* type) {
    auto* link = static_cast<Link*>(data);
    if (auto it = link->offers_.find(offer); it != link->offers_.end()) it->second.push_back(type);
  }
  // A new selection replaces every offer announced before it.
  static void on_selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* link = static_cast<Link*>(data);
    for (auto it = link->offers_.begin(); it != link->offers_.end();) {
      if (it->first == offer) {
        ++it;
        continue;
      }
      wire::offer_destroy(it->first);
      it = link->offers_.erase(it);
    }
    link->selection_ = offer;
  }
  static void on_finished(void* data, wl_proxy*) { static_cast<Link*>(data)->finished_ = true; }
  static void on_primary_selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* link = static_cast<Link*>(data);
    if (offer == nullptr || offer == link->selection_) return;
    wire::offer_destroy(offer);
    link->offers_.erase(offer);
  }
  static constexpr wire::DeviceListener kDeviceListener = {on_data_offer, on_selection, on_finished,
                                                           on_primary_selection};
  static constexpr wire::OfferListener kOfferListener = {on_offer_type};

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* device_ = nullptr;
  wl_proxy* selection_ = nullptr;
  std::map<wl_proxy*, std::vector<std::string>> offers_;
  bool finished_ = false;
};

// ---- the owner of what this process put on the clipboard

using Offers = std::map<std::string, std::shared_ptr<const Bytes>>;

// Writes `bytes` into a reader's pipe on a thread of its own, so that a slow reader stalls
// nobody else, and gives up when the reader takes nothing for kSendWait.
void send_content(int fd, std::shared_ptr<const Bytes> bytes) {
  spawn([fd, bytes = std::move(bytes)] {
    // A reader that closed its end makes write fail with EPIPE; the signal stays blocked and
    // pending on this thread, which ends soon after.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    auto deadline = Clock::now() + kSendWait;
    while (done < bytes->size()) {
      const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        deadline = Clock::now() + kSendWait;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        const int wait = milliseconds_until(deadline);
        if (wait == 0 || ::poll(&p, 1, wait) == 0) break;
      } else {
        break;
      }
    }
    ::close(fd);
  });
}

class Owner {
 public:
  // The process's owner, made on first use and again after its connection broke.
  static vornalith::Result<Owner*> get() {
    static std::mutex mutex;
    static Owner* owner = nullptr;
    std::lock_guard lock(mutex);
    if (owner == nullptr || owner->gone()) {
      auto link = Link::connect();
      if (!link) return link.error();
      const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0)
        return Error("cannot make an event descriptor: " + std::string(std::strerror(errno)));
      // Lives as long as the process: the content must stay offered after the request is done.
      // One that lost its connection is left behind with its thread ended.
      owner = new Owner(std::move(link.value()), wake);
      spawn([o = owner] { o->run(); });
    }
    return owner;
  }

  // Makes a new source offering `offers` the clipboard's selection; done once the compositor has
  // taken it.
  std::optional<Error> own(Offers offers) {
    std::promise<std::optional<Error>> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mutex_);
      if (gone_) return Error("the Wayland connection broke");
      jobs_.push_back([this, &done, offers = std::move(offers)]() mutable {
        done.set_value(take_selection(std::move(offers)));
      });
    }
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    return result.get();
  }

 private:
  Owner(std::unique_ptr<Link> link, int wake) : link_(std::move(link)), wake_(wake) {}

  bool gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }

  // The owner's thread: dispatches the connection's events and runs the jobs that other threads
  // hand it, so that only this thread touches the connection.
  void run() {
    wl_display* d = link_->display();
    for (;;) {
      bool broke = false;
      while (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0) {
          broke = true;
          break;
        }
      }
      if (broke) break;
      (void)wl_display_flush(d);
      pollfd fds[2] = {{wl_display_get_fd(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        wl_display_cancel_read(d);
        break;
      }
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (wl_display_read_events(d) < 0) break;
      } else {
        wl_display_cancel_read(d);
      }
      if (wl_display_dispatch_pending(d) < 0) break;
      if ((fds[1].revents & POLLIN) != 0) run_jobs();
    }
    std::lock_guard lock(mutex_);
    gone_ = true;
    // Whoever waits is answered: the connection's error fails each job.
    for (auto& job : jobs_)
      job();
    jobs_.clear();
  }

  void run_jobs() {
    std::uint64_t count = 0;
    (void)::read(wake_, &count, sizeof count);
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs)
      job();
  }

  std::optional<Error> take_selection(Offers offers) {
    if (auto error = link_->broken()) return error;
    wl_proxy* source = wire::create_data_source(link_->manager());
    listen(source, kSourceListener, this);
    for (const auto& [type, bytes] : offers)
      wire::source_offer(source, type.c_str());
    sources_[source] = std::move(offers);
    wire::set_selection(link_->device(), source);
    // Once the compositor has answered, the selection is ours (or was cancelled at once).
    if (wl_display_roundtrip(link_->display()) < 0) return Error("the Wayland connection broke");
    if (!sources_.contains(source)) {
      return Error("the Wayland compositor cancelled the new clipboard content");
    }
    return std::nullopt;
  }

  static void on_send(void* data, wl_proxy* source, const char* type, std::int32_t fd) {
    auto* owner = static_cast<Owner*>(data);
    auto it = owner->sources_.find(source);
    if (it == owner->sources_.end()) {
      ::close(fd);
      return;
    }
    auto offered = it->second.find(type);
    if (offered == it->second.end()) {
      ::close(fd);
      return;
    }
    send_content(fd, offered->second);
  }
  // Another client took the clipboard (or a newer source of ours did).
  static void on_cancelled(void* data, wl_proxy* source) {
    auto* owner = static_cast<Owner*>(data);
    owner->sources_.erase(source);
    wire::source_destroy(source);
  }
  static constexpr wire::SourceListener kSourceListener = {on_send, on_cancelled};

  std::unique_ptr<Link> link_;
  const int wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool gone_ = false;
  // Touched by the owner's thread only.
  std::map<wl_proxy*, Offers> sources_;
};

// ---- reading

class WaylandHandle final : public Handle {
 public:
  explicit WaylandHandle(std::unique_ptr<Link> link) : link_(std::move(link)) {}

  vornalith::Result<std::optional<std::string>> text() override {
    auto got = receive(kTextTypes);
    if (!got) return got.error();
    if (!got.value()) return std::optional<std::string>();
    const Bytes& b = *got.value();
    return std::optional<std::string>(std::string(b.begin(), b.end()));
  }

  vornalith::Result<std::optional<Image>> image() override {
    const char* const types[] = {kPngType};
    auto got = receive(types);
    if (!got) return got.error();
    if (!got.value()) return std::optional<Image>();
    return image_from_png(*got.value());
  }

  std::optional<Error> set_text(const std::string& text) override {
    auto owner = Owner::get();
    if (!owner) return owner.error();
    auto bytes = std::make_shared<const Bytes>(text.begin(), text.end());
    Offers offers;
    for (const char* type : kTextTypes)
      offers[type] = bytes;
    return owner.value()->own(std::move(offers));
  }

  std::optional<Error> set_image(const Image& image) override {
    Bytes png = encode_png(image);
    if (png.empty()) return Error("the image could not be encoded as PNG");
    auto owner = Owner::get();
    if (!owner) return owner.error();
    return owner.value()->own({{kPngType, std::make_shared<const Bytes>(std::move(png))}});
  }

 private:
  // The selection's content as the first of `types` it offers; none when the clipboard is
  // empty, offers none of them, or its owner does not deliver within kReceiveWait or
  // kReceiveLimit.
  vornalith::Result<std::optional<Bytes>> receive(std::span<const char* const> types) {
    auto selection = link_->selection();
    if (!selection) return selection.error();
    if (selection.value() == nullptr) return std::optional<Bytes>();
    const char* type = link_->offered(types);
    if (type == nullptr) return std::optional<Bytes>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return Error("cannot make a pipe: " + std::string(std::strerror(errno)));
    }
    wire::offer_receive(selection.value(), type, fds[1]);
    const int flushed = wl_display_flush(link_->display());
    ::close(fds[1]);
    if (flushed < 0 && errno != EAGAIN) {
      ::close(fds[0]);
      return Error("the Wayland connection broke");
    }
    Bytes out;
    bool complete = false;
    const auto deadline = Clock::now() + kReceiveWait;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, milliseconds_until(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        complete = true;
        break;
      }
      if (out.size() + static_cast<std::size_t>(n) > kReceiveLimit) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fds[0]);
    if (!complete) return std::optional<Bytes>();
    return std::optional<Bytes>(std::move(out));
  }

  std::unique_ptr<Link> link_;
};

}  // namespace
}  // namespace data_control

vornalith::Result<std::unique_ptr<Handle>> open_wayland() {
  auto link = data_control::Link::connect();
  if (!link) return link.error();
  return std::unique_ptr<Handle>(new data_control::WaylandHandle(std::move(link.value())));
}

}  // namespace vornalith::bridge::clipboard
