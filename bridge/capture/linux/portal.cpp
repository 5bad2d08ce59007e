#include "bridge/capture/linux/portal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "bridge/capture/linux/remote_desktop.hpp"
#include "bridge/capture/linux/virtual_input.hpp"
#include "bridge/capture/linux/wayland.hpp"
#include "proto/json/utf8.hpp"

namespace vornalith::capture::linux::wayland {

namespace detail {
// Wakes the portal thread from its poll: a command arrived, or the queue's sender went.
struct Wakeup {
  Wakeup() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wakeup() {
    if (fd >= 0) ::close(fd);
  }
  void notify() const {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count;
    (void)!::read(fd, &count, sizeof count);
  }
  int fd;
  std::atomic<bool> senders_gone{false};
};
}  // namespace detail

namespace {

constexpr char kBusName[] = "org.freedesktop.portal.Desktop";
constexpr char kObjectPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";

constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr std::uint32_t kDevicesKeyboardAndPointer = 3;
constexpr std::uint32_t kResponseCancelled = 1;
// The longest the portal thread sleeps on its connection's socket before it lets the bus library
// look again: an answer that arrives in one read with the reply of the call it answers can stay in
// the library's buffer while the socket stays quiet.
constexpr std::chrono::milliseconds kBusPollLimit{100};

using Options = std::map<std::string, sdbus::Variant>;
using Stream = sdbus::Struct<std::uint32_t, Options>;

Error bus_error(const sdbus::Error& e) {
  std::string text = e.getName();
  if (!e.getMessage().empty()) text += ": " + e.getMessage();
  return Error(std::move(text));
}

// A fresh token for handles: letters and digits only, valid in an object path.
std::string fresh_token() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "vornalith" + std::to_string(counter.fetch_add(1)) + "x" + std::to_string(random() >> 16);
}

// The portal thread's bus connection, driven by this thread alone: sd-bus then makes every method
// call synchronously on this thread, and signals are dispatched from `wait`.
class Bus {
 public:
  explicit Bus(std::unique_ptr<sdbus::IConnection> connection)
      : connection_(std::move(connection)) {}

  sdbus::IConnection& connection() { return *connection_; }

  // Dispatches what has arrived, then sleeps until the bus or `extra_fd` (when given) has input,
  // or kBusPollLimit has passed.
  void wait(int extra_fd = -1) {
    while (connection_->processPendingRequest()) {
    }
    const auto data = connection_->getEventLoopPollData();
    pollfd fds[2] = {{data.fd, data.events, 0}, {extra_fd, POLLIN, 0}};
    int timeout = static_cast<int>(kBusPollLimit.count());
    if (auto left = data.getRelativeTimeout())
      timeout = std::min(
          timeout, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count()));
    ::poll(fds, extra_fd >= 0 ? 2 : 1, timeout);
    while (connection_->processPendingRequest()) {
    }
  }

  // The object path of the Request that a call with `token` answers on.
  std::string request_path(const std::string& token) const {
    std::string sender = connection_->getUniqueName();
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender)
      if (c == '.') c = '_';
    return std::string(kObjectPath) + "/request/" + sender + "/" + token;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
};

