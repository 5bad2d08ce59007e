#include "peer/net.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/stun/message.hpp"
#include "rt/select.hpp"

namespace vornalith::peer {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::string_view kStunScheme = "stun:";
constexpr std::size_t kMinStunUrl = 5;
// Datagrams a receive task reads from its socket between two waits.
constexpr std::size_t kReceiveBatch = 64;
// Kernel buffer asked for each host socket, both ways (the kernel may cap it). The system default
// holds under a hundred full-size datagrams, fewer than SCTP puts in flight on a fast path; every
// datagram the kernel drops for want of room costs a retransmission and halves the sending rate.
constexpr int kSocketBufferSize = 1 << 20;

udp::endpoint to_asio(const rtc::Endpoint& e) {
  sockaddr_storage storage;
  socklen_t length = e.to_sockaddr(storage);
  udp::endpoint out;
  std::memcpy(out.data(), &storage, length);
  out.resize(length);
  return out;
}

rtc::Endpoint from_asio(const udp::endpoint& e) {
  return rtc::Endpoint::from_sockaddr(e.data());
}

std::string error_chain(const Error& error) {
  return error.joined();
}

}  // namespace

std::vector<std::uint32_t> host_addresses(const std::vector<std::uint32_t>& interface_addresses) {
  std::vector<std::uint32_t> out{kLoopback};
  for (std::uint32_t a : interface_addresses)
    if ((a >> 24) != 127) out.push_back(a);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> stun_targets(const std::vector<IceServer>& servers) {
  std::vector<std::string> out;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      if (url.size() < kMinStunUrl || !url.starts_with(kStunScheme)) continue;
      if (out.size() == kMaxStunResolves) return out;
      out.push_back(url.substr(kStunScheme.size()));
    }
  }
  return out;
}

stun::SocketAddress to_stun(const rtc::Endpoint& e) {
  if (e.is_v4()) {
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), e.address_bytes(), 4);
    return stun::SocketAddress::v4(ip, e.port());
  }
  std::array<std::uint8_t, 16> ip;
  std::memcpy(ip.data(), e.address_bytes(), 16);
  return stun::SocketAddress::v6(ip, e.port());
}

rtc::Endpoint to_endpoint(const stun::SocketAddress& a) {
  rtc::Endpoint out;
  rtc::Endpoint::parse(a.ip_string(), a.port, out);
  return out;
}

struct Net::State {
  explicit State(asio::any_io_executor executor) : executor(executor), tasks(executor) {}

  asio::any_io_executor executor;
  std::vector<rtc::Endpoint> stun_servers;
  std::map<rtc::Endpoint, std::shared_ptr<udp::socket>> sockets;
  std::map<rtc::Endpoint, turn::Relay> relays;
  std::map<stun::TransactionId, rtc::Endpoint> pending;
  rt::TaskSet tasks;
  std::optional<rt::Sender<Packet>> packets;
};

namespace {

// Queues one received datagram; false when the drive task is gone.
bool queue_packet(const rt::Sender<Packet>& packets, std::span<const std::uint8_t> bytes,
                  rtc::Endpoint source, const rtc::Endpoint& local) {
  if (packets.is_closed()) return false;
  Packet packet{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), source, local};
  // A full queue drops the datagram: receiving never waits for the drive task.
  (void)packets.try_send(std::move(packet));
  return true;
}

asio::awaitable<void> receive(std::shared_ptr<udp::socket> socket, rtc::Endpoint local,
                              rt::Sender<Packet> packets) {
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    udp::endpoint sender;
    boost::system::error_code ec;
    // A datagram longer than the buffer arrives cut to its length.
    std::size_t n = co_await socket->async_receive_from(
        asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return;
    if (!queue_packet(packets, std::span(buffer.data(), n), from_asio(sender), local)) co_return;
    // Whatever else has arrived is read at once, without a completion handler per datagram;
    // the next wait comes after at most kReceiveBatch of them.
    for (std::size_t i = 1; i < kReceiveBatch; ++i) {
      sockaddr_storage from;
      socklen_t from_length = sizeof from;
      ssize_t got = ::recvfrom(socket->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        co_return;
      }
      rtc::Endpoint source = rtc::Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
      if (!queue_packet(packets, std::span(buffer.data(), static_cast<std::size_t>(got)), source,
                        local)) {
        co_return;
      }
    }
  }
}

