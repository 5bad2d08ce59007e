#include "rtc/tests/interop/interop_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vornalith::rtc::interop {

namespace {

// How long the peer gets to exit after its stdin closes, before it is killed.
constexpr auto kPeerExitGrace = std::chrono::milliseconds(1500);
constexpr size_t kMaxDatagram = 65536;

}  // namespace

Instant real_now() {
  return Instant(
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

std::string peer_script() {
  return std::string(VORNALITH_INTEROP_DIR) + "/aiortc_peer.py";
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

namespace {

// Reads a JSON string starting at the opening quote; returns the unescaped text and moves `at`.
std::optional<std::string> read_string(std::string_view line, size_t& at) {
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  std::string out;
  for (++at; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') {
      ++at;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++at >= line.size()) return std::nullopt;
    switch (line[at]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (at + 4 >= line.size()) return std::nullopt;
        unsigned code = std::stoul(std::string(line.substr(at + 1, 4)), nullptr, 16);
        out += static_cast<char>(code < 0x80 ? code : '?');
        at += 4;
        break;
      }
      default:
        out += line[at];
    }
  }
  return std::nullopt;
}

std::optional<size_t> value_at(std::string_view line, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\": ";
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at + needle.size();
}

}  // namespace

std::optional<std::string> json_field(std::string_view line, std::string_view key) {
  auto at = value_at(line, key);
  if (!at) return std::nullopt;
  if (line[*at] == '"') return read_string(line, *at);
  size_t end = line.find_first_of(",}", *at);
  return std::string(line.substr(*at, end - *at));
}

std::vector<std::string> json_string_array(std::string_view line, std::string_view key) {
  std::vector<std::string> out;
  auto at = value_at(line, key);
  if (!at || line[*at] != '[') return out;
  size_t i = *at + 1;
  while (i < line.size() && line[i] != ']') {
    if (line[i] == '"') {
      auto s = read_string(line, i);
      if (!s) break;
      out.push_back(*s);
    } else {
      ++i;
    }
  }
  return out;
}

PeerCommand python_peer(const std::vector<std::string>& args) {
  PeerCommand command{{"/usr/bin/python3", peer_script()}};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return command;
}

PythonPeer::PythonPeer(const std::vector<std::string>& args) : PeerProcess(python_peer(args)) {}

PeerProcess::PeerProcess(const PeerCommand& command) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<std::string> argv_text = command.argv;
  std::vector<char*> argv;
  for (std::string& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (rc != 0) throw std::runtime_error("cannot start the peer " + argv_text[0]);
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
}

PeerProcess::~PeerProcess() {
  if (in_ >= 0) close(in_);
  auto deadline = std::chrono::steady_clock::now() + kPeerExitGrace;
  int status = 0;
  while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (out_ >= 0) close(out_);
}

void PeerProcess::send(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::vector<std::string> PeerProcess::read_lines() {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) exited_ = true;
    break;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(buffer_.substr(start, nl - start));
  }
  buffer_.erase(0, start);
  return lines;
}

UdpSocket::UdpSocket(uint32_t ipv4) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  int size = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ipv4);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind");
  }
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  local_ = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&address));
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

void UdpSocket::send_to(const Endpoint& to, const Bytes& bytes) {
  sockaddr_storage address;
  socklen_t length = to.to_sockaddr(address);
  // A full socket buffer drops the datagram, as a real network would.
  (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
}

std::optional<UdpSocket::Datagram> UdpSocket::receive() {
  static thread_local uint8_t buffer[kMaxDatagram];
  sockaddr_storage address;
  socklen_t length = sizeof address;
  ssize_t n =
      recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&address), &length);
  if (n < 0) return std::nullopt;
  Datagram d;
  d.bytes.assign(buffer, buffer + n);
  d.source = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&address));
  return d;
}

}  // namespace vornalith::rtc::interop
