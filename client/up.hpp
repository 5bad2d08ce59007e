// `vornalith up`: joins this computer to a cloud (reusing a saved desktop token the cloud still
// accepts, else redeeming a pairing code, else the device sign-in), saves client.toml, installs the
// systemd user unit, starts, restarts or keeps the service, and waits until its desktop answers,
// has its permissions and is connected.
//
// Lines for a person go to standard error, JSON lines to standard output. One task; its waits are
// asynchronous sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/cli.hpp"
#include "client/local_ask.hpp"
#include "client/parts.hpp"

namespace vornalith::client::up {

// How long a started or restarted desktop has to answer as a new process.
inline constexpr std::chrono::seconds kStartTimeLimit{90};
inline constexpr std::chrono::milliseconds kPoll{500};
// A new desktop that answers but is not connected yet is awaited this long after it settled.
inline constexpr std::chrono::seconds kSettleTime{20};
// Between the status requests while the bridge starts.
inline constexpr std::chrono::seconds kBridgePoll{1};

struct Timing {
  std::chrono::steady_clock::duration start_time_limit = kStartTimeLimit;
  std::chrono::steady_clock::duration poll = kPoll;
  std::chrono::steady_clock::duration settle_time = kSettleTime;
  std::chrono::steady_clock::duration bridge_poll = kBridgePoll;
  local::AskOptions ask;
};

// The work went to a transient unit whose output goes to `log`.
struct Detached {
  std::filesystem::path log;
};

using Outcome = std::variant<Detached, PermissionReport>;

// `config` is the absolute configuration path.
boost::asio::awaitable<Result<Outcome>> run(command::Up up, std::filesystem::path config,
                                            Parts& parts, Timing timing = {});

// Waits until the desktop of `config` answers as a process other than `old_pid` and has settled.
boost::asio::awaitable<Result<local::Status>> started(std::optional<std::uint32_t> old_pid,
                                                      std::filesystem::path config,
                                                      Timing timing = {});

// "vornalith <version> is running outside the service (pid <pid>); stop it, then run `vornalith
// up` again"
Error by_hand(const local::Status& status);

}  // namespace vornalith::client::up
