// The REPL's machine host: the agent REPL's only link to desktops. It keeps one machine per
// desktop id (one session, shared by every handle to that desktop) and carries out the guest's
// operations on them (`call`, operations.cpp) with the primitives of `Machine`: points checked
// against the screen of the latest accepted picture, pictures checked against their capture, and
// input that carries that screen.
//
// Thread-safety: `call` may run several times at once (one per machine in flight, and host-wide
// operations beside them); a machine's `lock` puts its own operations in line. `close` may
// run at any time, also while operations are under way, and more than once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "kest/config.hpp"
#include "kest/connection.hpp"
#include "proto/bridge/records.hpp"
#include "proto/input.hpp"
#include "proto/json/value.hpp"
#include "repl/repl.hpp"
#include "rt/semaphore.hpp"

namespace vornalith::kest::repl {

inline constexpr std::size_t kMaxInputEvents = 256;
inline constexpr std::uint64_t kMaxWaitMs = 60'000;
// Elements of one accessibility tree the desktop is asked for.
inline constexpr std::uint64_t kTreeLimit = 2'000;
// Moves between the press and the release of a drag.
inline constexpr std::int32_t kDragSteps = 12;
// Lines of one scroll, either way.
inline constexpr std::int64_t kMaxScrollLines = 100;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// What the desktop read in a region: its lines, how it was taken, and the picture's size in
// pixels when a picture came with it.
struct TextRead {
  std::vector<bridge::Line> lines;
  bridge::Capture capture;
  bool pictured = false;
};

struct Shot {
  std::vector<std::uint8_t> png;
  bridge::Capture capture;
};

// The pixel size a PNG declares in its header, or the reason it is no PNG.
Result<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> png);

// A point {x, y} or [x, y] of 32-bit integers.
Result<Point> read_point(const json::Value& value);
// null: no region (the whole screen); else {x, y, width, height} or [x, y, width, height].
Result<std::optional<bridge::Region>> read_region(const json::Value& value);

// The event lists of the pointer and keyboard operations, from points already checked.
std::vector<Input> move_events(Point p);
std::vector<Input> scroll_events(Point p, std::int32_t dx, std::int32_t dy);
std::vector<Input> type_events(std::string text);
std::vector<Input> key_events(const std::vector<std::string>& keys);
std::vector<Input> click_events(Point p, Button button, std::uint64_t count);
std::vector<Input> drag_events(Point from, Point to);

// The text operation's line objects: lines in picture pixels mapped to screen points of `region`.
json::Value line_objects(const std::vector<bridge::Line>& lines, const bridge::Region& region,
                         double scale);

class Machine {
 public:
  explicit Machine(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

  Connection& connection() { return *connection_; }
  // Held for the whole of each operation on this machine.
  rt::Semaphore& lock() { return lock_; }
  std::optional<bridge::Screen> screen() const;
  bool ended() const { return ended_.load(); }
  void mark_ended() { ended_.store(true); }
  // Marks the machine ended and closes its peer session at once.
  void end();

  // `value` as a point inside the latest screen.
  Result<Point> at(const json::Value& value) const;
  // Checks a picture against its capture; on success its screen becomes the machine's.
  std::optional<Error> observe(std::span<const std::uint8_t> png, const bridge::Capture& capture);
  boost::asio::awaitable<Result<Shot>> capture(std::optional<bridge::Region> region);
  boost::asio::awaitable<Result<TextRead>> read(std::optional<bridge::Region> region, bool image);
  boost::asio::awaitable<std::optional<Error>> input(std::vector<Input> events);
  // One "accessibility" request; its payload read as JSON.
  boost::asio::awaitable<Result<json::Value>> accessibility(json::Value request);

 private:
  std::unique_ptr<Connection> connection_;
  rt::Semaphore lock_{1};
  mutable std::mutex screen_mutex_;
  std::optional<bridge::Screen> screen_;
  std::atomic<bool> ended_{false};
};

class Host : public vornalith::repl::Host {
 public:
  Host(Source desktops, bool relay) : desktops_(std::move(desktops)), relay_(relay) {}

  boost::asio::awaitable<Result<json::Value>> call(
      std::string method, json::Value args,
      std::shared_ptr<vornalith::repl::Output> output) override;
  boost::asio::awaitable<void> close() override;

 private:
  // One desktop's place in the table: empty while its connect runs or after one failed.
  struct Slot {
    rt::Semaphore init{1};
    std::mutex mutex;
    std::shared_ptr<Machine> machine;
  };

  boost::asio::awaitable<Result<json::Value>> connect(const json::Value& args);
  boost::asio::awaitable<Result<json::Value>> operate(
      const std::string& method, const json::Value& args,
      std::shared_ptr<vornalith::repl::Output> output);
  boost::asio::awaitable<Result<json::Value>> machine_call(
      const std::string& method, const std::string& id, Machine& machine,
      const json::Value::Array& a, const std::shared_ptr<vornalith::repl::Output>& output);

  Source desktops_;
  bool relay_ = false;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>> machines_;
};

}  // namespace vornalith::kest::repl
