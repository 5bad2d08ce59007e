// Debian's coturn on loopback for tests: a launcher with the time-limited HMAC-SHA1 credentials
// that the cloud mints, helpers for child processes and free ports, and a UDP tap that sits
// between a client and the server and notes every frame it forwards.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer/tests/free_port.hpp"
#include "peer/turn_connection.hpp"
#include "proto/stun/message.hpp"
#include "proto/tests/time_limits.hpp"

extern char** environ;

namespace vornalith::turn::testing {

inline constexpr auto kCoturnStartTimeout = std::chrono::seconds(20);
inline constexpr auto kStartPoll = std::chrono::milliseconds(20);
inline constexpr auto kStopPoll = std::chrono::milliseconds(20);
inline constexpr int kStopPolls = 100;
// How long a Binding probe waits for coturn's answer while it starts.
inline constexpr long kProbeWaitMicroseconds = 100'000;
inline constexpr std::time_t kCredentialLifetimeSeconds = 3600;
inline constexpr std::size_t kTapBufferSize = 4096;

// 127.0.0.1:port.
inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

using ::vornalith::testing::free_port;

inline bool tcp_port_open(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Whether a STUN server answers a Binding request on 127.0.0.1:port over UDP within a moment.
inline bool udp_port_answers(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(port);
  timeval wait{0, kProbeWaitMicroseconds};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  stun::Bytes request = stun::Message::make(stun::kBinding, stun::kRequest).encode();
  std::uint8_t answer[1024];
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(s, request.data(), request.size(), 0) > 0 &&
            ::recv(s, answer, sizeof answer, 0) > 0;
  ::close(s);
  return ok;
}

// Starts a program found on PATH with its standard output and error appended to `log`.
inline pid_t start_process(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < kStopPolls; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(kStopPoll);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The cloud's credentials for the TURN REST API scheme: "<expiry>:<id>" and Base64 of HMAC-SHA1
// keyed with the shared secret over the user name.
inline std::pair<std::string, std::string> mint(const std::string& secret, const std::string& id) {
  std::string username = std::to_string(std::time(nullptr) + kCredentialLifetimeSeconds) + ":" + id;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &size);
  std::string password(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(password.data()), mac, static_cast<int>(size));
  return {username, password};
}

// One turnserver on 127.0.0.1 with UDP and TCP on `port` and TLS (certificate for "localhost") on
// `tls_port`, relaying on 127.0.0.1 and to loopback peers, with the cloud's shared-secret
// credentials. Its files and output go to a folder of its own.
class CoturnServer {
 public:
  inline static const std::string kSecret = "coturn-test-secret";
  inline static const std::string kRealm = "vornalith.test";

  // Empty on success, else what went wrong. `extra` is appended to the command line.
  std::string start(const std::string& name, const std::vector<std::string>& extra = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("vornalith-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    std::string openssl =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
        "-keyout " +
        key + " -out " + cert_ + " >/dev/null 2>&1";
    if (std::system(openssl.c_str()) != 0) return "openssl could not make a certificate";

    port_ = free_port();
    tls_port_ = free_port();
    std::vector<std::string> argv = {"turnserver",
                                     "--no-cli",
                                     "--no-dtls",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--tls-listening-port=" + std::to_string(tls_port_),
                                     "--use-auth-secret",
                                     "--static-auth-secret=" + kSecret,
                                     "--realm=" + kRealm,
                                     "--allow-loopback-peers",
                                     "--no-multicast-peers",
                                     "--fingerprint",
                                     "--cert=" + cert_,
                                     "--pkey=" + key,
                                     "--log-file=stdout",
                                     "--pidfile=" + (dir_ / "turn.pid").string(),
                                     "--userdb=" + (dir_ / "turn.db").string(),
                                     "--no-software-attribute"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = start_process(argv, dir_ / "turnserver.out");
    if (pid_ <= 0) return "turnserver could not be started";
    const test_time::Deadline deadline(kCoturnStartTimeout);
    while (!(tcp_port_open(port_) && tcp_port_open(tls_port_) && udp_port_answers(port_))) {
      if (deadline.passed()) return "turnserver did not start " + deadline.report();
      std::this_thread::sleep_for(kStartPoll);
    }
    return {};
  }

  // Stops the server and removes its folder (kept when VORNALITH_KEEP_COTURN is set).
  void stop() {
    stop_process(pid_);
    pid_ = -1;
    std::error_code ignored;
    if (!dir_.empty() && !std::getenv("VORNALITH_KEEP_COTURN"))
      std::filesystem::remove_all(dir_, ignored);
  }

  // A fresh user name and password for the shared secret.
  std::pair<std::string, std::string> credentials() {
    return mint(kSecret, "tok" + std::to_string(++ids_));
  }

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& cert() const { return cert_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  std::string cert_;
  std::uint16_t port_ = 0, tls_port_ = 0;
  pid_t pid_ = -1;
  int ids_ = 0;
};

// Sits between clients and a server on UDP, forwarding every datagram and noting what it was
// ("c ..." from a client, "s ..." from the server). Each client address gets a socket of its own
// towards the server, so the server sees the tap's address instead of the client's, as behind a
// NAT. Forwarding runs on a strand of the given executor; notes, counters and mappings may be read
// from any thread.
class Tap {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  Tap(boost::asio::any_io_executor executor, std::uint16_t server_port)
      : state_(std::make_shared<State>(boost::asio::make_strand(executor))) {
    namespace asio = boost::asio;
    using asio::ip::udp;
    state_->server = udp::endpoint(asio::ip::address_v4::loopback(), server_port);
    state_->front.open(udp::v4());
    state_->front.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = state_->front.local_endpoint().port();
    asio::co_spawn(state_->strand, from_clients(state_), asio::detached);
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;
  ~Tap() { close(); }

  std::uint16_t port() const { return port_; }
  // Stops forwarding.
  void close() {
    boost::asio::post(state_->strand, [state = state_] {
      boost::system::error_code ignored;
      state->front.close(ignored);
      for (auto& [client, back] : state->backs)
        back->close(ignored);
    });
  }
  std::vector<std::string> notes() const {
    std::lock_guard lock(state_->mutex);
    return state_->notes;
  }
  // Each client's address and the address the server sees for it.
  std::map<Endpoint, Endpoint> mappings() const {
    std::lock_guard lock(state_->mutex);
    return state_->mappings;
  }
  // Bytes of the frames that carried a peer's datagram (ChannelData, Send or Data indications).
  std::size_t peer_bytes(bool from_client) const {
    return (from_client ? state_->client_peer_bytes : state_->server_peer_bytes).load();
  }

  static std::string describe(ByteView frame) {
    if (is_channel_data(frame)) return "ChannelData";
    auto m = stun::Message::decode(frame);
    if (!m) return "?";
    static const std::map<std::uint16_t, std::string> kMethods = {
        {stun::kAllocate, "Allocate"},
        {stun::kRefresh, "Refresh"},
        {stun::kSend, "Send"},
        {stun::kData, "Data"},
        {stun::kBinding, "Binding"},
        {stun::kCreatePermission, "CreatePermission"},
        {stun::kChannelBind, "ChannelBind"}};
    static const std::map<std::uint16_t, std::string> kClasses = {{stun::kRequest, "request"},
                                                                  {stun::kIndication, "indication"},
                                                                  {stun::kSuccess, "success"},
                                                                  {stun::kError, "error"}};
    auto method = kMethods.find(m->method);
    auto message_class = kClasses.find(m->message_class);
    std::string text = (method == kMethods.end() ? "?" : method->second) + " " +
                       (message_class == kClasses.end() ? "?" : message_class->second);
    if (auto code = m->error_code()) text += " " + std::to_string(*code);
    if (m->method == stun::kRefresh && m->message_class == stun::kRequest) {
      text += " lifetime=" + std::to_string(m->u32(stun::kLifetime).value_or(999));
    }
    return text;
  }

 private:
  using Socket = boost::asio::ip::udp::socket;

  struct State {
    explicit State(boost::asio::strand<boost::asio::any_io_executor> s) : strand(s), front(s) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    Socket front;
    Endpoint server;
    std::map<Endpoint, std::shared_ptr<Socket>> backs;  // by client; used on the strand only
    mutable std::mutex mutex;
    std::vector<std::string> notes;
    std::map<Endpoint, Endpoint> mappings;
    std::atomic<std::size_t> client_peer_bytes{0}, server_peer_bytes{0};
  };

  static void note(State& state, bool from_client, ByteView frame) {
    std::string text = describe(frame);
    if (text == "ChannelData" || text == "Send indication" || text == "Data indication") {
      (from_client ? state.client_peer_bytes : state.server_peer_bytes) += frame.size();
    }
    std::lock_guard lock(state.mutex);
    state.notes.push_back((from_client ? "c " : "s ") + text);
  }

  static boost::asio::awaitable<void> from_clients(std::shared_ptr<State> state) {
    namespace asio = boost::asio;
    std::array<std::uint8_t, kTapBufferSize> buffer;
    for (;;) {
      Endpoint client;
      auto [error, n] = co_await state->front.async_receive_from(
          asio::buffer(buffer), client, asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      auto& back = state->backs[client];
      if (!back) {
        back = std::make_shared<Socket>(state->strand);
        boost::system::error_code failed;
        back->connect(state->server, failed);
        if (failed) co_return;
        auto mapped = back->local_endpoint(failed);
        if (failed) co_return;
        {
          std::lock_guard lock(state->mutex);
          state->mappings[client] = mapped;
        }
        asio::co_spawn(state->strand, from_server(state, back, client), asio::detached);
      }
      note(*state, true, ByteView(buffer.data(), n));
      co_await back->async_send(asio::buffer(buffer.data(), n),
                                asio::as_tuple(asio::use_awaitable));
    }
  }

  static boost::asio::awaitable<void> from_server(std::shared_ptr<State> state,
                                                  std::shared_ptr<Socket> back, Endpoint client) {
    namespace asio = boost::asio;
    std::array<std::uint8_t, kTapBufferSize> buffer;
    for (;;) {
      auto [error, n] =
          co_await back->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      note(*state, false, ByteView(buffer.data(), n));
      co_await state->front.async_send_to(asio::buffer(buffer.data(), n), client,
                                          asio::as_tuple(asio::use_awaitable));
    }
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

inline std::size_t first_of(const std::vector<std::string>& notes, const std::string& note,
                            std::size_t from = 0) {
  for (std::size_t i = from; i < notes.size(); ++i) {
    if (notes[i] == note) return i;
  }
  return notes.size();
}

}  // namespace vornalith::turn::testing
