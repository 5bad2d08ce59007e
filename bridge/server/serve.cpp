#include "bridge/server/serve.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include <unistd.h>

#include "bridge/capture/capture.hpp"
#include "bridge/capture/linux/wayland.hpp"
#include "bridge/capture/test_source.hpp"
#include "bridge/clipboard/watcher.hpp"
#include "bridge/input/input_thread.hpp"
#include "bridge/server/backends.hpp"
#include "bridge/server/computer_use.hpp"
#include "bridge/server/streams.hpp"
#include "bridge/server/workers.hpp"
#include "bridge/server/writer.hpp"
#include "proto/bridge/frame.hpp"
#include "proto/bridge/request.hpp"

namespace vornalith::bridge {
namespace {

// How long shutdown waits for the input thread's final release, then for the writer to have
// written it.
constexpr std::chrono::seconds kReleaseWait{5};
constexpr std::chrono::seconds kWriterWait{1};

constexpr char kWriterGone[] = "the bridge's event writer has stopped";
constexpr char kTooManyStreams[] = "too many media streams";

bool is_release(const vornalith::Input& event) {
  if (const auto* key = std::get_if<vornalith::input::Key>(&event)) return !key->down;
  if (const auto* button = std::get_if<vornalith::input::Button>(&event)) return !button->down;
  return false;
}

// What the input thread takes from the capture side.
input::Platform input_platform(bool test_source) {
  input::Platform platform;
  platform.test_source = test_source;
  platform.screen = [] { return capture::screen(); };
  platform.test_pointer = [](std::int32_t x, std::int32_t y) {
    capture::test::set_pointer({x, y});
  };
  platform.test_scroll = [](std::int32_t lines) { return capture::test::scroll(lines); };
  platform.wayland_input = [] { return capture::linux::wayland::input(); };
  return platform;
}

// The request loop's state: what `answer` needs between requests.
class Server {
 public:
  Server(EventSender events, std::shared_ptr<ProtocolOutput> output,
         std::unique_ptr<backends::Media> media, bool test_source)
      : events_(std::move(events)),
        jobs_(input::spawn(
            [events = events_, output = std::move(output)](Event event) mutable {
              // An input's answer is written by the input thread itself when the writer idles.
              if (std::holds_alternative<event::Completed>(event)) {
                (void)events.hand_over(
                    Outgoing{std::move(event), {}},
                    [&output](const Outgoing& item) { return output->write(item); });
                return;
              }
              (void)events.send(Outgoing{std::move(event), {}});
            },
            teardown_, input_platform(test_source))),
        media_(std::move(media)),
        clipboard_(events_, test_source),
        test_source_(test_source) {}

  // Handles one request; false when an event of the loop's own could not be queued.
  bool answer(Request request) {
    return std::visit([&](auto& r) { return handle(r); }, request);
  }

  void shut_down() {
    auto [done, signal] = thread_channel<std::monostate>(1);
    teardown_->shut_down(std::move(done));
    (void)jobs_.try_send(input::Job(input::job::Release{}));
    if (signal.recv_for(kReleaseWait)) {
      if (writer_released_) (void)writer_released_->recv_for(kWriterWait);
    }
  }

  void set_writer_released(ThreadReceiver<std::monostate> released) {
    writer_released_ = std::move(released);
  }

 private:
  bool emit(Event event, Bytes payload = {}) {
    return events_.send(Outgoing{std::move(event), std::move(payload)});
  }

  bool handle(request::WatchClipboard& r) {
    clipboard_.watch(r.enabled);
    return true;
  }
  bool handle(request::SetClipboard& r) { return clipboard_.set(r.id, r.content); }
  bool handle(request::ReadClipboard& r) { return clipboard_.read(r.id); }

  bool handle(request::Video& r) {
    if (controls_->size() >= kStreamLimit) return refuse_stream(r.stream);
    if (auto error = media_->video(r.stream, r.settings, controls_, events_)) {
      return emit(event::Ended{r.stream, error->joined(), false});
    }
    return true;
  }
  bool handle(request::Audio& r) {
    if (controls_->size() >= kStreamLimit) return refuse_stream(r.stream);
    if (auto error = media_->audio(r.stream, controls_, events_)) {
      return emit(event::Ended{r.stream, error->joined(), false});
    }
    return true;
  }
  bool refuse_stream(std::uint64_t stream) {
    return emit(event::Ended{stream, kTooManyStreams, false});
  }
  bool handle(request::Stop& r) {
    controls_->remove(r.stream);
    return true;
  }
  bool handle(request::Keyframe& r) {
    controls_->offer(r.stream, command::Keyframe{});
    return true;
  }
  bool handle(request::Bandwidth& r) {
    controls_->offer(r.stream, command::Bandwidth{r.bits_per_second});
    return true;
  }
  bool handle(request::Congested& r) {
    controls_->set_congested(r.stream, r.congested);
    return true;
  }
  bool handle(request::Refresh& r) {
    controls_->set_refresh(r.stream);
    return true;
  }

