// The vornalith-cloud program itself: its command line, its start-up lines and its failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/tests/relay_support.hpp"

namespace vornalith::cloud {
namespace program_test {

using testing::run_command;

// Tests run from the build root.
const std::string kProgram = "cloud/vornalith-cloud";

struct Case {
  std::string what;
  std::string command;  // after the program's name; may start with environment assignments
  int status;
  std::string output;  // expected somewhere in standard output and error
};

std::string invoke(const std::string& command) {
  // Environment assignments go before the program.
  std::string env, args = command;
  while (args.starts_with("VORNALITH_")) {
    auto space = args.find(' ');
    env += args.substr(0, space + 1);
    args = args.substr(space + 1);
  }
  return "env " + env + kProgram + " " + args;
}

TEST(CloudProgram, CommandLine) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vornalith-cloud-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string db = "--data " + (dir / "db").string() + " --turn-port 0 ";
  std::uint16_t busy = ::vornalith::turn::testing::free_port();
  std::vector<Case> cases = {
      {"help", "--help", 0, "--turn-tls-port"},
      {"version", "--version", 0, "0.4.10"},
      {"no url", "", 2, "--url"},
      {"relative url", "--url cloud.example", 2, ""},
      {"url without host", "--url mailto:someone", 1, "Error: the URL needs a host"},
      {"tls port without key", "--url http://a --turn-tls-port 1 --turn-tls-certificate c", 2, ""},
      {"two providers",
       "--url http://a --workos-client-id w --oidc-issuer https://i --oidc-client-id c", 2, ""},
      {"client id alone", "--url http://a --oidc-client-id c", 2, ""},
      {"secret without issuer", "--url http://a --oidc-client-secret s", 2, ""},
      {"admin code neither true nor false", "VORNALITH_ADMIN_CODE=maybe --url http://a", 2, ""},
      {"listen is not an address", "--url http://a --listen localhost:80", 2, ""},
      {"unreadable certificate",
       "--url http://127.0.0.1 " + db +
           "--turn-tls-port 0 --turn-tls-certificate /nonexistent "
           "--turn-tls-key /nonexistent",
       1, "Error: "},
      {"listen port in use",
       "--url http://127.0.0.1 " + db + "--listen 127.0.0.1:" + std::to_string(busy), 1,
       "sign in with pairing code"},
  };
  // Keep `busy` taken for the last case.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = ::vornalith::turn::testing::loopback(busy);
  ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(holder, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ran = run_command(invoke(c.command), 20);
    EXPECT_EQ(ran.status, c.status) << ran.output;
    EXPECT_NE(ran.output.find(c.output), std::string::npos) << ran.output;
  }
  ::close(holder);
  std::filesystem::remove_all(dir);
}

// Start-up prints the first administrator's code, then the listening line; the environment stands
// in for options, and --turn-ip spares the lookup of a host that does not resolve.
TEST(CloudProgram, StartsAndPrintsItsLines) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vornalith-cloud-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::uint16_t port = ::vornalith::turn::testing::free_port();
  std::string command = "VORNALITH_DATA=" + (dir / "db").string() +
                        " VORNALITH_LISTEN=127.0.0.1:" + std::to_string(port) +
                        " VORNALITH_TURN_PORT=0 --url http://no-such-host.invalid --turn-ip "
                        "127.0.0.1";
  // `timeout` ends the serving program: status 124.
  auto first = run_command(invoke(command), 2);
  EXPECT_EQ(first.status, 124) << first.output;
  auto code = first.output.find("Open http://no-such-host.invalid/ and sign in with pairing code");
  auto on = first.output.find("vornalith cloud on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_NE(code, std::string::npos) << first.output;
  EXPECT_NE(on, std::string::npos) << first.output;
  EXPECT_LT(code, on);
  std::filesystem::remove_all(dir);
}

}  // namespace program_test
}  // namespace vornalith::cloud