// One call of the portal's request pattern: the method returns a Request object, whose Response
// signal carries the answer. The signal is watched before the call so that no answer is missed.
// No time limit: the user may leave the dialog open as long as they like.
Result<Options> request(Bus& bus, const std::string& what,
                        const std::function<sdbus::ObjectPath(const Options&)>& call,
                        Options options) {
  const std::string token = fresh_token();
  options["handle_token"] = token;
  std::optional<std::pair<std::uint32_t, Options>> answer;
  auto watch = [&](const std::string& path) {
    auto proxy = sdbus::createProxy(bus.connection(), kBusName, path);
    proxy->uponSignal("Response")
        .onInterface(kRequest)
        .call([&answer](std::uint32_t code, const Options& results) {
          answer.emplace(code, results);
        });
    proxy->finishRegistration();
    return proxy;
  };
  try {
    const std::string expected = bus.request_path(token);
    auto watched = watch(expected);
    const sdbus::ObjectPath handle = call(options);
    // Portals before version 0.9 answer on a path of their own choosing.
    std::unique_ptr<sdbus::IProxy> other;
    if (handle != expected) other = watch(handle);
    while (!answer)
      bus.wait();
  } catch (const sdbus::Error& e) {
    return bus_error(e).context(what);
  }
  if (answer->first == kResponseCancelled)
    return Error(what + " was refused by the user (response 1)");
  if (answer->first != 0)
    return Error(what + " failed (response " + std::to_string(answer->first) + ")");
  return std::move(answer->second);
}

