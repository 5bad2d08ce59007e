#include "cloud/turn_udp.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "cloud/turn_listeners.hpp"

namespace vornalith::cloud::turn {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

struct UdpListener::Socket {
  explicit Socket(int descriptor) : fd(descriptor) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

namespace {

using Socket = UdpListener::Socket;

Error os_error(std::string what, int code) {
  return Error(std::move(what), {std::strerror(code)});
}

SocketAddress address_of(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    std::array<std::uint8_t, 16> ip;
    std::memcpy(ip.data(), &a.sin6_addr, ip.size());
    return to_socket_address(asio::ip::address_v6(ip), ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(from);
  std::array<std::uint8_t, 4> ip;
  std::memcpy(ip.data(), &a.sin_addr, ip.size());
  return SocketAddress::v4(ip, ntohs(a.sin_port));
}

// The way back to a UDP client: a datagram from the relay's port.
class UdpSender final : public Sender {
 public:
  UdpSender(std::shared_ptr<Socket> socket, const sockaddr_storage& to, socklen_t size)
      : socket_(std::move(socket)), to_(to), size_(size) {}

  // From a thread that is not a receiver (a stream client's data): one datagram at once.
  void send(Bytes bytes) override {
    (void)::sendto(socket_->fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to_), size_);
  }

  const sockaddr_storage& to() const { return to_; }
  socklen_t size() const { return size_; }

 private:
  std::shared_ptr<Socket> socket_;
  sockaddr_storage to_;
  socklen_t size_;
};

// The datagrams a receiver has to send, sent together.
class SendBatch {
 public:
  explicit SendBatch(int fd) : fd_(fd) {}

  void add(const UdpSender& to, const Bytes& bytes) {
    std::size_t i = count_++;
    iov_[i] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    messages_[i] = {};
    messages_[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to.to());
    messages_[i].msg_hdr.msg_namelen = to.size();
    messages_[i].msg_hdr.msg_iov = &iov_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    if (count_ == kUdpBatch) flush();
  }

  void flush() {
    for (std::size_t sent = 0; sent < count_;) {
      int n = ::sendmmsg(fd_, messages_ + sent, static_cast<unsigned>(count_ - sent), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // A datagram the socket refuses (a full buffer, an unreachable client) is dropped.
      sent += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    count_ = 0;
  }

 private:
  int fd_;
  std::size_t count_ = 0;
  mmsghdr messages_[kUdpBatch];
  iovec iov_[kUdpBatch];
};

// One receiver: takes batches until the listener stops.
void receive(std::shared_ptr<Socket> socket, std::shared_ptr<RelayServer> server,
             std::shared_ptr<std::atomic<bool>> stopping) {
  ::pthread_setname_np(::pthread_self(), "turn-udp");
  // Uninitialised: the kernel touches only the pages a datagram fills.
  std::unique_ptr<std::uint8_t[]> buffers(new std::uint8_t[kUdpBatch * kUdpBufferSize]);
  mmsghdr messages[kUdpBatch];
  iovec iov[kUdpBatch];
  sockaddr_storage from[kUdpBatch];
  SendBatch batch(socket->fd);
  Outbox out;
  out.reserve(kUdpBatch);
  for (;;) {
    for (std::size_t i = 0; i < kUdpBatch; ++i) {
      iov[i] = {buffers.get() + i * kUdpBufferSize, kUdpBufferSize};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Waits for one datagram, then takes what else is queued.
    int n = ::recvmmsg(socket->fd, messages, kUdpBatch, MSG_WAITFORONE, nullptr);
    if (stopping->load()) return;
    if (n <= 0) {
      // A client's ICMP error shows up as an error of the next receive; any other error of a
      // bound socket is as passing.
      continue;
    }
    std::int64_t unix = unix_now();
    auto now = SteadyClock::now();
    {
      std::shared_lock shared(server->state);
      for (int i = 0; i < n; ++i) {
        ByteView bytes(buffers.get() + static_cast<std::size_t>(i) * kUdpBufferSize,
                       messages[i].msg_len);
        SocketAddress source = address_of(from[i]);
        Client client = Client::of_udp(source);
        if (server->core.forward(client, bytes, out)) continue;
        // A request changes the core: it takes the core to itself, in its turn.
        auto sender = std::make_shared<UdpSender>(socket, from[i], messages[i].msg_hdr.msg_namelen);
        shared.unlock();
        {
          std::lock_guard exclusive(server->state);
          server->core.handle(client, source, sender, bytes, unix, now, out);
        }
        shared.lock();
      }
    }
    for (Output& o : out) {
      if (!o.to) continue;
      if (auto* udp = dynamic_cast<const UdpSender*>(o.to.get())) {
        batch.add(*udp, o.bytes);
      } else {
        o.to->send(std::move(o.bytes));
      }
    }
    batch.flush();
    out.clear();
  }
}

// A UDP socket at `at` that shares its port; the buffer granted in `granted`.
Result<int> open_socket(const asio::ip::udp::endpoint& at, int* granted) {
  int fd = ::socket(at.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("open a TURN UDP socket", errno);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Beyond net.core.rmem_max only with the right to raise it; else as much as the limit allows.
  int size = kUdpReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  socklen_t length = sizeof *granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, granted, &length) != 0) *granted = 0;
  // Linux reports twice the size asked, the other half being its own bookkeeping.
  *granted /= 2;
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    int code = errno;
    ::close(fd);
    return os_error("bind TURN UDP " + at.address().to_string() + ":" + std::to_string(at.port()),
                    code);
  }
  return fd;
}

}  // namespace

std::size_t UdpListener::receivers_for(unsigned cores) {
  return std::clamp<std::size_t>(cores / 2, 1, kMaxUdpReceivers);
}

Result<std::unique_ptr<UdpListener>> UdpListener::bind(const asio::ip::udp::endpoint& at,
                                                       std::size_t receivers) {
  std::unique_ptr<UdpListener> listener(new UdpListener());
  asio::ip::udp::endpoint where = at;
  for (std::size_t i = 0; i < std::max<std::size_t>(receivers, 1); ++i) {
    int granted = 0;
    auto fd = open_socket(where, &granted);
    if (!fd.ok()) return fd.error();
    listener->sockets_.push_back(std::make_shared<Socket>(fd.value()));
    if (i == 0) {
      sockaddr_storage bound{};
      socklen_t size = sizeof bound;
      ::getsockname(fd.value(), reinterpret_cast<sockaddr*>(&bound), &size);
      listener->port_ = address_of(bound).port;
      listener->receive_buffer_ = granted;
      where.port(listener->port_);
    }
    listener->receive_buffer_ = std::min(listener->receive_buffer_, granted);
  }
  return listener;
}

void UdpListener::start(std::shared_ptr<RelayServer> server) {
  for (const auto& socket : sockets_) {
    try {
      threads_.emplace_back(receive, socket, server, stopping_);
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
}

UdpListener::~UdpListener() {
  stopping_->store(true);
  // Wakes a receiver blocked in recvmmsg; the socket stays open for senders that still hold it.
  for (const auto& socket : sockets_)
    ::shutdown(socket->fd, SHUT_RD);
  for (std::thread& t : threads_)
    t.join();
}

}  // namespace vornalith::cloud::turn
