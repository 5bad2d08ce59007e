#include "rtc/tests/usrsctp/usrsctp_peer.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace vornalith::rtc::testing {

namespace {

// Not in the library's public header; the value of its kernel ancestor's socket option.
constexpr int kInterleavingSupported = 0x00001206;
// Streams each way, as WebRTC's stacks configure the library.
constexpr uint16_t kStreams = 1024;
// Socket buffers each way. The receive buffer is the window the library announces; it must hold
// a whole unordered message of the largest size (1 MiB, as WebRTC's stacks set it).
constexpr int kSocketBuffer = 1024 * 1024;
// The packet size the library keeps to: what a DTLS record holds over a 1200-byte datagram.
constexpr uint32_t kPathMtu = 1200;

constexpr uint32_t kRtoMinMs = 200;
constexpr uint32_t kRtoInitialMs = 1000;

std::set<const UsrsctpPeer*>& live() {
  static std::set<const UsrsctpPeer*> peers;
  return peers;
}

void start_library(int (*output)(void*, void*, size_t, uint8_t, uint8_t)) {
  static bool started = false;
  if (started) return;
  started = true;
  usrsctp_init_nothreads(0, output, nullptr);
  // As WebRTC's stacks set it up: no ECN, no ASCONF, no AUTH.
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  // The same minimum RTO as the association's, so that loss costs both sides alike.
  usrsctp_sysctl_set_sctp_rto_min_default(kRtoMinMs);
  usrsctp_sysctl_set_sctp_rto_initial_default(kRtoInitialMs);
}

template <typename T>
void set_option(struct socket* s, int level, int name, const T& value) {
  if (usrsctp_setsockopt(s, level, name, &value, sizeof value) != 0) {
    throw std::runtime_error("usrsctp_setsockopt " + std::to_string(name) + ": " +
                             std::strerror(errno));
  }
}

sockaddr_conn address_of(const void* peer, uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = const_cast<void*>(peer);
  return a;
}

// Each peer binds a port of its own: a closed one may linger in the library for a while.
uint16_t next_port() {
  static uint16_t port = kSctpDefaultPort;
  return ++port;
}

}  // namespace

UsrsctpPeer::UsrsctpPeer(Options options) : port_(next_port()) {
  start_library(&UsrsctpPeer::on_output);
  live().insert(this);
  usrsctp_register_address(this);
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &UsrsctpPeer::on_receive, nullptr, 0,
                           this);
  if (!socket_) throw std::runtime_error(std::string("usrsctp_socket: ") + std::strerror(errno));
  usrsctp_set_non_blocking(socket_, 1);
  set_option(socket_, SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  set_option(socket_, SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  set_option(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, 1);
  set_option(socket_, IPPROTO_SCTP, SCTP_NODELAY, 1);
  set_option(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET,
             sctp_assoc_value{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ});
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  set_option(socket_, IPPROTO_SCTP, SCTP_INITMSG, init);
  sctp_paddrparams path{};
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kPathMtu;
  set_option(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path);
  if (options.interleaving) {
    set_option(socket_, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, 2);
    set_option(socket_, IPPROTO_SCTP, kInterleavingSupported,
               sctp_assoc_value{SCTP_FUTURE_ASSOC, 1});
  }
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    set_option(socket_, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  sockaddr_conn local = address_of(this, port_);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error(std::string("usrsctp_bind: ") + std::strerror(errno));
  }
  if (options.listen) {
    if (usrsctp_listen(socket_, 1) != 0) {
      throw std::runtime_error(std::string("usrsctp_listen: ") + std::strerror(errno));
    }
    listening_ = true;
  }
}

UsrsctpPeer::~UsrsctpPeer() {
  live().erase(this);
  if (accepted_) usrsctp_close(accepted_);
  if (socket_) usrsctp_close(socket_);
  usrsctp_deregister_address(this);
}

struct socket* UsrsctpPeer::association() {
  if (!listening_) return socket_;
  if (!accepted_ && socket_) {
    // The accepted socket takes over the listening one's callback, context and options.
    accepted_ = usrsctp_accept(socket_, nullptr, nullptr);
    if (accepted_) usrsctp_set_non_blocking(accepted_, 1);
  }
  return accepted_;
}

void UsrsctpPeer::advance(Duration elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms > 0) usrsctp_handle_timers(static_cast<uint32_t>(ms));
}

void UsrsctpPeer::connect() {
  sockaddr_conn remote = address_of(this, kSctpDefaultPort);
  int result = usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  if (result != 0 && errno != EINPROGRESS) {
    throw std::runtime_error(std::string("usrsctp_connect: ") + std::strerror(errno));
  }
}

