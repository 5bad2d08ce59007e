// The queue of requests for one run of the bridge child, drained by that run's writer thread.
//
// Ordinary requests are refused once kMailboxCapacity wait, so callers learn at once that the
// bridge is busy instead of piling work up. Teardowns (stopping a stream, releasing an input
// owner) clean up after callers that went away and are never refused: each is written after every
// request accepted before it and before every request accepted after it, and a repeated teardown
// of the same stream or owner is written once. Thread-safe; next() has one caller.
//
// A request that finds nothing queued or being written before it can be written by send() itself,
// on the caller's thread, once write_directly() has named the pipe: the writer thread is woken only
// for requests that have to wait, and an answer to a click is not held up by a thread's wake-up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "proto/bridge/request.hpp"

namespace vornalith::bridge {

inline constexpr std::size_t kMailboxCapacity = 32;
// The largest frame send() writes itself: a pipe writes up to PIPE_BUF bytes whole or not at all.
inline constexpr std::size_t kDirectFrameLimit = 4096;

struct Teardown {
  enum class Kind : std::uint8_t { kStop, kRelease };
  Kind kind = Kind::kStop;
  // The stream id of a stop, the owner id of a release.
  std::uint64_t id = 0;

  static Teardown stop(std::uint64_t stream) { return {Kind::kStop, stream}; }
  static Teardown release(std::uint64_t owner) { return {Kind::kRelease, owner}; }
  Request request() const;

  friend auto operator<=>(const Teardown&, const Teardown&) = default;
};

class Mailbox {
 public:
  // False when the mailbox is closed or full; the request is dropped.
  bool send(Request request);
  // Accepted even when full or closed (a closed mailbox discards it with the rest).
  void tear_down(Teardown teardown);
  // The next request to write, waiting for one; none once the mailbox is closed. Whatever is still
  // queued at the close is discarded.
  std::optional<Request> next();
  void close();
  bool closed() const;

  // From now on send() writes a request straight to `fd`, a pipe in non-blocking mode that the
  // writer thread writes too, when nothing is queued or being written before it and its frame
  // fits in one atomic pipe write (kDirectFrameLimit); otherwise, or when the pipe is full or
  // failed, the request is queued as usual and the writer thread sees to it.
  void write_directly(int fd);
  // Ends direct writes; called before the descriptor is closed.
  void stop_direct();

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::uint64_t, Request>> queue_;
  // Each teardown with the sequence number of the last request accepted before it.
  std::map<Teardown, std::uint64_t> teardowns_;
  std::uint64_t sequence_ = 0;
  bool closed_ = false;
  // Set while the writer thread holds a request from next() that it has not finished writing.
  bool writing_ = false;
  int direct_fd_ = -1;
};

}  // namespace vornalith::bridge