std::optional<std::string> read_token() {
  std::ifstream in(token_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string token = content.str();
  if (!utf8::valid(token)) return std::nullopt;
  return token;
}

template <class T>
std::optional<T> option(const Options& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  try {
    return it->second.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// An open session as the task keeps it.
struct Opened {
  std::unique_ptr<sdbus::IProxy> screencast;
  // Set for a RemoteDesktop session.
  std::unique_ptr<sdbus::IProxy> remote_desktop;
  sdbus::ObjectPath session;
  // The shared stream's PipeWire node: what absolute pointer positions refer to.
  std::uint32_t node = 0;
  std::shared_ptr<Portal> portal;
};

Result<Opened> open(Bus& bus, const InputProbe& probe, Commands commands,
                    std::optional<sdbus::ObjectPath>& created) {
  Opened o;
  try {
    o.screencast = sdbus::createProxy(bus.connection(), kBusName, kObjectPath);
  } catch (const sdbus::Error& e) {
    return bus_error(e);
  }
  const std::optional<std::string> token = read_token();
  const bool devices = probe();

  auto create = [&](sdbus::IProxy& proxy, const char* interface,
                    const char* label) -> Result<Options> {
    return request(bus, std::string(label) + ".CreateSession",
                   [&](const Options& options) {
                     sdbus::ObjectPath handle;
                     Options with = options;
                     with["session_handle_token"] = fresh_token();
                     proxy.callMethod("CreateSession")
                         .onInterface(interface)
                         .withArguments(with)
                         .storeResultsTo(handle);
                     return handle;
                   },
                   {});
  };
  auto session_of = [&](const Result<Options>& created_answer) -> Result<sdbus::ObjectPath> {
    if (!created_answer) return created_answer.error();
    auto handle = option<std::string>(created_answer.value(), "session_handle");
    if (!handle) return Error("the portal named no session");
    created = sdbus::ObjectPath(*handle);
    return sdbus::ObjectPath(*handle);
  };
  auto select_sources = [&](const sdbus::ObjectPath& session, bool persist) -> Result<Options> {
    Options options{{"types", sdbus::Variant(kSourceMonitor)},
                    {"cursor_mode", sdbus::Variant(kCursorEmbedded)}};
    if (persist) {
      options["persist_mode"] = sdbus::Variant(kPersistUntilRevoked);
      if (token) options["restore_token"] = sdbus::Variant(*token);
    }
    return request(
        bus, "ScreenCast.SelectSources",
        [&](const Options& with) {
          sdbus::ObjectPath handle;
          o.screencast->callMethod("SelectSources")
              .onInterface(kScreenCast)
              .withArguments(session, with)
              .storeResultsTo(handle);
          return handle;
        },
        std::move(options));
  };
  auto start = [&](sdbus::IProxy& proxy, const char* interface, const char* label,
                   const sdbus::ObjectPath& session) -> Result<Options> {
    return request(bus, std::string(label) + ".Start",
                   [&](const Options& with) {
                     sdbus::ObjectPath handle;
                     proxy.callMethod("Start")
                         .onInterface(interface)
                         .withArguments(session, std::string(), with)
                         .storeResultsTo(handle);
                     return handle;
                   },
                   {});
  };

  Result<Options> started = Options{};
  if (devices) {
    auto session = session_of(create(*o.screencast, kScreenCast, "ScreenCast"));
    if (!session) return session.error();
    o.session = session.value();
    if (auto selected = select_sources(o.session, true); !selected) return selected.error();
    started = start(*o.screencast, kScreenCast, "ScreenCast", o.session);
  } else {
    try {
      o.remote_desktop = sdbus::createProxy(bus.connection(), kBusName, kObjectPath);
    } catch (const sdbus::Error& e) {
      return bus_error(e);
    }
    auto session = session_of(create(*o.remote_desktop, kRemoteDesktop, "RemoteDesktop"));
    if (!session) return session.error();
    o.session = session.value();
    Options options{{"types", sdbus::Variant(kDevicesKeyboardAndPointer)},
                    {"persist_mode", sdbus::Variant(kPersistUntilRevoked)}};
    if (token) options["restore_token"] = sdbus::Variant(*token);
    auto selected = request(
        bus, "RemoteDesktop.SelectDevices",
        [&](const Options& with) {
          sdbus::ObjectPath handle;
          o.remote_desktop->callMethod("SelectDevices")
              .onInterface(kRemoteDesktop)
              .withArguments(o.session, with)
              .storeResultsTo(handle);
          return handle;
        },
        std::move(options));
    if (!selected) return selected.error();
    if (auto sources = select_sources(o.session, false); !sources) return sources.error();
    started = start(*o.remote_desktop, kRemoteDesktop, "RemoteDesktop", o.session);
  }
  if (!started) return started.error();
  if (o.remote_desktop) {
    bridge::remote_desktop::add_devices(*o.remote_desktop, o.session);
    std::this_thread::sleep_for(bridge::remote_desktop::kNewDevicesSettle);
  }

  const auto restore = option<std::string>(started.value(), "restore_token");
  if (restore) store_file(kTokenFile, *restore);
  const auto streams = option<std::vector<Stream>>(started.value(), "streams");
  if (!streams || streams->empty()) return Error("the portal shared no screen");

  const Stream& first = streams->front();
  const std::uint32_t node = first.get<0>();
  const Options& properties = first.get<1>();
  std::uint32_t pixel_width = 0, pixel_height = 0;
  if (auto size = option<sdbus::Struct<std::int32_t, std::int32_t>>(properties, "size")) {
    pixel_width = static_cast<std::uint32_t>(std::max(size->get<0>(), 0));
    pixel_height = static_cast<std::uint32_t>(std::max(size->get<1>(), 0));
  }
  const auto mapping = option<std::string>(properties, "mapping_id");
  std::uint32_t width = pixel_width, height = pixel_height;
  if (devices && mapping) {
    if (auto logical = bridge::virtual_input::logical_size(*mapping)) {
      width = logical->first;
      height = logical->second;
    }
  }
  const bridge::Screen screen{node, width, height, pixel_width, pixel_height};
  remember(screen);

  o.node = node;
  o.portal = std::make_shared<Portal>(Portal{
      devices ? Portal::Input::kDevices : Portal::Input::kPortal,
      devices ? mapping : std::nullopt,
      std::move(commands),
      std::make_shared<std::atomic<bool>>(false),
      screen,
      node,
      restore.has_value(),
  });
  return o;
}

void close_session(Bus& bus, const sdbus::ObjectPath& session) {
  try {
    auto proxy = sdbus::createProxy(bus.connection(), kBusName, session);
    proxy->callMethod("Close").onInterface(kSession);
  } catch (const sdbus::Error&) {
  }
}

void run_command(Opened& o, RemoteCommand& command) {
  Result<Fd> answer = Error("no answer");
  try {
    sdbus::UnixFd fd;
    o.screencast->callMethod("OpenPipeWireRemote")
        .onInterface(kScreenCast)
        .withArguments(o.session, Options{})
        .storeResultsTo(fd);
    answer = Fd(fd.release());
  } catch (const sdbus::Error& e) {
    answer = bus_error(e).context("ScreenCast.OpenPipeWireRemote");
  }
  // A requester that has gone leaves the descriptor here, which closes it.
  (void)command.reply.try_send(std::move(answer));
}

void run_command(Opened& o, InputCommand& command) {
  bridge::input::InjectionReply reply;
  if (!o.remote_desktop) {
    reply.error = "portal input unavailable";
  } else if (auto error = bridge::remote_desktop::send_input(*o.remote_desktop, o.session, o.node,
                                                             command.injection.input)) {
    reply.error = error->joined();
  }
  (void)command.injection.reply.try_send(std::move(reply));
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Commands::Commands(bridge::ThreadSender<Command> sender, std::shared_ptr<detail::Wakeup> wakeup)
    : sender_(std::move(sender)), wakeup_(std::move(wakeup)) {}

Commands::~Commands() {
  if (!wakeup_) return;
  sender_.reset();
  wakeup_->senders_gone.store(true, std::memory_order_release);
  wakeup_->notify();
}

bool Commands::send(Command command) {
  if (!sender_->send(std::move(command))) return false;
  wakeup_->notify();
  return true;
}

bool probe_virtual_input() {
  auto found = bridge::virtual_input::Compositor::connect();
  return found.ok() && found.value().has_value();
}

void serve(bridge::ThreadSender<Result<std::shared_ptr<Portal>>> reply, const InputProbe& probe) {
  auto fail = [&](const Error& error) {
    (void)reply.try_send(
        Result<std::shared_ptr<Portal>>(error.context("share the screen through the portal")));
  };
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return fail(bus_error(e));
  }
  Bus bus(std::move(connection));
  auto wakeup = std::make_shared<detail::Wakeup>();
  if (wakeup->fd < 0) return fail(Error("no event descriptor for the portal thread"));
  auto [sender, commands] = bridge::thread_channel<Command>(kCommandCapacity);

  std::optional<sdbus::ObjectPath> created;
  auto opened = open(bus, probe, Commands(std::move(sender), wakeup), created);
  if (!opened) {
    // The portal would drop the session with our connection anyway; say so at once.
    if (created) close_session(bus, *created);
    return fail(opened.error());
  }
  Opened o = std::move(opened).value();
  const std::shared_ptr<std::atomic<bool>> closed = o.portal->closed;
  if (reply.try_send(Result<std::shared_ptr<Portal>>(o.portal)) != bridge::TrySend::kSent) {
    closed->store(true, std::memory_order_release);
    close_session(bus, o.session);
    return;
  }
  // From here on only the holders of the handle keep the session alive.
  o.portal.reset();

  bool ended = false;
  std::unique_ptr<sdbus::IProxy> session;
  try {
    session = sdbus::createProxy(bus.connection(), kBusName, o.session);
    session->uponSignal("Closed").onInterface(kSession).call(
        [&ended](const Options&) { ended = true; });
    session->finishRegistration();
  } catch (const sdbus::Error&) {
    // Without the signal the session still ends when its handle goes.
  }

  while (!ended) {
    wakeup->drain();
    // Read before draining: whatever was sent before the last handle went is queued by then.
    const bool gone = wakeup->senders_gone.load(std::memory_order_acquire);
    while (auto command = commands.try_recv())
      std::visit([&](auto& c) { run_command(o, c); }, *command);
    if (gone) break;
    try {
      bus.wait(wakeup->fd);
    } catch (const sdbus::Error&) {
      break;
    }
  }
  closed->store(true, std::memory_order_release);
  session.reset();
  close_session(bus, o.session);
}

}  // namespace vornalith::capture::linux::wayland
