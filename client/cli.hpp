// The `vornalith` command line: its command table and the parsed value `Args`.
//
// `parse` never prints and never exits: it returns either the parsed `Args` or what the process
// must print and the status it must end with (help, version, a usage error). Pure apart from
// reading the `VORNALITH_CLOUD` variable through the given lookup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/bridge/permission.hpp"

namespace vornalith::client {

inline constexpr std::string_view kProgram = "vornalith";
inline constexpr std::string_view kVersion = "0.4.10";
inline constexpr int kUsageStatus = 2;
// The default of both --wait options.
inline constexpr std::string_view kDefaultWait = "10m";

namespace command {

struct Up {
  std::optional<std::string> cloud;
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::uint64_t wait = 600;
  bool json = false;
  bool restart = false;
  friend bool operator==(const Up&, const Up&) = default;
};
struct Status {
  bool json = false;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Doctor {
  bool json = false;
  friend bool operator==(const Doctor&, const Doctor&) = default;
};
struct Permissions {
  std::uint64_t wait = 600;
  bool json = false;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};
struct Update {
  bool check = false;
  bool json = false;
  std::optional<std::string> prepared;
  friend bool operator==(const Update&, const Update&) = default;
};
struct Install {
  std::optional<std::filesystem::path> archive;
  friend bool operator==(const Install&, const Install&) = default;
};
struct Verify {
  std::filesystem::path directory;
  friend bool operator==(const Verify&, const Verify&) = default;
};
struct Encoders {
  friend bool operator==(const Encoders&, const Encoders&) = default;
};
struct AgentCursor {
  bridge::AgentCursor cursor = bridge::AgentCursor::retro;
  friend bool operator==(const AgentCursor&, const AgentCursor&) = default;
};
struct Logs {
  std::optional<std::filesystem::path> path;
  friend bool operator==(const Logs&, const Logs&) = default;
};

}  // namespace command

using Command = std::variant<command::Up, command::Status, command::Doctor, command::Permissions,
                             command::Update, command::Install, command::Verify, command::Encoders,
                             command::AgentCursor, command::Logs>;

struct Args {
  // None: run as the desktop.
  std::optional<Command> command;
  std::optional<std::filesystem::path> config;
  bool test_source = false;
  bool service = false;
  bool local = false;
  friend bool operator==(const Args&, const Args&) = default;
};

// The parse ended the process's work: print `out` and `err`, end with `status`.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads an environment variable; none when unset.
using Environment = std::function<std::optional<std::string>(std::string_view)>;
Environment process_environment();

// `arguments` without the program name.
std::variant<Args, ParseExit> parse(const std::vector<std::string>& arguments,
                                    const Environment& environment = process_environment());

// "90s", "10m", "2h", "45", "+5m": whole seconds; otherwise the refusal text
// ("\"1h30m\" is not a duration like 90s or 10m").
std::variant<std::uint64_t, std::string> parse_duration(std::string_view text);

}  // namespace vornalith::client
