// The REPL's servers on standard input and output: line mode (`kest repl`, one cell per line,
// one JSON result per line) and MCP mode (`kest mcp`, JSON-RPC 2.0 messages, one per line), both
// around one cell runner that owns the REPL, creates it on demand and drops it after a reset.
//
// Cells run strictly one at a time on the caller's task: no line is read while a cell runs.
// Every line written is compact JSON with its object keys sorted, followed by a line feed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "proto/json/value.hpp"
#include "repl/repl.hpp"

namespace vornalith::repl::server {

inline constexpr std::uint64_t kDefaultTimeoutMs = 30'000;
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// Builds a fresh REPL (its host and prelude included).
using Factory = std::function<boost::asio::awaitable<Result<std::unique_ptr<Repl>>>()>;

struct Config {
  std::string name;
  std::string version;
  std::string instructions;
  std::string reset_note;
};

enum class Mode { line, mcp };

// Where the loop reads and writes.
struct Streams {
  int in = 0;
  std::FILE* out = stdout;
};

// The REPL slot: empty, or the REPL that cells run in.
using Slot = std::optional<std::unique_ptr<Repl>>;

// Serves until the end of the input (or "exit"/"quit" in line mode), then resets the REPL.
// Yields an error only when reading the input fails.
boost::asio::awaitable<std::optional<Error>> serve(Factory factory, Config config, Mode mode,
                                                   Streams streams = {});

// The cell runner: checks `arguments`, creates the REPL when the slot is empty, runs the cell and
// resets the REPL when the cell asks for it. The result is {"content", "isError"}.
boost::asio::awaitable<json::Value> run(Slot& slot, const json::Value& arguments,
                                        const Factory& factory);

// Empties the slot, closing the REPL's host.
boost::asio::awaitable<void> reset(Slot& slot);

// The answer to one MCP message, or none (a notification). Exposed for tests.
boost::asio::awaitable<std::optional<json::Value>> answer_mcp(Slot& slot,
                                                              const json::Value& message,
                                                              const Config& config,
                                                              const Factory& factory);

}  // namespace vornalith::repl::server