void UsrsctpPeer::input(std::span<const uint8_t> packet) {
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
  if (listening_) (void)association();
}

int UsrsctpPeer::on_output(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* peer = static_cast<UsrsctpPeer*>(address);
  if (live().count(peer) == 0) return 0;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  peer->output.emplace_back(bytes, bytes + length);
  return 0;
}

int UsrsctpPeer::on_receive(struct socket*, union sctp_sockstore, void* data, size_t length,
                            struct sctp_rcvinfo info, int flags, void* context) {
  auto* peer = static_cast<UsrsctpPeer*>(context);
  if (!data) return 1;
  if (live().count(peer) != 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (flags & MSG_NOTIFICATION) {
      peer->notification(bytes, length);
    } else {
      Message& m = peer->partial_[info.rcv_sid];
      m.stream = info.rcv_sid;
      m.ppid = ntohl(info.rcv_ppid);
      m.unordered = (info.rcv_flags & SCTP_UNORDERED) != 0;
      m.bytes.insert(m.bytes.end(), bytes, bytes + length);
      if (flags & MSG_EOR) {
        peer->messages.push_back(std::move(m));
        peer->partial_.erase(info.rcv_sid);
      }
    }
  }
  std::free(data);
  return 1;
}

void UsrsctpPeer::notification(const uint8_t* data, size_t length) {
  union sctp_notification n;
  std::memset(&n, 0, sizeof n);
  std::memcpy(&n, data, std::min(length, sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const sctp_assoc_change& change = n.sn_assoc_change;
      if (change.sac_state == SCTP_COMM_UP) {
        up = true;
        size_t info = length - sizeof(sctp_assoc_change);
        for (size_t i = 0; i < info; ++i)
          if (data[sizeof(sctp_assoc_change) + i] == SCTP_ASSOC_SUPPORTS_INTERLEAVING)
            interleaving = true;
      } else if (change.sac_state == SCTP_SHUTDOWN_COMP) {
        shut_down = true;
      } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_CANT_STR_ASSOC) {
        lost = true;
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      sctp_stream_reset_event header;
      std::memcpy(&header, data, sizeof header);
      if (header.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      size_t count = (length - sizeof header) / sizeof(uint16_t);
      for (size_t i = 0; i < count; ++i) {
        uint16_t stream;
        std::memcpy(&stream, data + sizeof header + i * sizeof stream, sizeof stream);
        if (header.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
          incoming_resets.push_back(stream);
        if (header.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN)
          outgoing_resets.push_back(stream);
      }
      break;
    }
    default:
      break;
  }
}

UsrsctpPeer::SendResult UsrsctpPeer::send(uint16_t stream, uint32_t ppid,
                                          std::span<const uint8_t> bytes,
                                          const SctpSendOptions& options) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (options.unordered ? SCTP_UNORDERED : 0);
  if (options.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *options.max_retransmits;
  } else if (options.max_lifetime) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*options.max_lifetime).count());
  }
  struct socket* s = association();
  if (!s) return SendResult::kFailed;
  ssize_t sent =
      usrsctp_sendv(s, bytes.data(), bytes.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (sent >= 0) return SendResult::kSent;
  return errno == EWOULDBLOCK || errno == EAGAIN ? SendResult::kFull : SendResult::kFailed;
}

bool UsrsctpPeer::reset_stream(uint16_t stream) {
  size_t size = sizeof(sctp_reset_streams) + sizeof(uint16_t);
  std::vector<uint8_t> buffer(size);
  auto* reset = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  std::memcpy(buffer.data() + sizeof(sctp_reset_streams), &stream, sizeof stream);
  struct socket* s = association();
  return s && usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                                 static_cast<socklen_t>(size)) == 0;
}

bool UsrsctpPeer::idle() const {
  struct socket* s = listening_ ? accepted_ : socket_;
  sctp_status status{};
  socklen_t size = sizeof status;
  if (!s || usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &status, &size) != 0) return false;
  return status.sstat_unackdata == 0;
}

void UsrsctpPeer::shutdown() {
  if (struct socket* s = association()) usrsctp_shutdown(s, SHUT_WR);
}

void UsrsctpPeer::abort() {
  struct socket*& s = listening_ ? accepted_ : socket_;
  if (!s) return;
  linger l{1, 0};  // SO_LINGER with a zero time: close with ABORT
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  usrsctp_close(s);
  s = nullptr;
}

}  // namespace vornalith::rtc::testing
