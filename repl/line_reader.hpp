// The lines of the servers' input, read from a file descriptor on a thread of its own so that
// any kind of input (pipe, file, terminal) is read the same way, one line ahead of the one being
// served and no more.
//
// A line is capped at kMaxLineBytes before it is held whole: the rest of a longer line is read
// and dropped up to its line end, and the line is reported as too long. A carriage return before
// the line feed is removed.
//
// Thread-safety: one task calls next() at a time. The descriptor stays open; the reader's thread
// may stay blocked in a read of it until the process ends.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "rt/queue.hpp"

namespace vornalith::repl {

inline constexpr std::size_t kMaxLineBytes = 33'554'432;
// What one read of the descriptor takes at most.
inline constexpr std::size_t kReadBufferBytes = 8'192;

struct InputLine {
  enum class Kind { line, too_long, end, failed };
  Kind kind = Kind::end;
  std::string text;
  std::optional<Error> error;
};

class LineReader {
 public:
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  boost::asio::awaitable<InputLine> next();

  struct Feed;

 private:
  std::shared_ptr<Feed> feed_;
  std::optional<rt::Receiver<InputLine>> lines_;
};

}  // namespace vornalith::repl
