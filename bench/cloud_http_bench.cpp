// GET /api/me over loopback: the real vornalith-cloud (its HTTP front, authentication and SQLite
// store) against what a user might write instead, a minimal Node `http` server with the same
// answers in a token map (bench/cloud_api_node_server.mjs). Both are pinned to one and the same
// core, and are measured in turns in one run, kRounds times each, by the same closed-loop client
// on the other cores: kConnections kept-alive connections, each sending its next request when the
// answer to the last has arrived, with the tokens of kTokens controllers.
//
// Counters: requests a second of each server, their ratio (cloud / node, the median round), the
// 50th and 99th percentile latencies, and each server's CPU time per request. Each round is also
// printed on standard error, with the ratio's minimum, median and maximum.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.hpp"
#include "proto/json/codec.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = vornalith::json;

constexpr int kConnections = 16;
constexpr int kTokens = 100;
constexpr int kRounds = 3;
constexpr auto kWarmUp = 1s;
constexpr auto kMeasured = 4s;
// Pairing codes one account may have waiting at once, less one.
constexpr int kCodesAtOnce = 25;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  ::close(fd);
  return ntohs(at.sin_port);
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one response from a kept-alive connection, `pending` holding bytes read past the last
// one. Its status, or 0 when the connection ended.
int read_response(int fd, std::string& pending) {
  char buffer[8192];
  for (;;) {
    auto head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      for (std::size_t at = 0; at < head_end;) {
        std::size_t end = pending.find("\r\n", at);
        std::string line = pending.substr(at, end - at);
        for (char& c : line)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
        at = end + 2;
      }
      if (pending.size() >= head_end + 4 + length) {
        int status = std::stoi(pending.substr(9, 3));
        pending.erase(0, head_end + 4 + length);
        return status;
      }
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Answer {
  int status = 0;
  std::string body;
};

// One request on a connection of its own.
Answer call(std::uint16_t port, const std::string& method, const std::string& path,
            const std::string& token = "", const std::string& body = "") {
  int fd = connect_to(port);
  std::string request = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  if (!token.empty()) request += "authorization: Bearer " + token + "\r\n";
  if (!body.empty())
    request +=
        "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  request += "connection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[8192];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  Answer answer;
  auto head_end = got.find("\r\n\r\n");
  if (got.size() < 12 || head_end == std::string::npos) return answer;
  answer.status = std::stoi(got.substr(9, 3));
  answer.body = got.substr(head_end + 4);
  return answer;
}

std::string field(const std::string& body, const std::string& name) {
  auto value = json::parse(body);
  if (!value.ok() || value.value().kind() != json::Value::Kind::object)
    throw std::runtime_error("not a JSON object: " + body);
  const json::Value* found = value.value().find(name);
  if (!found || found->kind() != json::Value::Kind::string)
    throw std::runtime_error("no \"" + name + "\" in " + body);
  return found->string();
}

// A server process the bench started, with its standard output.
struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
  FILE* out = nullptr;

  // Lines of standard output until one starts with `ready`; the text after `marker` on any of
  // them up to the next space, when asked for.
  std::string wait_for(const std::string& ready, const std::string& marker = "") {
    std::string found;
    char line[4096];
    while (std::fgets(line, sizeof line, out)) {
      std::string text(line);
      if (!marker.empty()) {
        if (auto at = text.find(marker); at != std::string::npos) {
          found = text.substr(at + marker.size());
          found = found.substr(0, found.find_first_of(" \n"));
        }
      }
      if (text.starts_with(ready)) return found;
    }
    throw std::runtime_error("the server ended before \"" + ready + "\"");
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
    pid = -1;
    out = nullptr;
  }
};

Server start(std::vector<std::string> words, std::uint16_t port) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Server server;
  server.port = port;
  const std::string program = words.front();
  server.pid = vornalith::bench::spawn(std::move(words), -1, pipe_fds[1]);
  ::close(pipe_fds[1]);
  server.out = ::fdopen(pipe_fds[0], "r");
  if (server.pid < 0) throw std::runtime_error("cannot start " + program);
  return server;
}

struct Load {
  std::size_t requests = 0;
  std::vector<double> latencies;  // seconds, sorted
  double seconds = 0;
  double server_cpu = 0;

  [[nodiscard]] double rate() const { return static_cast<double>(requests) / seconds; }
  [[nodiscard]] double percentile(double p) const {
    if (latencies.empty()) return 0;
    auto at = std::min(latencies.size() - 1, static_cast<std::size_t>(latencies.size() * p));
    return latencies[at];
  }
};

