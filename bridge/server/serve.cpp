#include "bridge/server/serve.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include <unistd.h>

#include "bridge/clipboard/watcher.hpp"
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
constexpr char kInputQueueFull[] = "input queue is full";
constexpr char kTooManyStreams[] = "too many media streams";

bool is_release(const vornalith::Input& input) {
  if (const auto* key = std::get_if<input::Key>(&input)) return !key->down;
  if (const auto* button = std::get_if<input::Button>(&input)) return !button->down;
  return false;
}

// The request loop's state: what `answer` needs between requests.
class Server {
 public:
  Server(EventSender events, std::shared_ptr<backends::Input> input,
         std::unique_ptr<backends::Media> media, bool test_source)
      : events_(std::move(events)),
        input_(std::move(input)),
        media_(std::move(media)),
        clipboard_(events_, test_source),
        test_source_(test_source) {}

  // Handles one request; false when an event of the loop's own could not be queued.
  bool answer(Request request) {
    return std::visit([&](auto& r) { return handle(r); }, request);
  }

  void shut_down() {
    auto [done, signal] = oneshot<Unit>();
    input_->shut_down(std::move(done));
    input_->offer_release();
    if (signal.wait_for(kReleaseWait).index() == 0) {
      if (writer_released_) (void)writer_released_->wait_for(kWriterWait);
    }
  }

  void set_writer_released(OneshotReceiver<Unit> released) {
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
    auto [done, barrier] = oneshot<Unit>();
    std::optional<OneshotReceiver<Unit>> waited;
    if (input_->offer_barrier(std::move(done))) waited = std::move(barrier);
    spawn([events = events_, waited = std::move(waited), r]() mutable {
      take_screenshot(std::move(events), std::move(waited), r);
    });
    return true;
  }

  bool handle(request::Input& r) {
    const auto count = static_cast<std::uint32_t>(r.events.size());
    const bool must_deliver = std::any_of(r.events.begin(), r.events.end(), is_release);
    backends::InputJob job{r.id, r.owner, std::move(r.events), r.screen};
    // A release is never lost to a full queue: the loop waits for room instead.
    const bool queued =
        must_deliver ? input_->send(std::move(job)) : input_->offer(job) == TrySend::kSent;
    if (queued) {
      input_->accepted();
      return true;
    }
    event::Completed refused{
        r.id, OperationError{OperationError::Outcome::kRejected, kInputQueueFull}, {}};
    for (std::uint32_t i = 0; i < count; ++i)
      refused.failed.push_back(i);
    return emit(std::move(refused));
  }

  bool handle(request::Release& r) {
    input_->release(r.owner);
    input_->offer_release();
    return true;
  }

  bool handle(request::CheckInput& r) {
    std::shared_ptr<backends::Input> input = test_source_ ? nullptr : input_;
    spawn([events = events_, input = std::move(input), id = r.id]() mutable {
      check_input(std::move(events), input, id);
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
  std::shared_ptr<backends::Input> input_;
  std::unique_ptr<backends::Media> media_;
  std::shared_ptr<Controls> controls_ = std::make_shared<Controls>();
  clipboard::Service clipboard_;
  bool test_source_;
  std::optional<OneshotReceiver<Unit>> writer_released_;
};

}  // namespace

std::optional<Error> serve(bool openh264, bool download_openh264) {
  const bool test_source = backends::test_source();
  auto [events, drained] = event_queue();

  // From here on descriptor 1 is standard error: whatever a library or a child writes there can no
  // longer corrupt the protocol, which goes out on a duplicate only the writer holds.
  const int protocol = ::dup(STDOUT_FILENO);
  if (protocol < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("vornalith-bridge: take over standard output");
    std::_Exit(1);
  }
  auto [released, writer_released] = oneshot<Unit>();
  if (!start_writer(std::move(drained), protocol, std::move(released))) {
    std::fputs("failed to spawn thread\n", stderr);
    std::_Exit(1);
  }

  // Only now: it may print, and must not print into the protocol.
  backends::prepare_openh264(openh264, download_openh264);

  const bool wayland = !test_source && std::getenv("WAYLAND_DISPLAY") != nullptr;
  Screen screen;
  if (auto found = backends::screen(); found) {
    screen = found.value();
  } else if (!(wayland && !backends::restorable())) {
    std::fprintf(stderr, "no display to capture: %s\n", found.error().joined().c_str());
  }
  if (!events.send(Outgoing{event::Ready{screen, backends::encoders(), {}}, {}})) {
    return Error(kWriterGone);
  }

  if (wayland && !backends::restorable()) {
    spawn([events = events]() mutable {
      if (auto shared = backends::share()) {
        (void)events.send(Outgoing{event::Display{shared.value()}, {}});
      }
    });
  }

  Server server(events, backends::Input::start(events), backends::Media::start(events),
                test_source);
  server.set_writer_released(std::move(writer_released));

  std::optional<Error> outcome;
  FdSource in(STDIN_FILENO);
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
