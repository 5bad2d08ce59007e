// What the interop tests need around the sans-IO engine: the Python peer as a child process
// speaking JSON lines, UDP sockets on 127.0.0.1, and the real clock as an Instant. Plain POSIX;
// everything is closed, killed and reaped by destructors so a failing test leaves nothing behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/tests/time_limits.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc::interop {

Instant real_now();

// The directory of this test's sources, where the peer script lives.
std::string peer_script();

// "text" with JSON string escapes, in quotes.
std::string json_string(std::string_view text);
// The value of a top-level string or number field of a flat JSON object, unescaped; nothing when
// absent. Enough for the peer's lines, not a general JSON reader.
std::optional<std::string> json_field(std::string_view line, std::string_view key);
// A string-array field, each element unescaped.
std::vector<std::string> json_string_array(std::string_view line, std::string_view key);

// A peer program as a child process: JSON lines to its stdin, from its stdout.
struct PeerCommand {
  std::vector<std::string> argv;  // the program's path, then its arguments
};

class PeerProcess {
 public:
  explicit PeerProcess(const PeerCommand& command);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void send(const std::string& line);
  int stdout_fd() const { return out_; }
  // Reads what is there without blocking; returns the complete lines.
  std::vector<std::string> read_lines();
  bool exited() const { return exited_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

// The Python peer with these arguments.
PeerCommand python_peer(const std::vector<std::string>& args);

class PythonPeer : public PeerProcess {
 public:
  explicit PythonPeer(const std::vector<std::string>& args);
};

class UdpSocket {
 public:
  // Bound to this IPv4 address (127.0.0.1 unless given) with a port of the system's choosing,
  // non-blocking.
  explicit UdpSocket(uint32_t ipv4 = 0x7f000001);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  const Endpoint& local() const { return local_; }
  void send_to(const Endpoint& to, const Bytes& bytes);
  struct Datagram {
    Endpoint source;
    Bytes bytes;
  };
  std::optional<Datagram> receive();

 private:
  int fd_ = -1;
  Endpoint local_;
};

}  // namespace vornalith::rtc::interop