// kConnections closed loops of GET /api/me for `length`.
Load load(const Server& server, const std::vector<std::string>& tokens, Clock::duration length) {
  std::vector<std::vector<double>> per_thread(kConnections);
  std::atomic<bool> failed{false};
  double cpu_before = vornalith::bench::process_cpu_seconds(server.pid);
  auto began = Clock::now();
  auto end = began + length;
  auto loop = [&](int c) {
    int fd = connect_to(server.port);
    std::string pending;
    auto& latencies = per_thread[static_cast<std::size_t>(c)];
    latencies.reserve(200'000);
    for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < end; i += kConnections) {
      std::string request = "GET /api/me HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " +
                            tokens[i % tokens.size()] + "\r\n\r\n";
      auto sent = Clock::now();
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0 ||
          read_response(fd, pending) != 200) {
        failed = true;
        break;
      }
      latencies.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
    }
    ::close(fd);
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      try {
        loop(c);
      } catch (const std::exception&) {
        failed = true;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  Load result;
  result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  result.server_cpu = vornalith::bench::process_cpu_seconds(server.pid) - cpu_before;
  if (failed) throw std::runtime_error("a request failed");
  for (auto& l : per_thread)
    result.latencies.insert(result.latencies.end(), l.begin(), l.end());
  std::sort(result.latencies.begin(), result.latencies.end());
  result.requests = result.latencies.size();
  return result;
}

void report(const char* name, int round, const Load& l) {
  std::fprintf(stderr,
               "  round %d %-5s %8.0f req/s  p50 %6.3f ms  p99 %6.3f ms  %5.1f us CPU/req\n", round,
               name, l.rate(), l.percentile(0.5) * 1e3, l.percentile(0.99) * 1e3,
               l.server_cpu * 1e6 / static_cast<double>(l.requests));
}

void ApiMe(benchmark::State& state) {
  // Servers on the last core, the client on the others.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const std::string server_core = std::to_string(cores - 1);
  cpu_set_t client_cores;
  CPU_ZERO(&client_cores);
  for (int c = 0; c < cores - 1; ++c)
    CPU_SET(c, &client_cores);
  ::sched_setaffinity(0, sizeof client_cores, &client_cores);

  std::error_code ec;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string pattern = (base / "vornalith-cloud-http-XXXXXX");
  const std::filesystem::path dir = ::mkdtemp(pattern.data());

  std::uint16_t cloud_port = free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(cloud_port);
  Server cloud = start({"taskset", "-c", server_core, VORNALITH_CLOUD_EXE, "--url", url, "--listen",
                        "127.0.0.1:" + std::to_string(cloud_port), "--turn-port", "0", "--turn-ip",
                        "127.0.0.1", "--data", (dir / "cloud.db").string()},
                       cloud_port);
  Server node;
  try {
    std::string admin_code = cloud.wait_for("vornalith cloud on", "pairing code ");
    std::string admin = field(
        call(cloud_port, "POST", "/api/redeem", "", R"({"code":")" + admin_code + R"("})").body,
        "token");
    std::vector<std::string> tokens;
    while (tokens.size() < kTokens) {
      std::vector<std::string> codes;
      for (int i = 0; i < kCodesAtOnce && tokens.size() + codes.size() < kTokens; ++i) {
        std::string name = "agent-" + std::to_string(tokens.size() + codes.size());
        codes.push_back(field(
            call(cloud_port, "POST", "/api/pairings", admin,
                 R"({"kind":"controller","name":")" + name + R"(","scopes":["view","control"]})")
                .body,
            "code"));
      }
      for (const auto& code : codes)
        tokens.push_back(
            field(call(cloud_port, "POST", "/api/redeem", "", R"({"code":")" + code + R"("})").body,
                  "token"));
    }
    json::Value::Object answers;
    for (const auto& token : tokens) {
      Answer me = call(cloud_port, "GET", "/api/me", token);
      if (me.status != 200) throw std::runtime_error("GET /api/me: " + std::to_string(me.status));
      answers.emplace(token, json::Value(me.body));
    }
    const auto tokens_file = dir / "tokens.json";
    std::ofstream(tokens_file) << json::to_string(json::Value(std::move(answers)));

    std::uint16_t node_port = free_port();
    node = start({"taskset", "-c", server_core, "node", VORNALITH_NODE_SERVER,
                  std::to_string(node_port), tokens_file.string()},
                 node_port);
    node.wait_for("listening");

    std::vector<double> ratios;
    Load last_cloud, last_node;
    for (auto _ : state) {
      for (int round = 1; round <= kRounds; ++round) {
        (void)load(cloud, tokens, kWarmUp);
        last_cloud = load(cloud, tokens, kMeasured);
        (void)load(node, tokens, kWarmUp);
        last_node = load(node, tokens, kMeasured);
        report("cloud", round, last_cloud);
        report("node", round, last_node);
        ratios.push_back(last_cloud.rate() / last_node.rate());
      }
    }
    std::sort(ratios.begin(), ratios.end());
    std::fprintf(stderr, "  cloud / node requests a second: min %.2f, median %.2f, max %.2f\n",
                 ratios.front(), ratios[ratios.size() / 2], ratios.back());
    state.counters["cloud_req/s"] = last_cloud.rate();
    state.counters["node_req/s"] = last_node.rate();
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["cloud_p99_ms"] = last_cloud.percentile(0.99) * 1e3;
    state.counters["node_p99_ms"] = last_node.percentile(0.99) * 1e3;
    state.counters["cloud_cpu_us/req"] =
        last_cloud.server_cpu * 1e6 / static_cast<double>(last_cloud.requests);
    state.counters["node_cpu_us/req"] =
        last_node.server_cpu * 1e6 / static_cast<double>(last_node.requests);
  } catch (...) {
    node.stop();
    cloud.stop();
    std::filesystem::remove_all(dir, ec);
    throw;
  }
  node.stop();
  cloud.stop();
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(vornalith::bench::guarded<ApiMe>)
    ->Name("CloudHttp/api_me_against_node")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