  bool handle(request::Screenshot& r) {
    auto [done, barrier] = thread_channel<std::monostate>(1);
    std::optional<ThreadReceiver<std::monostate>> waited;
    if (jobs_.try_send(input::Job(input::job::Barrier{std::move(done)})) == TrySend::kSent) {
      waited = std::move(barrier);
    }
    spawn([events = events_, waited = std::move(waited), r]() mutable {
      take_screenshot(std::move(events), std::move(waited), r);
    });
    return true;
  }

  bool handle(request::Input& r) {
    const bool must_deliver = std::any_of(r.events.begin(), r.events.end(), is_release);
    input::Job job(input::job::Input{r.id, r.owner, std::move(r.events), r.screen});
    // A release is never lost to a full queue: the loop waits for room instead. A refused job
    // comes back untouched.
    const bool queued = must_deliver ? jobs_.send(std::move(job))
                                     : jobs_.try_send(std::move(job)) == TrySend::kSent;
    if (queued) {
      teardown_->accepted();
      return true;
    }
    return emit(input::refused(std::get<input::job::Input>(job)));
  }

  bool handle(request::Release& r) {
    teardown_->release(r.owner);
    (void)jobs_.try_send(input::Job(input::job::Release{}));
    return true;
  }

  bool handle(request::CheckInput& r) {
    std::optional<ThreadSender<input::Job>> jobs;
    if (!test_source_) jobs = jobs_;
    spawn([events = events_, jobs = std::move(jobs), id = r.id]() mutable {
      check_input(std::move(events), std::move(jobs), id);
    });
    return true;
  }

  bool handle(request::ComputerUse& r) {
    std::shared_ptr<clipboard::Watcher> watcher;
    if (const auto* type = r.request.find("type");
        type != nullptr && type->kind() == json::Value::Kind::string && type->string() == "paste") {
      watcher = clipboard_.watcher();
    }
    spawn([events = events_, id = r.id, request = std::move(r.request),
           watcher = std::move(watcher)]() mutable {
      computer_use::answer(std::move(events), id, request, watcher);
    });
    return true;
  }

  EventSender events_;
  std::shared_ptr<input::Teardown> teardown_ = std::make_shared<input::Teardown>();
  ThreadSender<input::Job> jobs_;
  std::unique_ptr<backends::Media> media_;
  std::shared_ptr<Controls> controls_ = std::make_shared<Controls>();
  clipboard::Service clipboard_;
  bool test_source_;
  std::optional<ThreadReceiver<std::monostate>> writer_released_;
};

}  // namespace

std::optional<Error> serve(bool openh264, bool download_openh264) {
  const bool test_source = capture::test_source();
  auto [events, drained] = event_queue();

  // From here on descriptor 1 is standard error: whatever a library or a child writes there can no
  // longer corrupt the protocol, which goes out on a duplicate only the writer holds.
  const int protocol = ::dup(STDOUT_FILENO);
  if (protocol < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("vornalith-bridge: take over standard output");
    std::_Exit(1);
  }
  auto [released, writer_released] = thread_channel<std::monostate>(1);
  auto output = std::make_shared<ProtocolOutput>(protocol);
  if (!start_writer(std::move(drained), output, std::move(released))) {
    std::fputs("failed to spawn thread\n", stderr);
    std::_Exit(1);
  }

  // Only now: it may print, and must not print into the protocol.
  backends::prepare_openh264(openh264, download_openh264);

  const bool wayland = !test_source && std::getenv("WAYLAND_DISPLAY") != nullptr;
  Screen screen;
  if (auto found = capture::screen(); found) {
    screen = found.value();
  } else if (!(wayland && !backends::restorable())) {
    std::fprintf(stderr, "no display to capture: %s\n", found.error().joined().c_str());
  }
  if (!events.send(Outgoing{event::Ready{screen, backends::encoders(), {}}, {}})) {
    return Error(kWriterGone);
  }

  if (wayland && !backends::restorable()) {
    spawn([events = events]() mutable {
      if (auto shared = capture::share()) {
        (void)events.send(Outgoing{event::Display{shared.value()}, {}});
      }
    });
  }

  Server server(events, output, backends::Media::start(events), test_source);
  server.set_writer_released(std::move(writer_released));

  std::optional<Error> outcome;
  FdSource input(STDIN_FILENO);
  BufferedSource in(input);
  for (;;) {
    auto frame = read<Request>(in);
    if (!frame) {
      outcome = Error(frame.error().text());
      break;
    }
    if (!*frame) break;
    if (!server.answer(std::move((*frame)->message))) {
      outcome = Error(kWriterGone);
      break;
    }
  }

  server.shut_down();
  return outcome;
}

}  // namespace vornalith::bridge
