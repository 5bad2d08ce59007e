#include "client/desktop/update.hpp"

#include <utility>

#include "client-log/client_log.hpp"

namespace vornalith::client::desktop {

namespace asio = boost::asio;

asio::awaitable<void> run_updates(std::shared_ptr<LiveGate> live, std::filesystem::path config,
                                  const rt::Clock& clock) {
  (void)config;
  // No update can be running: this build has no updater to hold the update lock. Admission opens.
  live->set_updating(false);
  // Check times are fixed at start + 15 s + k × 4 h; a round that overran its slot is followed at
  // once by the next one.
  rt::Clock::TimePoint next = clock.now() + kFirstCheck;
  for (;;) {
    co_await clock.sleep_until(next);
    next += kCheckPeriod;
    client_log::info("update", "No update is available.",
                     client_log::object({{"reason", std::string(kNoUpdater)}}));
  }
}

}  // namespace vornalith::client::desktop
