// The REPL runtime: JavaScript cells run one after another in one persistent QuickJS-ng context,
// each under a deadline, each ending in one result object
// {"content": [items], "isError": bool, "reset": bool} in the shape of MCP tool results.
//
// The host is the sandbox's only way out: cell code reaches it through the global `__call`
// (method name and JSON text in, a promise of {"value"} or {"error"} JSON text out), and writes
// output only through `__output`. The prelude takes both off the global object and yields the
// finish function, called after every cell.
//
// Threading: QuickJS checks its stack against the thread it runs on, so a Repl is created, run
// and closed from one thread: one task on a runtime with a single worker (as `kest` runs it).
// Host calls run as tasks of their own on the same executor and never touch the engine; their
// answers are handed to the cell's drain, which resolves them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "proto/json/value.hpp"
#include "repl/output.hpp"

namespace vornalith::repl {

inline constexpr std::size_t kMemoryLimit = 134'217'728;
inline constexpr std::size_t kStackLimit = 524'288;
// A failed cell that leaves more than this much of the memory limit in use (after a collection)
// has filled the REPL with what it bound: the next cell could not even make its error, so the
// REPL is reset as after a time-out.
inline constexpr std::size_t kMemoryLeftInUse = kMemoryLimit / 4 * 3;
inline constexpr std::size_t kMaxCodeBytes = 4'194'304;
inline constexpr std::uint64_t kMaxTimeoutMs = 120'000;
// What the prelude's evaluation may take.
inline constexpr std::chrono::seconds kPreludeTimeLimit{5};

inline constexpr std::string_view kTimedOutText =
    "Cell timed out. REPL state was cleared and sessions closed. Operation outcomes may be "
    "unknown; observe before retrying.";
inline constexpr std::string_view kMemoryFullText =
    "\nThe REPL's memory is full. REPL state was cleared and sessions closed.";
inline constexpr std::string_view kCallTimedOutText =
    "cell timed out; operation outcome may be unknown; observe before retrying";
inline constexpr std::string_view kBadCellText =
    "Expected nonempty code up to 4 MiB and timeoutMs 1\u2013120000";

// The machines' side of the REPL. Several calls may be in flight at once; a call may be abandoned
// at any wait (its coroutine frame destroyed) when the cell's deadline passes.
class Host {
 public:
  virtual ~Host() = default;
  // One operation of the guest code; its output (images above all) goes to `output`.
  virtual boost::asio::awaitable<Result<json::Value>> call(std::string method, json::Value args,
                                                           std::shared_ptr<Output> output) = 0;
  // Ends every machine session. May be called again, and on a host that connected nothing.
  virtual boost::asio::awaitable<void> close() = 0;
};

class Repl {
 public:
  // Builds the engine and evaluates `prelude`, whose completion value must be a function.
  static boost::asio::awaitable<Result<std::unique_ptr<Repl>>> create(std::shared_ptr<Host> host,
                                                                      std::string prelude);
  ~Repl();
  Repl(const Repl&) = delete;
  Repl& operator=(const Repl&) = delete;

  // Runs one cell; never fails: every failure is a result with "isError" true. A result with
  // "reset" true has already closed the host; the REPL should then be dropped.
  boost::asio::awaitable<json::Value> execute(std::string code, std::uint64_t timeout_ms);
  // Closes the host.
  boost::asio::awaitable<void> close();

  struct Impl;

 private:
  explicit Repl(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornalith::repl