// "host:port", the port required.
asio::awaitable<std::optional<rtc::Endpoint>> resolve_v4(std::string target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) co_return std::nullopt;
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  udp::resolver resolver(co_await asio::this_coro::executor);
  try {
    auto results = co_await rt::with_timeout(
        resolver.async_resolve(host, port, udp::resolver::numeric_service, asio::use_awaitable),
        kStunResolveTimeout);
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) co_return from_asio(entry.endpoint());
    }
  } catch (const boost::system::system_error&) {
  }
  co_return std::nullopt;
}

asio::awaitable<void> resolve_stun(std::string target, rt::Sender<Discovery> discoveries) {
  auto server = co_await resolve_v4(std::move(target));
  if (!server) co_return;
  Discovery discovery{Discovery::Stun{*server}};
  co_await discoveries.send(std::move(discovery));
}

asio::awaitable<void> allocate_relay(turn::Server server, rt::Sender<Packet> packets,
                                     rt::Sender<Discovery> discoveries) {
  turn::PacketSink sink = [packets = std::move(packets)](turn::Packet p) {
    (void)packets.try_send(
        Packet{std::move(p.data), to_endpoint(p.source), to_endpoint(p.destination)});
  };
  auto relay = co_await turn::allocate(server, std::move(sink));
  if (!relay) {
    std::cerr << "turn " << server.host << ":" << server.port << " "
              << turn::to_string(server.transport) << ": " << error_chain(relay.error()) << "\n";
    co_return;
  }
  Discovery discovery{Discovery::Relay{std::move(relay).value()}};
  co_await discoveries.send(std::move(discovery));
}

asio::awaitable<void> send_binding(std::shared_ptr<udp::socket> socket, stun::Bytes request,
                                   rtc::Endpoint server) {
  boost::system::error_code ec;
  co_await socket->async_send_to(asio::buffer(request), to_asio(server),
                                 asio::redirect_error(asio::use_awaitable, ec));
}

std::optional<std::vector<std::uint32_t>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

Net::Net(std::unique_ptr<State> state) : state_(std::move(state)) {}
Net::~Net() = default;
Net::Net(Net&&) noexcept = default;
Net& Net::operator=(Net&&) noexcept = default;

asio::awaitable<Result<Bound>> Net::bind(std::vector<IceServer> servers, bool relay_only) {
  auto executor = co_await asio::this_coro::executor;
  auto packet_queue = rt::channel<Packet>(kPacketCapacity);
  auto discovery_queue = rt::channel<Discovery>(kDiscoveryCapacity);
  auto& packet_tx = packet_queue.first;
  auto& discovery_tx = discovery_queue.first;
  auto state = std::make_unique<State>(executor);
  std::vector<rtc::Candidate> candidates;

  if (!relay_only) {
    auto interfaces = interface_addresses();
    if (!interfaces) {
      co_return Error(std::error_code(errno, std::generic_category()).message())
          .context("cannot list the network interfaces");
    }
    for (std::uint32_t address : peer::host_addresses(*interfaces)) {
      auto socket = std::make_shared<udp::socket>(executor);
      boost::system::error_code ec;
      udp::endpoint at(asio::ip::address_v4(address), 0);
      socket->open(udp::v4(), ec);
      if (!ec) socket->bind(at, ec);
      if (!ec) {
        // Best effort: a socket with the default buffers works, only more slowly.
        boost::system::error_code ignored;
        socket->set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize), ignored);
        socket->set_option(asio::socket_base::send_buffer_size(kSocketBufferSize), ignored);
      }
      if (ec) {
        co_await state->tasks.shutdown();
        co_return Error(ec.message())
            .context("cannot bind a UDP socket to " + at.address().to_string());
      }
      auto local = socket->local_endpoint(ec);
      if (ec) {
        co_await state->tasks.shutdown();
        co_return Error(ec.message()).context("cannot read a UDP socket's address");
      }
      rtc::Endpoint endpoint = from_asio(local);
      candidates.push_back(rtc::Candidate::host(endpoint));
      state->tasks.spawn(receive(socket, endpoint, packet_tx));
      state->sockets.emplace(endpoint, std::move(socket));
    }
    for (std::string& target : stun_targets(servers))
      state->tasks.spawn(resolve_stun(std::move(target), discovery_tx));
  }

  for (const IceServer& server : servers) {
    if (!server.username || !server.credential) continue;
    for (const std::string& url : server.urls) {
      auto parsed = turn::Server::parse(url, *server.username, *server.credential);
      if (!parsed) continue;
      state->tasks.spawn(allocate_relay(std::move(*parsed), packet_tx, discovery_tx));
    }
  }

  state->packets.emplace(std::move(packet_tx));
  Bound bound{Net(std::move(state)), std::move(candidates), std::move(packet_queue.second),
              std::move(discovery_queue.second)};
  co_return bound;
}

