// One engine on one UDP socket (on 127.0.0.1), driven with the real clock, beside a peer program:
// the socket driver a session task would be, reduced to a poll() loop. Used by the interop tests
// and the interop benchmark.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rtc/engine.hpp"
#include "rtc/tests/interop/interop_support.hpp"

namespace vornalith::rtc::interop {

class EngineDriver {
 public:
  // Starts the peer with these arguments and gives the engine its host candidate.
  explicit EngineDriver(const std::vector<std::string>& peer_args);
  // Another peer program, and the engine's socket on this IPv4 address.
  EngineDriver(const PeerCommand& peer, uint32_t ipv4);

  Engine& engine() { return engine_; }
  PeerProcess& peer() { return peer_; }

  // Runs until `done` holds; false when `limit` passes first.
  bool pump(const std::function<bool()>& done, Duration limit);

  // The channel labelled `label` once it has opened, waiting up to `limit`.
  std::optional<ChannelId> wait_open(const std::string& label, Duration limit);

  // The first line from the peer whose field `key` has that value, waiting up to `limit`.
  std::optional<std::string> peer_line(const char* key, const std::string& value, Duration limit);

  std::vector<Event> events;
  std::vector<std::string> errors;          // from poll_output and handle_timeout
  std::vector<std::string> receive_errors;  // from handle_receive
  std::vector<std::string> peer_lines;
  uint64_t datagrams_sent = 0;
  uint64_t datagrams_received = 0;

 private:
  void drain();

  UdpSocket socket_;
  PeerProcess peer_;
  Engine engine_;
  Instant deadline_ = Instant::max();
};

}  // namespace vornalith::rtc::interop
