// The TURN relay's listeners: UDP and TCP on the TURN port, TLS on an optional second port, the
// stream framing of STUN and ChannelData, the connection limits and deadlines, and the sweep task.
//
// Every listener feeds the one relay core (cloud-core/turn_relay_core.hpp), which lives in the
// shared `RelayServer` behind its reader-writer lock: data is relayed under the shared lock, by
// several threads at once, and anything else holds the lock for one core call; what the core wants
// sent is handed to the transports after it is released. Sends never wait: a datagram that the
// socket cannot take, or a buffer that finds a stream's 256-slot queue full, is dropped. The UDP
// side is in turn_udp.hpp.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "cloud-core/relay_credentials.hpp"
#include "cloud-core/services.hpp"
#include "cloud-core/turn_relay_core.hpp"
#include "cloud/turn_udp.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vornalith::cloud::turn {

inline constexpr std::size_t kMaxStreams = 4096;
inline constexpr std::size_t kMaxStreamsPerIp = 64;
inline constexpr std::size_t kStreamQueueCapacity = 256;
inline constexpr std::size_t kUdpBufferSize = 65536;
inline constexpr std::chrono::seconds kAcceptDeadline{10};
inline constexpr std::chrono::seconds kIdleDeadline{300};
inline constexpr std::chrono::seconds kSweepPeriod{30};
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// A reader-writer lock that lets a writer in before readers that come after it: the relay's data
// keeps its readers busy, and a request must not wait for a pause in the data. Meets the standard
// Lockable and SharedLockable requirements.
class RelayLock {
 public:
  RelayLock();
  ~RelayLock();
  RelayLock(const RelayLock&) = delete;
  RelayLock& operator=(const RelayLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

// The relay's shared state: the core behind its lock, and the stream connection counters.
struct RelayServer {
  RelayServer(std::array<std::uint8_t, 32> secret, std::string realm, std::string nonce,
              SocketAddress address)
      : core(secret, std::move(realm), std::move(nonce), address) {}

  RelayLock state;
  Core core;
  std::atomic<std::size_t> streams{0};
  std::mutex per_ip_mutex;
  std::map<boost::asio::ip::address, std::size_t> per_ip;

  // One core call under the lock, then its output handed to the transports.
  template <class F>
  void with_core(F&& f) {
    Outbox out;
    {
      std::lock_guard lock(state);
      f(core, out);
    }
    send(out);
  }

  // One message from a client: data under the shared lock, anything else under the lock.
  void handle(const Client& client, const SocketAddress& source,
              const std::shared_ptr<Sender>& sender, ByteView bytes);

  static void send(Outbox& out) {
    for (auto& o : out)
      if (o.to) o.to->send(std::move(o.bytes));
  }
};

// Whole Unix seconds from the system clock; 0 before 1970.
std::int64_t unix_now();

SocketAddress to_socket_address(const boost::asio::ip::address& ip, std::uint16_t port);

boost::asio::awaitable<void> serve_tcp(boost::asio::ip::tcp::acceptor acceptor,
                                       std::shared_ptr<RelayServer> server,
                                       std::shared_ptr<boost::asio::ssl::context> tls);
boost::asio::awaitable<void> sweep(std::shared_ptr<RelayServer> server);

// The relay handle the cloud's core keeps: ICE server entries and revocation.
class Turn final : public IceServerSource, public Relay {
 public:
  Turn(std::string host, std::shared_ptr<RelayServer> server, std::optional<std::uint16_t> tls_port,
       std::uint16_t port, std::unique_ptr<UdpListener> udp = nullptr)
      : host_(std::move(host)),
        server_(std::move(server)),
        tls_port_(tls_port),
        port_(port),
        udp_(std::move(udp)) {}

  std::vector<IceServer> stun() const override;
  IceServer turn(std::string_view username) const override;
  // Bars the token id at the relay for good and drops its allocations.
  void revoke(std::string_view token_id) override;

  const std::shared_ptr<RelayServer>& server() const { return server_; }
  std::uint16_t port() const { return port_; }
  std::optional<std::uint16_t> tls_port() const { return tls_port_; }

 private:
  std::string host_;
  std::shared_ptr<RelayServer> server_;
  std::optional<std::uint16_t> tls_port_;
  std::uint16_t port_;
  // Stops its threads when the handle goes.
  std::unique_ptr<UdpListener> udp_;
};

struct TlsSettings {
  std::uint16_t port = 0;
  std::string certificate;  // PEM chain, leaf first
  std::string key;          // PEM private key
};

// Creates the relay state with a fresh secret and nonce, binds UDP and TCP on 0.0.0.0 at `port`
// (port 0: any free port, the same for both) and TLS at the TLS port, starts the UDP receivers on
// threads of their own (as many as `UdpListener::receivers_for` gives this machine) and the other
// listeners and the sweep on `executor` without waiting for them, and returns the handle. Says on
// standard error how many UDP receivers run and the receive buffer each got.
Result<std::shared_ptr<Turn>> start_relay(const boost::asio::any_io_executor& executor,
                                          std::string host, const boost::asio::ip::address& address,
                                          std::uint16_t port,
                                          const std::optional<TlsSettings>& tls);

}  // namespace vornalith::cloud::turn