void Net::discover_stun(const rtc::Endpoint& server) {
  auto& known = state_->stun_servers;
  if (std::find(known.begin(), known.end(), server) != known.end()) return;
  known.push_back(server);
  for (const auto& [local, socket] : state_->sockets) {
    auto request = stun::Message::make(stun::kBinding, stun::kRequest);
    state_->pending[request.transaction] = local;
    state_->tasks.spawn(send_binding(socket, request.encode(), server));
  }
}

BindingResult Net::take_binding(const Packet& packet) {
  const auto& known = state_->stun_servers;
  if (std::find(known.begin(), known.end(), packet.source) == known.end()) return NotBinding{};
  const auto& data = packet.data;
  if (data.size() < stun::kHeaderSize || data[0] >= 2) return NotBinding{};
  std::uint32_t cookie = (std::uint32_t(data[4]) << 24) | (std::uint32_t(data[5]) << 16) |
                         (std::uint32_t(data[6]) << 8) | data[7];
  if (cookie != stun::kMagicCookie) return NotBinding{};
  auto message = stun::Message::decode(data);
  if (!message) return NotBinding{};
  auto pending = state_->pending.find(message->transaction);
  if (pending == state_->pending.end()) return NotBinding{};
  rtc::Endpoint local = pending->second;
  state_->pending.erase(pending);
  auto mapped = message->address(stun::kXorMappedAddress);
  if (!mapped) return NotBinding{};
  rtc::Endpoint reflexive = to_endpoint(*mapped);
  if (reflexive == local) return BindingConsumed{};
  return rtc::Candidate::server_reflexive(reflexive, local);
}

void Net::send(const rtc::Transmit& transmit) {
  if (auto relay = state_->relays.find(transmit.source); relay != state_->relays.end()) {
    (void)relay->second.queue.try_send(
        turn::Outgoing{to_stun(transmit.destination), transmit.bytes});
    return;
  }
  auto socket = state_->sockets.find(transmit.source);
  if (socket == state_->sockets.end()) return;
  // The receive task reads the same socket from another thread; a plain non-blocking sendto
  // shares nothing with it.
  sockaddr_storage to;
  socklen_t length = transmit.destination.to_sockaddr(to);
  (void)::sendto(socket->second->native_handle(), transmit.bytes.data(), transmit.bytes.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), length);
}

Result<rtc::Candidate> Net::add_relay(turn::Relay relay) {
  rtc::Endpoint related = rtc::Endpoint::v4(0, 0);
  if (!state_->sockets.empty()) related = state_->sockets.begin()->first;
  rtc::Endpoint relayed = to_endpoint(relay.relayed);
  if (!relayed.is_set()) return Error("the relayed address is not an IP address");
  state_->relays.insert_or_assign(relayed, std::move(relay));
  return rtc::Candidate::relayed(relayed, related);
}

asio::awaitable<void> Net::shutdown() {
  co_await state_->tasks.shutdown();
  state_->relays.clear();
  for (auto& [local, socket] : state_->sockets) {
    boost::system::error_code ec;
    socket->close(ec);
  }
  state_->sockets.clear();
}

std::vector<rtc::Endpoint> Net::host_addresses() const {
  std::vector<rtc::Endpoint> out;
  for (const auto& [local, socket] : state_->sockets)
    out.push_back(local);
  return out;
}

}  // namespace vornalith::peer
