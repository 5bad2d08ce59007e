#include "bridge/server/workers.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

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

void take_screenshot(EventSender events, std::optional<OneshotReceiver<Unit>> barrier,
                     const request::Screenshot& request) {
  if (!barrier) return send_screenshot_error(events, request.id, Error(kBarrierRefused));
  auto waited = barrier->wait_for(kBarrierWait);
  if (const auto* failed = std::get_if<WaitError>(&waited)) {
    return send_screenshot_error(
        events, request.id,
        Error(*failed == WaitError::kTimedOut
                  ? "the input queued before the screenshot was not done within 30 s"
                  : "the input thread ended before the input queued before the screenshot was "
                    "done"));
  }
  auto observed =
      backends::observe(request.id, request.size, request.region, !request.region.has_value());
  if (!observed) return send_screenshot_error(events, request.id, observed.error());
  if (request.text) return send_screenshot_error(events, request.id, computer_use::text());
  // The service's reader refuses a larger payload as a corrupt stream and would restart the
  // bridge; the request fails instead.
  if (observed.value().png.size() > kPartLimit) {
    return send_screenshot_error(
        events, request.id,
        Error("a " + std::to_string(observed.value().png.size()) +
              "-byte screenshot exceeds the 32 MiB limit of a message; ask for a smaller size or "
              "region"));
  }
  auto& observation = observed.value();
  (void)events.send(Outgoing{
      event::Screenshot{request.id, std::move(observation.capture), std::nullopt, std::nullopt},
      std::move(observation.png)});
}

void check_input(EventSender events, const std::shared_ptr<backends::Input>& input,
                 std::uint64_t id) {
  Check check;
  if (!input) {
    check = Check{Outcome::kSkipped, "the test source has no screen to point at"};
  } else {
    auto [reply, answer] = oneshot<Check>();
    if (!input->send_check(std::move(reply))) {
      check = Check::failed("input did not answer");
    } else if (auto got = answer.wait_for(kCheckWait); got.index() == 0) {
      check = std::move(std::get<0>(got));
    } else {
      check = Check::failed("input did not answer");
    }
  }
  (void)events.send(Outgoing{event::InputChecked{id, std::move(check)}, {}});
}

}  // namespace vornalith::bridge
