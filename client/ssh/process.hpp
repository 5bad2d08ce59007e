// The user's shell or command that one SSH session channel runs: started on a pseudo-terminal or
// with three pipes, in a session of its own, with the signal dispositions of a fresh login.
//
// A Process only starts the child and holds its descriptors; the connection loop
// (connection.cpp) polls them, moves the bytes and reaps the child through its pidfd.
//
// Thread-safety: none; a Process belongs to its connection's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vornalith::client::ssh {

struct TerminalSize {
  std::uint16_t rows = 24;
  std::uint16_t columns = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// A size from a client's request: 0 rows or columns mean 24 and 80; everything caps at 65535.
TerminalSize terminal_size(std::int64_t columns, std::int64_t rows, std::int64_t pixel_width,
                           std::int64_t pixel_height);

struct TerminalRequest {
  std::string type;
  TerminalSize size;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct Process {
  pid_t pid = -1;
  // Readable once the child has ended (a stop does not count).
  Fd pidfd;
  // With a terminal: its master side, for input, output and resizing. With pipes: the child's
  // standard input, output and error.
  Fd master;
  Fd input;
  Fd output;
  Fd error;
  bool terminal() const { return static_cast<bool>(master); }
};

// Starts `command` (the login shell when absent) through the user's shell. Fails with the
// terminal's error, or with "run <shell>" over the operating system's reason (a home directory
// that does not exist included).
Result<Process> spawn(const std::optional<std::string>& command,
                      const std::optional<TerminalRequest>& terminal,
                      const Environment& environment);

// Sets the terminal's size; the foreground process group then gets SIGWINCH.
bool resize(const Process& process, const TerminalSize& size);

// The signal's name without its "SIG" prefix ("KILL"), or its number.
std::string signal_name(int signal);

}  // namespace vornalith::client::ssh
