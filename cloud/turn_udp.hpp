// The TURN relay's UDP listener: several sockets on one port (SO_REUSEPORT), each read by a thread
// of its own, which takes datagrams in batches (recvmmsg), runs them through the relay core and
// sends what the core wants sent to UDP clients in batches (sendmmsg) from its own socket.
//
// Data (ChannelData and Send indications) only reads the core: a batch's data is relayed under the
// relay's shared lock, so the threads relay side by side; a request takes the core to itself. No
// datagram is handed to another thread. Sends never wait: a datagram the socket cannot take is
// dropped, as the network may drop it.
//
// Thread-safety: the listener's own calls are made by its owner; the threads share only the
// `RelayServer`. The destructor stops the threads and waits for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"

namespace vornalith::cloud::turn {

struct RelayServer;

// Receiving sockets and threads at most; fewer on a machine with fewer than twice as many cores.
inline constexpr std::size_t kMaxUdpReceivers = 4;
// Datagrams taken, and sent, by one system call at most.
inline constexpr std::size_t kUdpBatch = 32;
// The receive buffer asked for each socket, to hold a burst while its thread is busy. The kernel
// may grant less (net.core.rmem_max) unless the process may raise the limit.
inline constexpr int kUdpReceiveBuffer = 8 << 20;

class UdpListener {
 public:
  // Binds `receivers` sockets (at least one) at `at`; port 0 picks a free port, the same for all.
  static Result<std::unique_ptr<UdpListener>> bind(const boost::asio::ip::udp::endpoint& at,
                                                   std::size_t receivers);
  // The receivers a machine with `cores` cores gets.
  static std::size_t receivers_for(unsigned cores);
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // Starts one thread per socket; stops the process with "failed to spawn thread" if it cannot.
  void start(std::shared_ptr<RelayServer> server);

  std::uint16_t port() const { return port_; }
  std::size_t receivers() const { return sockets_.size(); }
  // The receive buffer the kernel granted each socket, in bytes.
  int receive_buffer() const { return receive_buffer_; }

  struct Socket;

 private:
  UdpListener() = default;

  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = 0;
  int receive_buffer_ = 0;
};

}  // namespace vornalith::cloud::turn
