#include "bridge/server/workers.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "bridge/capture/screenshot.hpp"
#include "bridge/server/computer_use.hpp"
#include "proto/bridge/frame.hpp"

namespace vornalith::bridge {
namespace {

void send_screenshot_error(EventSender& events, std::uint64_t id, const Error& error) {
  (void)events.send(
      Outgoing{event::Screenshot{id, std::nullopt, error.joined(), std::nullopt}, {}});
}

}  // namespace

void spawn_failed(const std::system_error& error) {
  std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
  std::_Exit(1);
}

void take_screenshot(EventSender events, std::optional<ThreadReceiver<std::monostate>> barrier,
                     const request::Screenshot& request) {
  if (!barrier) return send_screenshot_error(events, request.id, Error(kBarrierRefused));
  if (!barrier->recv_for(kBarrierWait)) {
    return send_screenshot_error(
        events, request.id,
        Error("the input queued before the screenshot was not done within 30 s, or the input "
              "thread has ended"));
  }
  std::optional<capture::OutputSize> size;
  if (request.size) size = capture::OutputSize{request.size->width, request.size->height};
  auto observed = capture::observe(request.id, size, request.region, !request.region.has_value());
  if (!observed) return send_screenshot_error(events, request.id, observed.error());
  if (request.text) return send_screenshot_error(events, request.id, computer_use::text());
  auto& [capture, png] = observed.value();
  (void)events.send(screenshot_event(request.id, std::move(capture), std::move(png)));
}

Outgoing screenshot_event(std::uint64_t id, Capture capture, Bytes png) {
  // The service's reader refuses a larger payload as a corrupt stream and would restart the
  // bridge; the request fails instead.
  if (png.size() > kPartLimit) {
    return Outgoing{event::Screenshot{id, std::nullopt,
                                      "a " + std::to_string(png.size()) +
                                          "-byte screenshot exceeds the 32 MiB limit of a "
                                          "message; ask for a smaller size or region",
                                      std::nullopt},
                    {}};
  }
  return Outgoing{event::Screenshot{id, std::move(capture), std::nullopt, std::nullopt},
                  std::move(png)};
}

void check_input(EventSender events, std::optional<ThreadSender<input::Job>> jobs,
                 std::uint64_t id) {
  Check check;
  if (!jobs) {
    check = Check{Outcome::kSkipped, "the test source has no screen to point at"};
  } else {
    auto [reply, answer] = thread_channel<Check>(1);
    if (!jobs->send(input::Job(input::job::Check{std::move(reply)}))) {
      check = Check::failed("input did not answer");
    } else if (auto got = answer.recv_for(kCheckWait)) {
      check = std::move(*got);
    } else {
      check = Check::failed("input did not answer");
    }
  }
  (void)events.send(Outgoing{event::InputChecked{id, std::move(check)}, {}});
}

}  // namespace vornalith::bridge
