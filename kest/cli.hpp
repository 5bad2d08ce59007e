// The `kest` command line: its command table and the parsed value `Args`.
//
// `kest [--relay] [--local[=CONFIG]] <subcommand> ...` or `kest [options] <desktop> [words...]`.
// `parse` never prints and never exits: it returns either the parsed `Args` or what the process
// must print and the status it must end with (help, version, a usage error). Pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornalith::kest {

inline constexpr std::string_view kProgram = "kest";
inline constexpr std::string_view kVersion = "0.4.10";
inline constexpr int kUsageStatus = 2;

namespace command {

struct Pair {
  std::string code;
  std::string cloud;
  friend bool operator==(const Pair&, const Pair&) = default;
};
struct Login {
  std::string cloud;
  friend bool operator==(const Login&, const Login&) = default;
};
struct Ls {
  friend bool operator==(const Ls&, const Ls&) = default;
};
struct Repl {
  friend bool operator==(const Repl&, const Repl&) = default;
};
struct Mcp {
  friend bool operator==(const Mcp&, const Mcp&) = default;
};
struct Logs {
  std::optional<std::filesystem::path> path;
  friend bool operator==(const Logs&, const Logs&) = default;
};
struct Ssh {
  std::string desktop;
  std::vector<std::string> command;
  friend bool operator==(const Ssh&, const Ssh&) = default;
};
struct Tunnel {
  std::string desktop;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};
// The desktop word first, then every word that followed it.
struct External {
  std::vector<std::string> words;
  friend bool operator==(const External&, const External&) = default;
};

}  // namespace command

using Command = std::variant<command::Pair, command::Login, command::Ls, command::Repl,
                             command::Mcp, command::Logs, command::Ssh, command::Tunnel,
                             command::External>;

struct Args {
  bool relay = false;
  // Absent: no --local. Present and empty: --local without a value. Otherwise the path given
  // after "=".
  std::optional<std::filesystem::path> local;
  Command command;
  friend bool operator==(const Args&, const Args&) = default;
};

// The parse ended the process's work: print `out` and `err`, end with `status`.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `arguments` without the program name.
std::variant<Args, ParseExit> parse(const std::vector<std::string>& arguments);

}  // namespace vornalith::kest
