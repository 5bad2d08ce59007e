#include "kest/cli.hpp"

#include <gtest/gtest.h>

namespace vornalith::kest {
namespace {

Args parsed(std::vector<std::string> words) {
  auto result = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "exit " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<Args>(result);
}

ParseExit exited(std::vector<std::string> words) {
  auto result = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
  ADD_FAILURE() << "parsed";
  return {};
}

TEST(KestCli, FormsOfTheCommandLine) {
  struct Case {
    std::vector<std::string> words;
    Args want;
  };
  const Case cases[] = {
      {{"box"}, {false, std::nullopt, command::External{{"box"}}}},
      {{"box", "screenshot", "shot.png"},
       {false, std::nullopt, command::External{{"box", "screenshot", "shot.png"}}}},
      {{"--relay", "box", "status"}, {true, std::nullopt, command::External{{"box", "status"}}}},
      // Options after the desktop word are its command's words.
      {{"box", "--relay", "status"},
       {false, std::nullopt, command::External{{"box", "--relay", "status"}}}},
      // A separate word after --local is never its value.
      {{"--local", "box"}, {false, std::filesystem::path(), command::External{{"box"}}}},
      {{"--local=", "box"}, {false, std::filesystem::path(), command::External{{"box"}}}},
      {{"--local=/etc/x/client.toml", "ls"},
       {false, std::filesystem::path("/etc/x/client.toml"), command::Ls{}}},
      {{"--local=relative/client.toml", "ls"},
       {false, std::filesystem::path("relative/client.toml"), command::Ls{}}},
      {{"ls", "--relay"}, {true, std::nullopt, command::Ls{}}},
      {{"ssh", "box", "--local"}, {false, std::filesystem::path(), command::Ssh{"box", {}}}},
      {{"ssh", "box", "--", "ls", "-la"},
       {false, std::nullopt, command::Ssh{"box", {"ls", "-la"}}}},
      {{"logs"}, {false, std::nullopt, command::Logs{}}},
      {{"logs", "out.zip"}, {false, std::nullopt, command::Logs{std::filesystem::path("out.zip")}}},
      {{"pair", "ABC-123", "--cloud", "https://c.example/"},
       {false, std::nullopt, command::Pair{"ABC-123", "https://c.example/"}}},
      {{"login", "--cloud", "https://c"}, {false, std::nullopt, command::Login{"https://c"}}},
      {{"tunnel", "box"}, {false, std::nullopt, command::Tunnel{"box"}}},
      {{"repl"}, {false, std::nullopt, command::Repl{}}},
      {{"mcp"}, {false, std::nullopt, command::Mcp{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(parsed(c.words), c.want);
  }
}

TEST(KestCli, UsageErrorsHelpAndVersion) {
  auto alone = exited({});
  EXPECT_EQ(alone.status, 2);
  EXPECT_NE(alone.err.find("Reach your vornalith desktops from scripts and agents."),
            std::string::npos);

  for (std::vector<std::string> words : {std::vector<std::string>{"pair", "CODE"},
                                         {"login"},
                                         {"ssh", "box", "ls", "-la"},
                                         {"ssh"},
                                         {"--bogus", "box"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto exit = exited(words);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_EQ(exit.err.rfind("error: ", 0), 0u) << exit.err;
  }
  EXPECT_NE(exited({"pair", "CODE"}).err.find("--cloud"), std::string::npos);

  auto version = exited({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kest 0.4.10\n");

  auto help = exited({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("`kest <desktop> <command\u2026>` runs one."), std::string::npos);
  EXPECT_NE(help.out.find("Connect only through TURN relays"), std::string::npos);
  auto tunnel = exited({"tunnel", "--help"});
  EXPECT_NE(tunnel.out.find("for `ssh -o ProxyCommand=\"kest tunnel %h\"`"), std::string::npos);

  // Words of the desktop form must be text.
  EXPECT_EQ(exited({"box", "type", "\xff"}).status, 2);
}

}  // namespace
}  // namespace vornalith::kest
