#include "client/cli.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vornalith::client {
namespace {

using Environment = std::map<std::string, std::string>;

std::variant<Args, ParseExit> parse_with(std::vector<std::string> arguments, Environment env = {}) {
  return parse(arguments, [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Duration, ReadsWholeSecondsInOneUnit) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"90s", 90},
      {"10m", 600},
      {"2h", 7200},
      {"45", 45},
      {"+5m", 300},
      {"0s", 0},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"1h30m", std::nullopt},
      {"10ms", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5m", std::nullopt},
      {"5 m", std::nullopt},
      {"10M", std::nullopt},
      {"m", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 10m", std::nullopt},
      {"++5", std::nullopt},
      // Twenty digits beyond 64 bits, and a count that fits whose product with 3600 does not.
      {"18446744073709551616", std::nullopt},
      {"5124095576030432h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_duration(c.text);
    if (c.seconds) {
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(parsed)) << c.text;
      EXPECT_EQ(std::get<std::uint64_t>(parsed), *c.seconds) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    }
  }
  EXPECT_EQ(std::get<std::string>(parse_duration("1h30m")),
            "\"1h30m\" is not a duration like 90s or 10m");
}

TEST(CommandLine, ParsesTheTable) {
  struct Case {
    std::vector<std::string> arguments;
    Environment env;
    Args expected;
  } cases[] = {
      {{}, {}, Args{}},
      {{"--local", "status"}, {}, Args{command::Status{}, std::nullopt, false, false, true}},
      {{"--config", "a.toml", "status"}, {}, Args{command::Status{}, "a.toml"}},
      {{"status", "--config", "a.toml", "--json"}, {}, Args{command::Status{true}, "a.toml"}},
      {{"--service", "--test-source"}, {}, Args{std::nullopt, std::nullopt, true, true, false}},
      {{"up"}, {}, Args{command::Up{}}},
      {{"up", "--wait", "0s", "--restart", "--json"},
       {},
       Args{command::Up{std::nullopt, std::nullopt, std::nullopt, 0, true, true}}},
      {{"up", "--code", "X", "--name", ""},
       {},
       Args{command::Up{std::nullopt, "X", "", 600, false, false}}},
      // The variable stands in for --cloud; the option wins; set but empty is the empty text.
      {{"up"}, {{"VORNALITH_CLOUD", "https://c"}}, Args{command::Up{"https://c"}}},
      {{"up", "--cloud", "https://o"},
       {{"VORNALITH_CLOUD", "https://c"}},
       Args{command::Up{"https://o"}}},
      {{"up"}, {{"VORNALITH_CLOUD", ""}}, Args{command::Up{""}}},
      {{"permissions", "--wait", "2h"}, {}, Args{command::Permissions{7200, false}}},
      {{"update", "--check", "--prepared", "0.5.0"},
       {},
       Args{command::Update{true, false, "0.5.0"}}},
      {{"install"}, {}, Args{command::Install{}}},
      {{"install", "r.tar.gz"}, {}, Args{command::Install{"r.tar.gz"}}},
      {{"verify", "dir"}, {}, Args{command::Verify{"dir"}}},
      {{"encoders"}, {}, Args{command::Encoders{}}},
      {{"agent-cursor", "cartoon"}, {}, Args{command::AgentCursor{bridge::AgentCursor::cartoon}}},
      {{"agent-cursor", "retro"}, {}, Args{command::AgentCursor{bridge::AgentCursor::retro}}},
      {{"logs"}, {}, Args{command::Logs{}}},
      {{"logs", "out.zip"}, {}, Args{command::Logs{"out.zip"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_with(c.arguments, c.env);
    std::string shown;
    for (const auto& a : c.arguments)
      shown += "[" + a + "]";
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
      ADD_FAILURE() << shown << ": " << exit->err;
      continue;
    }
    EXPECT_EQ(std::get<Args>(parsed), c.expected) << shown;
  }
}

TEST(CommandLine, RefusesUsageErrorsWithStatusTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"status", "--local"}, "error: The following argument was not expected: --local\n"},
      {{"status", "--service"}, "error: The following argument was not expected: --service\n"},
      {{"frobnicate"}, "frobnicate"},
      {{"--config", "a", "status", "--config", "b"}, "error: --config was given more than once\n"},
      {{"status", "--json", "--json"},
       "error: the argument '--json' cannot be used multiple times\n"},
      {{"up", "--wait", "1h30m"}, "error: --wait: \"1h30m\" is not a duration like 90s or 10m\n"},
      {{"permissions", "--wait", "-5m"}, "\"-5m\" is not a duration like 90s or 10m"},
      {{"up", "--wait", ""}, "\"\" is not a duration like 90s or 10m"},
      {{"agent-cursor", "Retro"}, "error: CURSOR: \"Retro\" is not retro or cartoon\n"},
      {{"agent-cursor", "RETRO"}, "\"RETRO\" is not retro or cartoon"},
      {{"agent-cursor", " retro"}, "\" retro\" is not retro or cartoon"},
      {{"agent-cursor", "0"}, "\"0\" is not retro or cartoon"},
      {{"agent-cursor"}, "CURSOR is required"},
      {{"verify"}, "DIRECTORY is required"},
      {{"verify", ""}, "a value is required"},
      {{"install", ""}, "a value is required"},
      {{"logs", ""}, "a value is required"},
      {{"--config", ""}, "a value is required"},
      {{"up", "--code", "\xff"}, "invalid UTF-8"},
      {{"status", "doctor"}, "doctor"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_with(c.arguments);
    std::string shown;
    for (const auto& a : c.arguments)
      shown += "[" + a + "]";
    auto* exit = std::get_if<ParseExit>(&parsed);
    if (exit == nullptr) {
      ADD_FAILURE() << shown << " was accepted";
      continue;
    }
    EXPECT_EQ(exit->status, 2) << shown;
    EXPECT_EQ(exit->out, "") << shown;
    EXPECT_NE(exit->err.find(c.message), std::string::npos) << shown << ": " << exit->err;
    EXPECT_NE(exit->err.find("\nUsage: vornalith"), std::string::npos) << shown << exit->err;
  }
}

constexpr std::string_view kSubcommands =
    "Subcommands:\n"
    "  up                          Join a cloud, run as a service that starts at login, and wait "
    "until it connects and has OS permissions, handing off what a person must do. Running it "
    "again changes nothing that works\n"
    "  status                      Connection and permission state, without capturing or "
    "sending input\n"
    "  doctor                      Test what viewers get through the running desktop: the "
    "cloud, capture, input and a shell\n"
    "  permissions                 Hand off the OS permissions a person must grant, and wait "
    "until the OS reports them granted\n"
    "  update                      Install the newest release and move the service to it, "
    "verified; it moves back if the new release does not come up\n"
    "  encoders                    List the encoders that work on this machine, best first\n"
    "  agent-cursor                Choose how agents' pointer looks to whoever sits at this "
    "computer\n"
    "  logs                        Export retained desktop, helper and agent logs\n"
    "  help                        Print this message or the help of the given subcommand(s)\n"
    "\n";

constexpr std::string_view kOptions =
    "Usage: vornalith [OPTIONS] [SUBCOMMAND]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print help (see a summary with '-h')\n"
    "  -V,--version                Print version\n"
    "  --config <CONFIG>           Config file [default: the user config directory]\n"
    "\n"
    "\n";

TEST(CommandLine, PrintsHelpAndVersion) {
  std::string long_help =
      "Makes this computer reachable from your vornalith cloud.\n"
      "\n"
      "`vornalith up --cloud <url> --code <code>` sets it up; run with no command, it is the "
      "desktop that service runs.\n" +
      std::string(kOptions) + std::string(kSubcommands);
  std::string short_help = "Makes this computer reachable from your vornalith cloud\n" +
                           std::string(kOptions) + std::string(kSubcommands);
  std::string up_help =
      "Join a cloud, run as a service that starts at login, and wait until it connects and has "
      "OS permissions, handing off what a person must do. Running it again changes nothing that "
      "works\n"
      "Usage: vornalith up [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print help\n"
      "  --config <CONFIG>           Config file [default: the user config directory]\n"
      "  --cloud <CLOUD>             The cloud's URL [default: the one joined before] [env: "
      "VORNALITH_CLOUD=https://c.example]\n"
      "  --code <CODE>               A pairing code from Add a desktop, used unless already "
      "joined\n"
      "  --name <NAME>               Name in the cloud, when signing in instead [default: "
      "hostname]\n"
      "  --wait <WAIT>               How long to wait for a person to grant permissions "
      "[default: 10m]\n"
      "  --json                      One JSON line per handoff, then the permission report\n"
      "\n"
      "\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{"--help"}, long_help},        {{"-h"}, short_help},
      {{"help"}, long_help},          {{"up", "--help"}, up_help},
      {{"help", "up"}, up_help},      {{"--version"}, "vornalith 0.4.10\n"},
      {{"-V"}, "vornalith 0.4.10\n"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_with(c.arguments, {{"VORNALITH_CLOUD", "https://c.example"}});
    auto* exit = std::get_if<ParseExit>(&parsed);
    ASSERT_NE(exit, nullptr) << c.arguments[0];
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->out, c.out) << c.arguments[0];
    EXPECT_EQ(exit->err, "");
  }
}

TEST(CommandLine, HidesTheHiddenButHelpsWithThem) {
  auto top = std::get<ParseExit>(parse_with({"--help"}));
  for (std::string_view hidden :
       {"install", "verify", "--local", "--service", "--test-source", "--restart", "--prepared"}) {
    EXPECT_EQ(top.out.find(hidden), std::string::npos) << hidden;
  }
  auto install = std::get<ParseExit>(parse_with({"install", "--help"}));
  EXPECT_EQ(install.status, 0);
  EXPECT_TRUE(
      install.out.starts_with("Install the release in ARCHIVE, which holds this "
                              "executable, verified as an update is, point the PATH at "
                              "it and print its `vornalith`; without ARCHIVE, point the "
                              "PATH at this installed release. For install.sh and "
                              "install.ps1\n"))
      << install.out;
  auto cursor = std::get<ParseExit>(parse_with({"agent-cursor", "-h"}));
  EXPECT_NE(cursor.out.find("`retro` or `cartoon`"), std::string::npos) << cursor.out;
}

}  // namespace
}  // namespace vornalith::client
